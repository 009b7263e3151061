// Character-level text helpers for what a job's owner is shown. Limits on such
// texts count Unicode characters (code points), not bytes; texts are UTF-8,
// read by the decoder of util/utf8.hpp (an invalid sequence is one U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The code points of a UTF-8 text; an invalid sequence reads as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
// A code point that is not a Unicode scalar value is written as U+FFFD.
std::string encode_utf8(const char32_t* begin, const char32_t* end);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Number of code points, an invalid sequence counting as one.
size_t count_chars(std::string_view text);

// The text without Unicode white space at either end, invalid sequences
// replaced by U+FFFD.
std::string trim_unicode(std::string_view text);

// A text of more than `n` characters becomes its first `n` followed by "…";
// the kept bytes are not repaired.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace korvane
