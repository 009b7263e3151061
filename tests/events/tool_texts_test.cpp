#include "events/tool_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

using namespace korvane;

namespace {

std::string times(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string build_log(size_t files) {
  std::string out;
  for (size_t i = 0; i < files; ++i) out += "cc -c -O2 -Wall src/module_" + std::to_string(i) + ".c -o build/module.o\n";
  return out;
}

const std::string kFace = "\xF0\x9F\x98\x80";
const std::string kMark = kOutputCutMark;

}  // namespace

// An output past the limit shows its start and, most of all, its end: the
// error at the end of a long build, the last line of one huge piece.
TEST(OutputText, ALongOutputKeepsItsStartAndItsEndWithAMarkBetween) {
  const std::string error = "src/module_400.c:12:5: error: expected ';' before '}' token\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string starts;  // what the shown text starts with
    std::string ends;    // and ends with
    bool cut;
  } cases[] = {
      {"short, whole", {"one\n", "two\n"}, "one\ntwo\n", "one\ntwo\n", false},
      {"the limit exactly, whole", {std::string(kToolTextLimit, 'x')}, std::string(kToolTextLimit, 'x'), "", false},
      {"a long build, in one piece", {build_log(400) + error}, "cc -c -O2 -Wall src/module_0.c", "\n" + error, true},
      {"a long build, a line a piece",
       [&] {
         std::vector<std::string> lines;
         for (size_t i = 0; i < 400; ++i) lines.push_back(build_log(i + 1).substr(build_log(i).size()));
         lines.push_back(error);
         return lines;
       }(),
       "cc -c -O2 -Wall src/module_0.c", "\n" + error, true},
      {"one line of 1 MiB", {"start " + std::string(1 << 20, 'x') + " the last words"}, "start xxx", "x the last words",
       true},
      {"four-byte characters", {times(kFace, 3 * kToolTextLimit)}, kFace + kFace, kFace + kFace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputText out;
    for (const auto& piece : c.pieces) out.append(piece);
    EXPECT_LE(out.kept_bytes(), 3 * kToolTextBytes);
    const std::string shown = out.shown();
    EXPECT_LE(count_chars(shown), kToolTextLimit);
    EXPECT_TRUE(is_valid_utf8(shown));
    EXPECT_EQ(shown.substr(0, c.starts.size()), c.starts);
    ASSERT_GE(shown.size(), c.ends.size());
    EXPECT_EQ(shown.substr(shown.size() - c.ends.size()), c.ends);
    EXPECT_EQ(shown.find(kMark) != std::string::npos, c.cut);
    if (c.cut) {
      // Most of what is shown is the end.
      EXPECT_GT(shown.size() - shown.find(kMark), 2 * shown.find(kMark));
    }
  }
}

TEST(OutputText, ACutOfALogEndsAndBeginsAtLineBreaksAndHonoursASmallerLimit) {
  OutputText out;
  out.append(build_log(400));
  for (const size_t limit : {kToolTextLimit, size_t{1000}, size_t{0}}) {
    SCOPED_TRACE(limit);
    const std::string shown = out.shown(limit);
    EXPECT_LE(count_chars(shown), std::max(limit, kOutputShortestLimit));
    const size_t mark = shown.find(kMark);
    ASSERT_NE(mark, std::string::npos);
    if (limit >= 1000) {
      // Whole lines on both sides.
      const std::string line_end = "build/module.o";
      EXPECT_EQ(shown.compare(mark - line_end.size(), line_end.size(), line_end), 0);
      EXPECT_EQ(shown.substr(mark + kMark.size(), 6), "cc -c ");
    }
  }
}
