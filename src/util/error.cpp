/*
 * Turns an error's chain of links into text, outermost message first, either on one line or as a
 * message with its causes listed below.
 */
#include "util/error.hpp"

#include <cstdio>
#include <sstream>

namespace korvane {

namespace {
// message() returns a reference, so an error without links needs a string that outlives the call.
const std::string kEmpty;

// Continues a multi-line cause on following lines with the given indent.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}
}  // namespace

const std::string& Error::message() const { return links_.empty() ? kEmpty : links_.front().message; }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  out.reserve(links_.size());
  for (const auto& l : links_) out.push_back(l.message);
  return out;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Starting at 1 skips the outermost message; zero or one link gives no causes.
  for (size_t i = 1; i < links_.size(); ++i) out.push_back(links_[i].message);
  return out;
}

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (i) out += ": ";
    out += links_[i].message;
  }
  return out;
}

std::string Error::long_form() const {
  std::string out = message();
  auto rest = causes();
  if (rest.empty()) return out;
  out += "\n\nCaused by:";
  if (rest.size() == 1) {
    out += "\n    ";
    append_indented(out, rest.front(), "    ");
    return out;
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char num[32];
    // A width of five plus colon and space makes seven columns, matching the indent of
    // continuation lines: cause 0 starts with four spaces, then "0: ".
    std::snprintf(num, sizeof num, "\n%5zu: ", i);
    out += num;
    append_indented(out, rest[i], "       ");
  }
  return out;
}

}  // namespace korvane
