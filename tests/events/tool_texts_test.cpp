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
const PathHiding kNoHiding;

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
    for (const auto& piece : c.pieces) out.append(kNoHiding, piece);
    EXPECT_LE(out.kept_bytes(), 3 * kToolTextBytes);
    const std::string shown = out.shown(kNoHiding);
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
  out.append(kNoHiding, build_log(400));
  for (const size_t limit : {kToolTextLimit, size_t{1000}, size_t{0}}) {
    SCOPED_TRACE(limit);
    const std::string shown = out.shown(kNoHiding, limit);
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

// Paths are hidden before the cut: a build's long compiler lines full of
// host paths show no piece of one at either edge of the cut, and what was
// hidden leaves room for more of the output, however the pieces come.
TEST(OutputText, PathsAreHiddenBeforeTheCut) {
  const std::string root = "/tmp/korvane-x8kq2/jobs/job-1";
  const std::string home = "/tmp/korvane-x8kq2/home";
  PathHiding h = new_path_hiding({root});
  set_home_to_hide(h, home);
  for (size_t shift = 0; shift < 40; shift += 3) {
    std::string log(shift, '#');
    for (int i = 0; log.size() < 60000; ++i)
      log += "cc -I" + root + "/include -I" + home + "/sdk/include -c src/m" + std::to_string(i) + ".c\n";
    std::string hidden = log;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{root + "/", ""}, {home, "~"}}) {
      for (size_t at; (at = hidden.find(from)) != std::string::npos;) hidden.replace(at, from.size(), to);
    }
    for (const size_t piece : {size_t{97}, log.size()}) {
      SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(piece));
      OutputText out;
      for (size_t at = 0; at < log.size(); at += piece) out.append(h, std::string_view(log).substr(at, piece));
      const std::string shown = out.shown(h);
      const size_t mark = shown.find(kMark);
      ASSERT_NE(mark, std::string::npos);
      EXPECT_TRUE(hidden.starts_with(shown.substr(0, mark)));
      EXPECT_TRUE(hidden.ends_with(shown.substr(mark + kMark.size())));
      EXPECT_EQ(shown.find("x8kq2"), std::string::npos);
      EXPECT_GT(count_chars(shown), kToolTextLimit / 2);
    }
  }
  // An output within the limit once hidden is shown whole.
  OutputText out;
  const std::string paths = times(root + "/a ", 200);
  out.append(h, paths);
  EXPECT_EQ(out.shown(h), times("a ", 200));
  // An output that ends in what may be a path's start shows it as it stands.
  OutputText cut_short;
  cut_short.append(h, "see " + root.substr(0, 10));
  EXPECT_EQ(cut_short.shown(h), "see " + root.substr(0, 10));
}

