#include "config/env_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/env.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A variable name in `NAME=` and in `${NAME}` may hold dots; a bare `$NAME`
// stops at one, so "$HOME.bak" means HOME followed by ".bak".
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.'; }
bool is_bare_ref_char(char c) { return is_name_start(c) || is_digit(c); }

using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// A cursor over the whole text; quoted values may run over several lines,
// so the reader works on characters rather than on split lines.
class Reader {
 public:
  Reader(std::string_view text, const Lookup& lookup, const std::vector<EnvEntry>& earlier)
      : s_(text), lookup_(lookup), earlier_(earlier) {}

  bool at_end() const { return i_ >= s_.size(); }

  // At a line end: "\n", "\r\n", a lone "\r" before the end, or the end itself.
  bool at_line_end() const {
    if (at_end()) return true;
    if (s_[i_] == '\n') return true;
    return s_[i_] == '\r' && (i_ + 1 == s_.size() || s_[i_ + 1] == '\n');
  }
  void skip_line_end() {
    if (at_end()) return;
    if (s_[i_] == '\r') ++i_;
    if (!at_end() && s_[i_] == '\n') ++i_;
  }
  void skip_blanks() {
    while (!at_end() && is_blank(s_[i_])) ++i_;
  }
  void skip_rest_of_line() {
    while (!at_line_end()) ++i_;
    skip_line_end();
  }

  // One logical line. Returns false when it cannot be parsed; `out` is set
  // only when the line names a variable.
  bool line(std::optional<EnvEntry>& out) {
    out.reset();
    skip_blanks();
    if (at_line_end()) {
      skip_line_end();
      return true;
    }
    if (s_[i_] == '#') {
      skip_rest_of_line();
      return true;
    }
    std::string name = read_name();
    if (name == "export" && !at_end() && is_blank(s_[i_])) {
      size_t save = i_;
      skip_blanks();
      if (!at_end() && is_name_start(s_[i_])) {
        name = read_name();
      } else {
        i_ = save;  // "export = x" names the variable export
      }
    }
    if (name.empty()) return false;
    skip_blanks();
    if (at_end() || s_[i_] != '=') return false;
    ++i_;
    bool blank_before = false;
    while (!at_end() && is_blank(s_[i_])) {
      ++i_;
      blank_before = true;
    }
    std::string value;
    bool ok;
    if (!at_end() && s_[i_] == '\'') {
      ok = single_quoted(value) && after_quote();
    } else if (!at_end() && s_[i_] == '"') {
      ok = double_quoted(value) && after_quote();
    } else {
      ok = unquoted(value, blank_before);
    }
    // The environment cannot hold a NUL byte; such a value would be cut short.
    if (!ok || value.find('\0') != std::string::npos) return false;
    out = EnvEntry{std::move(name), std::move(value)};
    return true;
  }

 private:
  std::string read_name() {
    size_t start = i_;
    if (at_end() || !is_name_start(s_[i_])) return {};
    while (!at_end() && is_name_char(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // A variable's value as loading would leave it: the environment's value
  // when set, else the first earlier line of this text that named it.
  std::string resolve(const std::string& name) const {
    if (auto v = lookup_(name)) return *v;
    for (const auto& e : earlier_)
      if (e.name == name) return e.value;
    return {};
  }

  // At a "$". Appends the substitution, or a literal "$" when no name follows.
  bool reference(std::string& out) {
    ++i_;
    if (!at_end() && s_[i_] == '{') {
      size_t close = s_.find('}', i_ + 1);
      if (close == std::string_view::npos) return false;
      std::string_view inner = s_.substr(i_ + 1, close - i_ - 1);
      if (inner.empty() || !is_name_start(inner[0])) return false;
      for (char c : inner)
        if (!is_name_char(c)) return false;
      out += resolve(std::string(inner));
      i_ = close + 1;
      return true;
    }
    if (!at_end() && is_name_start(s_[i_])) {
      size_t start = i_;
      while (!at_end() && is_bare_ref_char(s_[i_])) ++i_;
      out += resolve(std::string(s_.substr(start, i_ - start)));
      return true;
    }
    out.push_back('$');
    return true;
  }

  bool unquoted(std::string& out, bool blank_before) {
    // Everything up to `keep` survives trimming: an escaped blank is content.
    size_t keep = 0;
    bool prev_blank = blank_before;
    while (!at_line_end()) {
      char c = s_[i_];
      if (c == '#' && prev_blank) break;
      if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n' && s_[i_ + 1] != '\r') {
        out.push_back(s_[i_ + 1]);
        i_ += 2;
        keep = out.size();
        prev_blank = false;
        continue;
      }
      if (c == '$') {
        if (!reference(out)) return false;
        keep = out.size();
        prev_blank = false;
        continue;
      }
      out.push_back(c);
      ++i_;
      prev_blank = is_blank(c);
      if (!prev_blank) keep = out.size();
    }
    out.resize(keep);
    skip_rest_of_line();
    return true;
  }

  bool single_quoted(std::string& out) {
    size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return false;
    out.assign(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    return true;
  }

  bool double_quoted(std::string& out) {
    ++i_;
    while (!at_end()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        switch (s_[i_ + 1]) {
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case '$': out.push_back('$'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;
        }
        i_ += 2;
        continue;
      }
      if (c == '$') {
        if (!reference(out)) return false;
        continue;
      }
      out.push_back(c);
      ++i_;
    }
    return false;  // no closing quote
  }

  // After a closing quote only blanks and a comment may follow.
  bool after_quote() {
    skip_blanks();
    if (!at_line_end() && s_[i_] != '#') return false;
    skip_rest_of_line();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  const Lookup& lookup_;
  const std::vector<EnvEntry>& earlier_;
};

// The characters that an unquoted value cannot hold as they are: blanks
// (skipped before a value, trimmed after it, and the start of a comment
// before "#"), quotes (which open a quoted value), the backslash and "$"
// (escape and substitution), "#" and the line breaks. Every other byte,
// control characters and bytes that are no UTF-8 included, reads back as
// itself, so a value without any of these is written with nothing around it.
bool is_special_unquoted(char c) { return std::string_view(" \t\"'\\$#\n\r").find(c) != std::string_view::npos; }

}  // namespace

EnvParse parse_env_text(std::string_view text, const Lookup& lookup) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  EnvParse result;
  Reader reader(text, lookup, result.entries);
  while (!reader.at_end()) {
    std::optional<EnvEntry> entry;
    if (!reader.line(entry)) {
      result.complete = false;
      break;
    }
    if (entry) result.entries.push_back(std::move(*entry));
  }
  return result;
}

std::string quote_env_value(std::string_view value) {
  if (std::none_of(value.begin(), value.end(), is_special_unquoted)) {
    return std::string(value);  // the empty value is written as nothing
  }
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// A value that is not valid UTF-8 counts as unset, so a settings file may
// replace it.
std::optional<std::string> usable_env(const std::string& name) {
  auto v = platform::get_env(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}
}  // namespace

void load_env_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;  // a directory opens but does not read
  std::string text = std::move(buf).str();
  EnvParse parsed = parse_env_text(text, usable_env);
  for (const auto& e : parsed.entries) {
    if (!usable_env(e.name)) platform::set_env(e.name, e.value);
  }
}

}  // namespace korvane

namespace korvane {

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  namespace fs = std::filesystem;
  fs::path dir = start;
  for (;;) {
    fs::path candidate = dir / ".env";
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
    if (!ec && fs::is_regular_file(st)) return candidate;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace korvane
