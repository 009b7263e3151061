/*
 * Passes character work to the utf8 decoder, so counting, trimming and cutting agree on what one
 * character is.
 */
#include "events/text.hpp"

#include "util/utf8.hpp"

namespace korvane {

std::vector<char32_t> decode_utf8(std::string_view text) { return utf8::decode(text); }

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
  std::string out;
  for (const char32_t* p = begin; p != end; ++p) utf8::append(out, *p);
  return out;
}

bool is_unicode_white_space(char32_t cp) { return utf8::is_white_space(cp); }

size_t count_chars(std::string_view text) { return utf8::count(text); }

std::string trim_unicode(std::string_view text) { return utf8::lossy(utf8::trim_white_space(text)); }

std::string truncate_chars(std::string_view text, size_t n) {
  // Measured in bytes, for substr: with n = 3, "abc" returns unchanged and "abcd" becomes "abc…",
  // so a cut text counts n + 1 characters.
  const size_t kept = utf8::prefix_size(text, n);
  if (kept == text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + "\xE2\x80\xA6";
}

}  // namespace korvane
