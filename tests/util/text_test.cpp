/*
 * Fixes how malformed UTF-8 is read and holds the text helpers to that one reading. Tables of
 * bytes state the expected result of decoding, encoding, trimming, joining, escaping and showing
 * paths. Further down, the library's scans are compared with simple loops that take one unit at a
 * time from decode_utf8_front, first on chosen strings and then on generated ones. The rule that
 * ties the tests together is that one invalid sequence counts as one character, whichever helper
 * meets it.
 */
#include "util/text.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "util/json/json.hpp"

using namespace korvane;

namespace {

const std::string R = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Bytes form one invalid unit for as long as they could still begin a valid character: a cut-short
// F0 9F 98 gives a single replacement. If the second byte already rules that out, each byte is
// replaced by itself, so C0 A0 gives two and ED A0 80 gives three.
TEST(Utf8Decoder, OneReplacementPerMaximalInvalidSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
    std::vector<char32_t> cps;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", {}},
      {"one of each length", "a\xC3\xA9\xE7\x8F\x82\xF0\x9F\x98\x80", "a\xC3\xA9\xE7\x8F\x82\xF0\x9F\x98\x80",
       {U'a', 0xE9, 0x73C2, 0x1F600}},
      {"edges of the valid ranges", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", {0x7F, 0x80, 0xD7FF, 0xE000, 0x10FFFF}},
      {"overlong blank, two bytes", "\xC0\xA0", R + R, {0xFFFD, 0xFFFD}},
      {"overlong blank, three bytes", "\xE0\x80\xA0", R + R + R, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong, four bytes", "\xF0\x80\x80\xA0", times(R, 4), {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong slash", "\xC1\xAF", R + R, {0xFFFD, 0xFFFD}},
      {"surrogate low end", "\xED\xA0\x80", R + R + R, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate high end", "\xED\xBF\xBF", R + R + R, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", times(R, 4), {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"lead beyond F4", "\xF5\x80", R + R, {0xFFFD, 0xFFFD}},
      {"FF and FE", "a\xFF\xFE" "b", "a" + R + R + "b", {U'a', 0xFFFD, 0xFFFD, U'b'}},
      {"lone continuation bytes", "\x80\xBF", R + R, {0xFFFD, 0xFFFD}},
      {"truncated 4-byte at the end", "ok\xF0\x9F\x98", "ok" + R, {U'o', U'k', 0xFFFD}},
      {"truncated 3-byte at the end", "\xE2\x82", R, {0xFFFD}},
      {"truncated 2-byte at the end", "\xC3", R, {0xFFFD}},
      {"truncated 4-byte mid-text", "\xF0\x9F\x98" "x", R + "x", {0xFFFD, U'x'}},
      {"truncated 3-byte before a lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", {0xFFFD, 0xE9}},
      {"two truncated in a row", "\xF0\x9F\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80", {0xFFFD, 0x1F600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(decode_utf8(c.bytes), c.cps);
    // An invalid unit counts as one character: "ok" followed by F0 9F 98 has three, not five.
    EXPECT_EQ(count_chars(c.bytes), c.cps.size());
    // A text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

// 7FF, FFFF and 10FFFF are the last code points that fit in two, three and four bytes. Surrogates
// and values past 10FFFF have no valid encoding and are written as U+FFFD, so appending cannot
// make the output invalid.
TEST(Utf8Decoder, EncodingWritesOnlyScalarValues) {
  struct Case {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {U'a', "a"}, {0x7FF, "\xDF\xBF"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, R}, {0xDFFF, R}, {0x110000, R},
  };
  for (const auto& c : cases) {
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

// Blanks are recognised after decoding, not by their bytes. The overlong C0 A0 is therefore two
// invalid units, and these count as text: they stop the trimming on either side and come back
// unchanged, not replaced.
TEST(Utf8Decoder, TrimRemovesOnlyRealWhiteSpace) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string trimmed;
  } cases[] = {
      {"ASCII and Unicode blanks", " \t\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\r\n", "x y"},
      {"only blanks", " \xE2\x80\x82\n", ""},
      {"overlong space is not white space", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"invalid bytes are kept inside and at the ends", " \xFFx\xF0\x9F\x98 ", "\xFFx\xF0\x9F\x98"},
      {"blank after a truncated sequence", "x\xE2\x80 ", "x\xE2\x80"},
      {"U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"ASCII blanks and line breaks", " \t\r\n code \n", "code"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83", "x y"},
      {"only spaces", "   ", ""},
      {"every White_Space character",
       "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
       "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x"},
      // A cut-short lead of a blank's form followed by a letter is one
      // invalid unit and the letter, not a blank.
      {"truncated blank before a letter", "\xE2\x80" "A", "\xE2\x80" "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.bytes), c.trimmed);
  }
}

// The JSON writer repairs strings itself; what it writes must agree with the
// decoder, or the same bytes would read differently in events and logs.
TEST(Utf8Decoder, JsonWriterAndCharacterCountsAgreeWithTheDecoder) {
  const std::vector<std::string> inputs = {
      "\xC0\xA0" "a\xC0\xA0", " \xE0\x80\xA0 b ", "\xF0\x9F\x98 c", "\xED\xA0\x80", " \xFF\xFE ", "\xE2\x80\x83 ok\xC2\xA0",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(count_chars(in), decode_utf8(in).size());
    const std::vector<char32_t> cps = decode_utf8(in);
    // Decoding turns each invalid unit into U+FFFD, so encoding the code points again has to give
    // the repaired text.
    EXPECT_EQ(encode_utf8(cps.data(), cps.data() + cps.size()), utf8_lossy(in));
    EXPECT_EQ(to_json_text(Json(in)), to_json_text(Json(utf8_lossy(in))));
  }
  // A cut counts an invalid sequence as one character.
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98" "ab", 2), "\xF0\x9F\x98" "a\xE2\x80\xA6");
  // The invalid sequence, a and b make three characters, so a limit of three cuts nothing. The
  // text then gets no ellipsis and keeps its invalid bytes as they are.
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98" "ab", 3), "\xF0\x9F\x98" "ab");
}

// Validity is written out for each row here instead of being derived from the repaired text, so
// the two functions are checked independently.
TEST(Utf8Decoder, ValidityAndLossyRepair) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"abc é 珂 😀", true, "abc é 珂 😀"},
      {"a\xff" "b", false, "a" + R + "b"},
      {"\xc3", false, R},                      // truncated
      {"\xc0\xaf", false, R + R},              // overlong
      {"\xed\xa0\x80", false, R + R + R},      // surrogate
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xe2\x82", false, R},                 // one truncated sequence, one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Join, PutsTheSeparatorBetweenEveryTwoItems) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string joined;
  } cases[] = {
      {"none", {}, ""},
      {"one", {"a"}, "a"},
      {"several", {"a", "b", "c"}, "a, b, c"},
      // Empty items keep their separators, so a list of names reads the same
      // in every message that shows it.
      {"empty items kept", {"", "b", ""}, ", b, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(c.items, ", "), c.joined);
  }
  // A deque does not keep its items in one block, so this holds join to plain iteration instead of
  // vector storage.
  EXPECT_EQ(join(std::deque<std::string>{"x", "y"}, "\n"), "x\ny");
}

TEST(EscapeControlChars, LeavesOneLineWithoutControlSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ☃ 珂岚 · ✓", "plain é ☃ 珂岚 · ✓"},
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {"\x1b[2J\x07\x01\x7f", "\\x1b[2J\\x07\\x01\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"tab\tstays", "tab\tstays"},
      // C1 controls: U+0085 (next line), U+009B (a one-character CSI).
      {"\xC2\x85x\xC2\x9B" "2J\xC2\x80", "\\u{85}x\\u{9b}2J\\u{80}"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
      // Bytes that are no UTF-8 cannot hide a control character.
      {"\xC2\x1b[1m\xff", "\xEF\xBF\xBD\\x1b[1m\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_control_chars(in), want) << in;
}

// File names on POSIX systems are bytes in no fixed encoding, so a path may hold an invalid one.
// It is shown as U+FFFD and the rest of the path stays readable.
TEST(PathText, ShowsThePathsBytesWithInvalidOnesReplaced) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/caf\xC3\xA9/a b")), "/tmp/caf\xC3\xA9/a b");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/x\xFF" "y")), "/tmp/x" + R + "y");
  EXPECT_EQ(path_text(std::filesystem::path()), "");
}

namespace {

// Unit-by-unit forms of the scans, the decoder's plain reading of a text;
// the library's scans must give the same bytes on every input.
struct Plain {
  static bool valid(std::string_view s) {
    // The prefix is removed after the body has filled u, so the step uses the size of the unit
    // just read. The loop relies on invalid units having a size of at least one; with zero it
    // would never end.
    for (Utf8Unit u; !s.empty(); s.remove_prefix(u.size)) {
      u = decode_utf8_front(s);
      if (!u.valid) return false;
    }
    return true;
  }
  static std::string lossy(std::string_view s) {
    std::string out;
    for (Utf8Unit u; !s.empty(); s.remove_prefix(u.size)) {
      u = decode_utf8_front(s);
      // Valid units are copied byte for byte, while an invalid one gives a single replacement
      // however many bytes it spans.
      if (u.valid) {
        out.append(s.substr(0, u.size));
      } else {
        append_utf8(out, kReplacementChar);
      }
    }
    return out;
  }
  static std::size_t count(std::string_view s) { return decode_utf8(s).size(); }
  // kept is a byte offset and seen counts units. "abc" with n = 2 stops at kept = 2 and gives "ab"
  // plus an ellipsis; with n = 3 kept reaches the end and the text comes back whole. For n = 0 a
  // non-empty text becomes the ellipsis alone, and an empty one stays empty.
  static std::string truncate(std::string_view s, std::size_t n) {
    std::size_t kept = 0;
    for (std::size_t seen = 0; seen < n && kept < s.size(); ++seen) kept += decode_utf8_front(s.substr(kept)).size;
    return kept == s.size() ? std::string(s) : std::string(s.substr(0, kept)) + "\xE2\x80\xA6";
  }
  static std::string_view trim(std::string_view s) {
    // begin at s.size() means that no text has been found yet, which no real position can equal.
    // For " x " the loop ends with begin 1 and end 2. For blanks alone begin stays past end, and
    // the result is an empty view.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
      Utf8Unit u = decode_utf8_front(s.substr(i));
      if (!u.valid || !is_white_space(u.cp)) {
        if (begin == s.size()) begin = i;
        end = i + u.size;
      }
      i += u.size;
    }
    return begin >= end ? s.substr(0, 0) : s.substr(begin, end - begin);
  }
};

void expect_same_as_plain(const std::string& s) {
  SCOPED_TRACE(testing::PrintToString(s));
  EXPECT_EQ(is_valid_utf8(s), Plain::valid(s));
  EXPECT_EQ(utf8_lossy(s), Plain::lossy(s));
  EXPECT_EQ(count_chars(s), Plain::count(s));
  // Trim results are views: the same bytes at the same place.
  const std::string_view trimmed = trim_white_space(s), plain = Plain::trim(s);
  EXPECT_EQ(trimmed, plain);
  // Where an empty view points is left open, so positions are compared only when something
  // remains.
  if (!plain.empty()) {
    EXPECT_EQ(trimmed.data(), plain.data());
  }
  // 7, 8 and 9 lie around one eight-byte word and 16 ends the second, while the fractions of the
  // size cut longer texts somewhere inside.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                        std::size_t{8}, std::size_t{9}, std::size_t{16}, s.size() / 3, s.size() / 2}) {
    EXPECT_EQ(truncate_chars(s, n), Plain::truncate(s, n)) << "n = " << n;
  }
}

}  // namespace

// The scans skip ASCII eight bytes at a time and count characters by their
// first bytes; these inputs sit on the places where that could go wrong:
// word edges, invalid and cut-short sequences, blanks of every width.
TEST(Utf8Decoder, FastScansAgreeWithTheUnitByUnitReading) {
  // Two blanks of two bytes and two of three, so trimming from the end has to step back by
  // different widths.
  const std::string nel = "\xC2\x85", nbsp = "\xC2\xA0", ls = "\xE2\x80\xA8", ideo = "\xE3\x80\x80";
  // In "abcdefg" followed by C3 A9, the character takes bytes 7 and 8 and so lies across the first
  // word edge. E3 80 before a full ideographic space is a cut-short blank: it has to stay while
  // the full one goes. A stray 80 right after a full blank is likewise kept as text.
  const std::vector<std::string> cases = {
      "",
      "a",
      "abcdefgh",
      "abcdefg\xC3\xA9",
      "abcdefgh\xC3\xA9" "ijklmnop",
      "\xC3\xA9" "abcdefghijklmnop\xE7\x8F\x82",
      "abcdefg\xF0\x9F\x98\x80" "hijklmn",
      times("\xC3\xA9", 9),
      times("\xE7\x8F\x82", 11) + times("\xF0\x9F\x98\x80", 5),
      "abcdefg\xFF" "hijklmno",
      "abcdefg\xF0\x9F\x98",
      "\xF0\x9F\x98" "abcdefghijkl",
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
      "abcdefgh\xC3",
      "\xE2\x82" "abcdefgh\xE2\x82",
      "\xED\xA0\x80" "abcdefgh",
      "\xC0\xA0\xC0\xA0\xC0\xA0\xC0\xA0",
      "   x   ",
      "\t\n\v\f\r x \t\n\v\f\r",
      nel + nbsp + ls + ideo + "x" + ideo + ls + nbsp + nel,
      nel + nbsp + ls + ideo,
      ideo + ideo + ideo + ideo + ideo,
      "x" + ideo + " " + ideo + " " + nbsp,
      "\xE7\x8F\x82" + ideo,
      ideo + "\xE7\x8F\x82" + ideo + ideo,
      "\xE7\x8F\x82" + ideo + "\xFF" + ideo,
      "x\xE3\x80" + ideo,
      "\xE3\x80" + ideo,
      ideo + "\xE3\x80",
      "\xE3\x80\x80\x80" + ideo,
      "x " + nel + "\xC2",
      "\xC2" + nel + " ",
      "   " + times("\xC3\xA9", 20) + "   ",
  };
  for (const auto& c : cases) expect_same_as_plain(c);
}

TEST(Utf8Decoder, FastScansAgreeOnGeneratedTexts) {
  // Pieces chosen so that random joins make word-edge cases, truncated and
  // overlong sequences, surrogates and blanks of every width.
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\t", "\n", "abcdefgh", "\xC3\xA9", "\xE7\x8F\x82", "\xF0\x9F\x98\x80", "\xC2\x85",
      "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xE1\x9A\x80", "\xFF", "\x80", "\xBF", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "\xC0\xA0", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xA0", "\xF5",
  };
  // A fixed seed gives the same texts on every run, so a failure can be repeated. It must not be
  // zero, because the shifts and xors below would then return zero for ever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Between 0 and 39 pieces, so empty texts occur too.
    const std::size_t parts = next() % 40;
    for (std::size_t i = 0; i < parts; ++i) s += pieces[next() % pieces.size()];
    expect_same_as_plain(s);
    // Stops at the first text that fails, which keeps its trace from being buried under thousands
    // of others.
    if (HasFailure()) break;
  }
}
