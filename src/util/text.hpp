// The program's text helpers, all on one UTF-8 decoder: what is a character,
// what is invalid, what is white space, how invalid bytes are repaired, and
// the trim, join and path-to-text built on them. Every helper that looks at
// characters goes through the decoder, so the same bytes get the same answer
// everywhere. The scans over long texts take shortcuts where the decoder's
// answer is known without it (runs of ASCII, characters counted by their
// first bytes on valid text, the end of a text found from the back); their
// results are byte for byte those of reading unit by unit.
//
// Only the well-formed sequences of the Unicode standard are valid: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Invalid bytes are grouped by the standard "maximal subpart" practice: the
// longest start of a well-formed sequence that is cut short is one invalid
// unit, and so is every byte that starts none. Each invalid unit reads as
// one U+FFFD and is never white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character or one invalid unit at the front of a text.
struct Utf8Unit {
  char32_t cp = kReplacementChar;  // kReplacementChar when invalid
  std::size_t size = 0;            // bytes taken; at least 1 for a non-empty text
  bool valid = false;
};

// The unit at the front of `bytes`; size 0 only for an empty text.
Utf8Unit decode_utf8_front(std::string_view bytes);

// The code points of a text, one U+FFFD per invalid unit.
std::vector<char32_t> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`; what is not a Unicode scalar value
// (a surrogate, or above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const char32_t* begin, const char32_t* end);

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid unit replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of characters, an invalid unit counting as one. Limits on texts a
// job's owner is shown count these, not bytes.
std::size_t count_chars(std::string_view bytes);

// Hiding paths shortens a text, but not by this many bytes for each
// character left unless the text is all paths: of a text hidden and then cut
// to n characters, no more than this many times n + 1 bytes of its start are
// looked at.
inline constexpr std::size_t kHiddenBytesPerShownChar = 64;

// What follows a text that was cut: "…".
inline constexpr std::string_view kCutTextMark = "\xE2\x80\xA6";

// A text of more than `n` characters becomes its first `n` followed by "…";
// the kept bytes are not repaired.
std::string truncate_chars(std::string_view text, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without white space characters at either end; the bytes in
// between are kept as they are, invalid ones included.
std::string_view trim_white_space(std::string_view bytes);

// ASCII letters folded to lower case; every other byte stays as it is.
std::string lower_ascii(std::string_view text);
// Equal once ASCII letters are folded to lower case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The items with `sep` between each two, empty items included.
template <class Strings>
std::string join(const Strings& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    out += item;
    first = false;
  }
  return out;
}

// Text from outside (an agent, the backend) made fit for one line of a log
// or a console: invalid units become U+FFFD, a line feed and a carriage
// return are written "\n" and "\r", the other C0 controls and DEL "\x1b"
// and the like, and the C1 controls (U+0080..U+009F) "\u{9b}" and the like.
// A tab stays. So the text can neither start a line of its own nor reach a
// terminal as a control sequence.
std::string escape_control_chars(std::string_view text);

// escape_control_chars for each line of `text`, the line feeds between them
// kept: a text of several lines from outside keeps its shape, and nothing
// else in it reaches a terminal as a control.
std::string escape_control_chars_by_line(std::string_view text);

// A path as shown in messages and logs: its bytes, invalid units replaced
// by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace korvane
