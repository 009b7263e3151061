// The one UTF-8 decoder of the program: what is a character, what is
// invalid, what is white space, and how invalid bytes are repaired. Every
// text helper that looks at characters goes through it, so the same bytes
// get the same answer everywhere.
//
// Only the well-formed sequences of the Unicode standard are valid: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Invalid bytes are grouped by the standard "maximal subpart" practice: the
// longest start of a well-formed sequence that is cut short is one invalid
// unit, and so is every byte that starts none. Each invalid unit reads as
// one U+FFFD and is never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One character or one invalid unit at the front of a text.
struct Unit {
  char32_t cp = kReplacement;  // kReplacement when invalid
  std::size_t size = 0;        // bytes taken; at least 1 for a non-empty text
  bool valid = false;
};

// The unit at the front of `bytes`; size 0 only for an empty text.
Unit decode_front(std::string_view bytes);

// The code points of a text, one U+FFFD per invalid unit.
std::vector<char32_t> decode(std::string_view bytes);

// Appends the UTF-8 form of `cp`; what is not a Unicode scalar value
// (a surrogate, or above U+10FFFF) is written as U+FFFD.
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view bytes);

// The text with every invalid unit replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Number of characters, an invalid unit counting as one.
std::size_t count(std::string_view bytes);

// Byte length of the first `n` units (the whole text when it has fewer).
std::size_t prefix_size(std::string_view bytes, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without white space characters at either end; the bytes in
// between are kept as they are, invalid ones included.
std::string_view trim_white_space(std::string_view bytes);

}  // namespace korvane::utf8
