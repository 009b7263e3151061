#include "events/path_hiding.hpp"

#include <gtest/gtest.h>

#include "events/event_translator.hpp"
#include "translator_cases.hpp"

using namespace korvane;
using namespace korvane::translator_cases;

namespace {

// The event as the translator keeps it, paths hidden.
JobEvent kept(EventTranslator& t, JobEvent event) {
  flush_and_push(t, std::move(event));
  auto events = take_events(t);
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? JobEvent{} : std::move(events[0]);
}
std::string hidden(EventTranslator& t, const std::string& text) { return kept(t, job_event("log", text)).message.value_or(""); }

TEST(PathHiding, RootsLongestFirstThenHome) {
  struct Case {
    std::vector<std::string> roots;
    const char* home;
    std::string text;
    std::string expected;
  } cases[] = {
      {{"/data/jobs/7", "/srv/data/jobs/7"}, nullptr, "/srv/data/jobs/7/outputs/a.step", "outputs/a.step"},
      {{"/srv/data/jobs/7", "/data/jobs/7"}, nullptr, "/srv/data/jobs/7/outputs/a.step", "outputs/a.step"},
      {{"/data/jobs/7"}, nullptr, "/data/jobs/7/report.md and /data/jobs/7", "report.md and ."},
      {{"/data/jobs/7"}, nullptr, "/data/jobs/7\\outputs\\a.step", ".\\outputs\\a.step"},
      {{"/", "", "/w/j1", "/w/j1"}, nullptr, "/w/j1/a /usr/bin", "a /usr/bin"},
      {{}, "/home/ops", "/home/ops/.config", "~/.config"},
      {{"/home/ops/jobs/7"}, "/home/ops", "/home/ops/jobs/7/a.dxf in /home/ops", "a.dxf in ~"},
      // Written as below "/", without the leading slash.
      {{"/tmp/w/job-1"}, nullptr, "tmp/w/job-1/outputs/r.txt and /tmp/w/job-1", "outputs/r.txt and ."},
      {{"/w"}, nullptr, "w/a", "w/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EventTranslator t = new_event_translator(false, c.roots);
    set_home_to_hide(t, c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(hidden(t, c.text), c.expected);
  }
}

TEST(PathHiding, AHomeOfOneByteIsNotHidden) {
  EventTranslator t = new_event_translator(false, {});
  set_home_to_hide(t, "/");
  EXPECT_EQ(hidden(t, "/etc/hosts"), "/etc/hosts");
}

TEST(PathHiding, ReachesEveryStringAndKeyOfAnEventButNotItsKind) {
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  set_home_to_hide(t, "/home/ops");
  JobEvent event = kept(t, JobEvent{"/w/j1", "see /w/j1/a",
                                    parse(R"({"/w/j1":["/w/j1/x",{"k":"/w/j1","/home/ops/.rc":1}],"n":1})")});
  EXPECT_EQ(event.kind, "/w/j1");
  EXPECT_EQ(event.message, "see a");
  EXPECT_EQ(event.data, parse(R"({".":["x",{"k":".","~/.rc":1}],"n":1})"));
  EXPECT_TRUE(t.events.empty());
}

TEST(PathHiding, KeysOfAToolCallsInputAndOutput) {
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  translate_update(t, update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Write",
    "rawInput":{"files":{"/w/j1/outputs/a.step":"solid","/w/j1/b.txt":{"/w/j1/c":2}}}})"));
  translate_update(t, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
    "rawOutput":{"/w/j1/outputs/a.step":"written"}})"));
  auto events = take_events(t);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["input"], parse(R"({"files":{"b.txt":{"c":2},"outputs/a.step":"solid"}})"));
  EXPECT_EQ(events[1].data["output"], R"({"outputs/a.step":"written"})");
  for (const auto& e : events) EXPECT_EQ(to_json_text(e.data).find("/w/j1"), std::string::npos);
}

TEST(PathHiding, KeysThatBecomeEqualKeepOneValue) {
  struct Case {
    const char* name;
    const char* data;
    const char* expected;
  } cases[] = {
      // "/w/j1/a" and "a" both show as "a": the agent's own "a" wins.
      {"an unchanged key wins", R"({"/w/j1/a":1,"a":2})", R"({"a":2})"},
      // The workspace as named and in canonical form: the first key in byte order wins.
      {"of two hidden keys the first", R"({"/w/j1/a":1,"/srv/w/j1/a":2,"z":3})", R"({"a":2,"z":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {"/w/j1", "/srv/w/j1"});
    EXPECT_EQ(kept(t, JobEvent{"log", std::nullopt, parse(c.data)}).data, parse(c.expected));
  }
}

// A text that names the workspace (as given, in canonical form, without its
// leading slash) and the home directory, and ends in a piece of each.
struct HidingText {
  std::vector<std::string> roots;
  std::optional<std::string> home;
  std::string text;
};
const HidingText kHidingTexts[] = {
    {{"/w/j1", "/srv/w/j1"}, "/home/ops",
     "cc -I/w/j1/include -I/srv/w/j1/src -Iw/j1/x /home/ops/sdk /w/j1 /w/j /home/op /srv/w/j1/"},
    {{"/home/ops/jobs/7"}, "/home/ops", "/home/ops/jobs/7/a.dxf in /home/ops, /home/ops/jobs/7"},
    // A root whose start is its end: matches of it may overlap.
    {{"/ab/ab"}, std::nullopt, "/ab/ab/ab/ab/ab and /ab/a"},
};

TEST(PathHidingStream, HidesAsTheWholeIsHiddenWhereverThePiecesBreak) {
  for (const auto& c : kHidingTexts) {
    SCOPED_TRACE(c.text);
    PathHiding h = new_path_hiding(c.roots);
    set_home_to_hide(h, c.home);
    const std::string whole = redact_paths(h, c.text);
    for (size_t i = 0; i <= c.text.size(); ++i) {
      for (size_t j = i; j <= c.text.size(); j += 7) {
        SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
        PathHidingStream stream;
        std::string out;
        stream.append(h, std::string_view(c.text).substr(0, i), out);
        // What it gives out is settled: the start of the hidden whole.
        EXPECT_EQ(whole.compare(0, out.size(), out), 0) << out;
        stream.append(h, std::string_view(c.text).substr(i, j - i), out);
        stream.append(h, std::string_view(c.text).substr(j), out);
        std::string rest = out;
        stream.append_rest(h, rest);
        stream.finish(h, out);
        EXPECT_EQ(out, whole);
        EXPECT_EQ(rest, whole);
        EXPECT_FALSE(stream.holds_back());
      }
    }
  }
}

// The cut is made on the text as the owner reads it, wherever a path lies
// against it: no piece of a host path is left, and what hiding freed is
// filled.
TEST(HideThenCut, TheCutMeasuresTheHiddenText) {
  const std::vector<std::string> roots = {"/tmp/korvane-x8kq2/jobs/job-1"};
  const std::string home = "/tmp/korvane-x8kq2/home";
  PathHiding h = new_path_hiding(roots);
  set_home_to_hide(h, home);
  constexpr size_t kLimit = 100;
  for (const std::string& path : {roots[0] + "/outputs/part.step", home + "/.cache/x", roots[0]}) {
    for (size_t at = kLimit - path.size() - 2; at <= kLimit + 2; ++at) {
      SCOPED_TRACE(path + " at " + std::to_string(at));
      const std::string text = std::string(at, 'a') + path + std::string(200, 'b');
      const std::string hidden = plain_hidden(roots, home, text);
      const std::string cut = hide_then_cut(h, text, kLimit);
      EXPECT_EQ(cut, truncate_chars(hidden, kLimit));
      EXPECT_EQ(cut.find("x8kq2"), std::string::npos);
      // A start of a longer text: what its continuation could still make a
      // path is not shown, and the cut is marked.
      const std::string start = hide_then_cut(h, text.substr(0, at + path.size() / 2), kLimit, true);
      EXPECT_EQ(start.find("x8kq2"), std::string::npos) << start;
      ASSERT_TRUE(start.ends_with("\xE2\x80\xA6"));
      EXPECT_TRUE(hidden.starts_with(start.substr(0, start.size() - 3))) << start;
    }
  }
  // More than the cut looks at is taken as a start.
  const std::string long_text = std::string(kHiddenBytesPerShownChar * (kLimit + 1), 'a') + roots[0];
  EXPECT_EQ(hide_then_cut(h, long_text, kLimit), std::string(kLimit, 'a') + "\xE2\x80\xA6");
}

}  // namespace
