// A command text split into words; the words, quoted again, split the same.
#include "acp/shell_words.hpp"
#include "check.hpp"

using namespace korvane;

namespace {

std::string single_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto words = split_shell_words(fuzz::as_text(data, size));
  if (!words) return 0;
  std::string again;
  for (const auto& word : *words) again += single_quoted(word) + " ";
  auto back = split_shell_words(again);
  fuzz::check(back && *back == *words, "quoted words split back into themselves");
  return 0;
}
