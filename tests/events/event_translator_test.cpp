#include "events/event_translator.hpp"

#include <cstdint>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace korvane;

namespace {

Json parse(const std::string& text) { return parse_json(text).value(); }

AgentNotice update(const std::string& json) { return notice::SessionUpdate{parse(json)}; }

AgentNotice chunk(const char* kind, const std::string& text) {
  return notice::SessionUpdate{
      Json{{"sessionUpdate", kind}, {"content", Json{{"type", "text"}, {"text", text}}}}};
}
AgentNotice message_chunk(const std::string& text) { return chunk("agent_message_chunk", text); }
AgentNotice thought_chunk(const std::string& text) { return chunk("agent_thought_chunk", text); }

AgentNotice tool_call(const std::string& title, const std::string& kind = "other") {
  return notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}, {"title", title}, {"kind", kind}}};
}

// "kind: message" per event, in order.
std::vector<std::string> lines(const std::vector<JobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + ": " + e.message.value_or("<none>"));
  return out;
}

using Lines = std::vector<std::string>;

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

TEST(ProgressMode, ShowsOneStepPerKindOfToolCall) {
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    Lines expected;
  } cases[] = {
      {"same server twice",
       {tool_call("mcp__FreeCAD__execute_code"), tool_call("mcp__FreeCAD__get_view")},
       {"progress: Working in FreeCAD"}},
      {"no second separator falls back to the kind", {tool_call("mcp__solo", "read")}, {"progress: Reading files"}},
      {"three reads", {tool_call("a", "read"), tool_call("b", "search"), tool_call("c", "read")},
       {"progress: Reading files"}},
      {"read edit read", {tool_call("a", "read"), tool_call("b", "edit"), tool_call("c", "read")},
       {"progress: Reading files", "progress: Writing files", "progress: Reading files"}},
      {"a plan lets the same step through again",
       {tool_call("a", "execute"), update(R"({"sessionUpdate":"plan","entries":[]})"), tool_call("b", "execute")},
       {"progress: Running computations", "plan: ", "progress: Running computations"}},
      {"unknown kind", {tool_call("a", "fetch"), tool_call("b", "delete")}, {"progress: Working", "progress: Writing files"}},
      {"thoughts, results, permissions and extensions are not shown",
       {thought_chunk("hmm"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","title":"x"})"),
        notice::Permission{"Write", "allow_once"}, notice::Extension{"_x", nullptr}},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(true, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    EXPECT_EQ(lines(take_events(t)), c.expected);
  }
}

TEST(ProgressMode, StepDataNamesTheServer) {
  EventTranslator t = new_event_translator(true, {});
  translate_update(t, tool_call("mcp__FreeCAD__execute_code"));
  translate_update(t, tool_call("x", "read"));
  auto events = take_events(t);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, parse(R"({"code":"step_tool","tool":"FreeCAD"})"));
  EXPECT_EQ(events[1].data, parse(R"({"code":"step_read"})"));
}

TEST(ProgressMode, OnlyTheReplyAfterTheLastToolCallIsTheTurnMessage) {
  EventTranslator t = new_event_translator(true, {"/w/j1"});
  translate_update(t, message_chunk("Let me look."));
  translate_update(t, tool_call("x", "read"));
  translate_update(t, message_chunk("  Done: /w/j1/outputs/a.step"));
  translate_update(t, message_chunk(" \n"));
  EXPECT_EQ(final_agent_text(t), std::nullopt);  // no turn has ended yet

  flush_turn_message(t);
  EXPECT_EQ(lines(take_events(t)), (Lines{"progress: Reading files", "agent_message: Done: outputs/a.step"}));
  EXPECT_EQ(final_agent_text(t), "Done: outputs/a.step");
  EXPECT_EQ(t.last_agent_message, "Done: /w/j1/outputs/a.step");

  // The turn's text was taken: ending it again adds nothing, and the same
  // step shows again after a reply.
  flush_turn_message(t);
  translate_update(t, tool_call("y", "read"));
  EXPECT_EQ(lines(take_events(t)), (Lines{"progress: Reading files"}));
}

TEST(FullMode, StreamedTextIsCutAtStreamChangesLimitsAndOtherEvents) {
  const std::string k1(1000, 'k');
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    bool flush_at_end;
    Lines expected;
  } cases[] = {
      {"one long chunk", {message_chunk(std::string(9000, 'a'))}, false,
       {"agent_message: " + std::string(9000, 'a')}},
      {"seven chunks of 1000 wait", std::vector<AgentNotice>(7, message_chunk(k1)), false, {}},
      {"the eighth chunk of 1000 emits",
       std::vector<AgentNotice>(8, message_chunk(k1)), false, {"agent_message: " + std::string(8000, 'k')}},
      {"stream change", {message_chunk("Hel"), message_chunk("lo"), thought_chunk("hmm")}, false,
       {"agent_message: Hello"}},
      {"stream change, then flushed", {message_chunk("Hel"), message_chunk("lo"), thought_chunk("hmm")}, true,
       {"agent_message: Hello", "agent_thought: hmm"}},
      {"blank text", {message_chunk(" \n\t"), message_chunk("\n")}, true, {}},
      {"text before a plan",
       {message_chunk(" first "), update(R"({"sessionUpdate":"plan","entries":[{"content":"Draw","status":"pending"}]})")},
       false, {"agent_message: first", "plan: \xE2\x97\x8B Draw"}},
      {"permission",
       {thought_chunk("t"), notice::Permission{"Write a.py", "allow_always"}}, false,
       {"agent_thought: t", "log: Permission allow_always: Write a.py"}},
      {"ignored updates flush nothing",
       {message_chunk("x"), update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress"})"),
        update(R"({"sessionUpdate":"available_commands_update"})"), update(R"({"sessionUpdate":7})"),
        update(R"({"title":"no kind"})"), notice::Extension{"_meta", nullptr},
        update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"..."}})")},
       false, {}},
      {"resource links", {update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a"}})")},
       true, {"agent_message: [file:///a]"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    if (c.flush_at_end) flush_pending_text(t);
    EXPECT_EQ(lines(take_events(t)), c.expected);
  }
}

TEST(FullMode, TranscriptKeepsEveryMessageChunkForTheSummary) {
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  translate_update(t, message_chunk(" Made "));
  translate_update(t, thought_chunk("thinking"));
  translate_update(t, message_chunk("/w/j1/outputs/a.step "));
  flush_turn_message(t);  // does nothing in full mode
  EXPECT_EQ(final_agent_text(t), "Made outputs/a.step");
}

TEST(FullMode, ToolCallInputs) {
  std::string exact_object = R"({"k":")" + std::string(3992, 'x') + R"("})";
  ASSERT_EQ(exact_object.size(), 4000u);
  struct Case {
    const char* name;
    Json raw_input;
    bool absent;    // the update has no rawInput at all
    Json expected;  // the "input" member
  } cases[] = {
      {"long string", std::string(4001, 's'), false, std::string(4000, 's') + "\xE2\x80\xA6"},
      {"object of exactly 4000", parse(exact_object), false, parse(exact_object)},
      {"longer object becomes cut text", parse(R"({"k":")" + std::string(3993, 'x') + R"("})"), false,
       (R"({"k":")" + std::string(3993, 'x') + R"("})").substr(0, 4000) + "\xE2\x80\xA6"},
      {"long array of long strings becomes cut text", Json::array({std::string(1 << 20, 'a'), "b"}), false,
       "[\"" + std::string(3998, 'a') + "\xE2\x80\xA6"},
      {"null stays null", nullptr, false, nullptr},
      {"absent", nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json u = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Run"}, {"kind", "execute"},
              {"status", nullptr}};
    if (!c.absent) u["rawInput"] = c.raw_input;
    EventTranslator t = new_event_translator(false, {});
    translate_update(t, notice::SessionUpdate{u});
    flush_held(t);
    auto events = take_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "tool_call");
    EXPECT_EQ(events[0].message, "Run");
    EXPECT_EQ(events[0].data.contains("input"), !c.absent);
    if (!c.absent) {
      EXPECT_EQ(events[0].data["input"], c.expected);
    }
    // A null status is not copied.
    EXPECT_FALSE(events[0].data.contains("status"));
    EXPECT_EQ(events[0].data["tool_kind"], "execute");
  }
}

TEST(FullMode, ToolResultsTakeTheirTitleAndOutput) {
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  translate_update(t, update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit /w/j1/src/a.py",
                                 "locations":[{"path":"/w/j1/src/a.py"}]})"));
  struct Case {
    const char* name;
    const char* update;
    const char* message;
    const char* data;
  } cases[] = {
      {"remembered title, diff and text", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
        "content":[{"type":"diff","path":"/w/j1/src/a.py"},{"type":"content","content":{"type":"text","text":"ok"}},
                   {"type":"terminal"}]})",
       "Edit src/a.py", R"({"output":"diff: src/a.py\nok","status":"completed","tool_call_id":"t1"})"},
      {"its own title, even empty, and raw output", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1",
        "status":"failed","title":"","content":[],"rawOutput":{"b":1,"a":"x"}})",
       "", R"({"output":"{\"a\":\"x\",\"b\":1}","status":"failed","tool_call_id":"t1"})"},
      {"unknown id, no output", R"({"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"completed",
        "rawOutput":null})",
       "", R"({"status":"completed","tool_call_id":"zz"})"},
      {"string raw output", R"({"sessionUpdate":"tool_call_update","status":"completed","rawOutput":"done"})", "",
       R"({"output":"done","status":"completed","tool_call_id":""})"},
  };
  flush_held(t);
  auto call = take_events(t);
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0].data, parse(R"({"locations":[{"path":"src/a.py"}],"tool_call_id":"t1"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    translate_update(t, update(c.update));
    auto events = take_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "tool_result");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].data, parse(c.data));
  }
}

TEST(Plans, OneLinePerEntryWithItsMark) {
  struct Case {
    const char* entries;
    const char* message;
  } cases[] = {
      {R"([{"content":"Read","status":"completed"},{"content":"Draw","status":"in_progress"},)"
       R"({"content":"Check","status":"pending"}])",
       "\xE2\x9C\x93 Read\n\xE2\x96\xB8 Draw\n\xE2\x97\x8B Check"},
      {R"([{"status":"completed"},{"content":5}])", "\xE2\x9C\x93 \n\xE2\x97\x8B "},
      {R"("not a list")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    EventTranslator t = new_event_translator(false, {});
    translate_update(t, update(std::string(R"({"sessionUpdate":"plan","entries":)") + c.entries + "}"));
    auto events = take_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].data, Json({{"entries", parse(c.entries)}}));
  }
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, update(R"({"sessionUpdate":"plan"})"));
  EXPECT_EQ(take_events(t)[0].data, parse(R"({"entries":[]})"));
}

TEST(Milestones, FlushAndPushPutsStreamedTextFirst) {
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, message_chunk("working"));
  flush_and_push(t, job_event("log", "milestone"));
  EXPECT_EQ(lines(take_events(t)), (Lines{"agent_message: working", "log: milestone"}));
}

TEST(Summary, IsTrimmedAndCutToItsLimit) {
  struct Case {
    std::string transcript;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string(50001, 'z'), std::string(50000, 'z') + "\xE2\x80\xA6"},
      {std::string(50000, 'z'), std::string(50000, 'z')},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      // Characters, not bytes: 50,001 two-byte characters are cut after 50,000 of them.
      {[] { std::string s; for (int i = 0; i < 50001; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 50000; ++i) s += "\xC3\xA9"; return s + "\xE2\x80\xA6"; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript.size());
    EventTranslator t = new_event_translator(false, {});
    translate_update(t, message_chunk(c.transcript));
    EXPECT_EQ(final_agent_text(t), c.expected);
  }
}

}  // namespace

namespace {

std::uint64_t next_random(std::uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}

// Paths hidden plainly: the roots (their paths, then themselves), then the
// home directory.
std::string plain_hidden(const std::vector<std::string>& roots, const std::optional<std::string>& home,
                         std::string text) {
  auto replace = [](const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(text, pos, hit - pos);
      out += to;
    }
    return out.append(text, pos);
  };
  // Each root also as it is written below "/", without its leading slash;
  // the longer first.
  std::vector<std::string> all = roots;
  for (const auto& root : roots) all.push_back(root.substr(1));
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& root : all) text = replace(replace(text, root + "/", ""), root, ".");
  if (home) text = replace(text, *home, "~");
  return text;
}

// The summary computed plainly on the whole reply: trim, repair, hide, cut.
std::optional<std::string> plain_summary(const std::vector<std::string>& roots, const std::optional<std::string>& home,
                                         const std::string& reply) {
  std::string text = plain_hidden(roots, home, utf8_lossy(trim_white_space(reply)));
  if (text.empty()) return std::nullopt;
  return truncate_chars(text, kSummaryLimit);
}

}  // namespace

// A long reply is kept only as far as the summary needs, so the summary must
// come out as if every chunk had been kept: paths cut across chunks, blank
// runs at either end, invalid and split characters, replies that hiding
// shrinks to almost nothing, and replies near the character limit.
TEST(Summary, SameAsOnTheWholeReplyHoweverItIsChunked) {
  const std::vector<std::string> roots = {"/srv/jobs/j7", "/jobs/j7"};
  const std::string home = "/home/\xC3\xB6ps";
  const std::vector<std::string> pieces = {
      "/srv/jobs/j7/", "/srv/jobs/j7", "/jobs/j7/", "/jobs/j7", "/srv/jobs/", "/home/\xC3\xB6ps", "/home/\xC3\xB6",
      "/", " ", "\n", "\t", "\xE3\x80\x80", "\xC2\xA0", "\xE2\x80\xA8", "\xC2\x85", "\xFF", "\xE2\x82", "\x80",
      "\xC3\xA9", "\xE7\x8F\x82", "\xF0\x9F\x98\x80", "a", "word ", "outputs/a.step",
  };
  const std::string x(kSummaryLimit, 'x');
  struct Edge {
    bool hide;
    std::vector<std::string> chunks;
  };
  std::vector<Edge> edges = {
      // A blank or a character that is only whole in the next chunk.
      {true, {x + std::string(100, ' ') + "\xE3\x80", "\x80"}},
      {true, {x + std::string(100, ' ') + "\xC2", "\xA0", " "}},
      {false, {x + "\xE3\x80", "\x80"}},
      {false, {x + "\xC3", "\xA9"}},
      // Characters that do not yet count, or blanks only so far.
      {true, {std::string(60000, ' '), "x"}},
      {true, {std::string(60000, ' ')}},
      {true, {[] { std::string s; for (int i = 0; i < 30000; ++i) s += "\xE3\x80\x80"; return s; }(), "x"}},
  };
  // A path cut at each of its bytes where the kept text comes near the
  // characters the summary needs.
  for (const std::string path : {"/srv/jobs/j7/", "/jobs/j7/", "/home/\xC3\xB6ps"}) {
    for (size_t near = 0; near < 48; near += 4) {
      for (size_t cut = 1; cut < path.size(); ++cut) {
        edges.push_back({true, {x.substr(near) + path.substr(0, cut), path.substr(cut), near % 2 ? "y" : ""}});
      }
    }
  }
  for (const auto& edge : edges) {
    std::string reply;
    EventTranslator t = new_event_translator(false, edge.hide ? roots : std::vector<std::string>{});
    if (edge.hide) set_home_to_hide(t, home);
    for (const auto& c : edge.chunks) {
      translate_update(t, message_chunk(c));
      reply += c;
    }
    EXPECT_EQ(final_agent_text(t), edge.hide ? plain_summary(roots, home, reply) : plain_summary({}, std::nullopt, reply))
        << testing::PrintToString(edge.chunks.back()) << " after " << reply.size() << " bytes";
    if (HasFailure()) break;
  }
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  for (int round = 0; round < 60; ++round) {
    // Stretches of one kind, some long, so that every round is one of:
    // mostly plain text, mostly paths that hiding removes, mostly blanks,
    // mostly text without any ASCII.
    std::string reply;
    const size_t target = next_random(seed) % 4 == 0 ? next_random(seed) % 3000 : 40000 + next_random(seed) % 140000;
    const uint64_t flavour = next_random(seed) % 5;
    while (reply.size() < target) {
      const uint64_t pick = next_random(seed);
      if (flavour == 1 && pick % 3 != 0) {
        reply += pick % 2 ? "/srv/jobs/j7/" : "/jobs/j7/";
      } else if (flavour == 2 && pick % 4 != 0) {
        reply += std::string(1 + pick % 700, pick % 8 == 1 ? '\n' : ' ');
      } else if (flavour == 3 && pick % 8 != 0) {
        reply += pick % 2 ? "\xE7\x8F\x82\xE7\x8F\x82" : "\xC3\xA9\xE3\x80\x80";
      } else if (pick % 17 == 0) {
        reply += std::string(1 + pick % 5000, 'x');
      } else {
        reply += pieces[pick % pieces.size()];
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(reply.size()) + " bytes");
    EventTranslator t = new_event_translator(false, {roots[1], roots[0]});
    set_home_to_hide(t, home);
    // Cut anywhere, also inside a path or a character.
    for (size_t at = 0; at < reply.size();) {
      const size_t size = 1 + next_random(seed) % (next_random(seed) % 4 == 0 ? 9000 : 300);
      translate_update(t, message_chunk(reply.substr(at, size)));
      if (next_random(seed) % 50 == 0) translate_update(t, thought_chunk("a thought /jobs/j7 "));
      at += size;
    }
    flush_pending_text(t);
    EXPECT_EQ(final_agent_text(t), plain_summary(roots, home, reply));
    if (HasFailure()) break;
  }
}

TEST(Summary, ALongReplyIsKeptOnlyAsFarAsTheSummaryNeeds) {
  const std::string chunk_text = std::string(150, 'r') + " /w/j1/out.step ";
  std::string whole;
  for (int i = 0; i < 3000; ++i) whole += chunk_text;
  // In many small chunks, or in one.
  for (size_t chunk : {chunk_text.size(), whole.size()}) {
    SCOPED_TRACE(chunk);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    for (size_t at = 0; at < whole.size(); at += chunk) translate_update(t, message_chunk(whole.substr(at, chunk)));
    EXPECT_LT(t.transcript.text.size(), 4 * kSummaryLimit);
    EXPECT_EQ(final_agent_text(t), plain_summary({"/w/j1"}, std::nullopt, whole));
  }
}

namespace {

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kCjk = "\xE9\x9B\xB6\xE4\xBB\xB6";  // two characters, no ASCII byte

}  // namespace

// Without a single ASCII byte the kept text must still settle where the
// decoder's units are fixed: at a byte that starts a unit, or past a run of
// continuation bytes. Roots and home without ASCII are hidden across chunks.
TEST(Summary, AReplyWithoutAsciiIsKeptOnlyAsFarAsTheSummaryNeeds) {
  const std::vector<std::string> roots = {"\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8C\xBA"};
  const std::string home = "\xE5\xAE\xB6\xE7\x9B\xAE";
  const std::vector<std::string> pieces = {
      kCjk, roots[0], roots[0].substr(0, 4), home, "\xE3\x80\x80", "\xC2\xA0", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "\xE2\x82", "\x80", "\x80\x80\x80\x80\x80", "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF",
  };
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"characters of three bytes", repeated(kCjk, 200000)},
      {"blanks first", repeated("\xE3\x80\x80", 70000) + repeated(kCjk, 100000)},
      {"lone continuation bytes only", std::string(600000, '\x80')},
      {"a lead, then continuation bytes", "\xF0" + std::string(600000, '\xBF')},
      {"paths to hide", repeated(roots[0] + kCjk + home, 60000)},
  };
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int round = 0; round < 20; ++round) {
    std::string reply;
    while (reply.size() < 400000) reply += pieces[next_random(seed) % pieces.size()];
    all.push_back({"random pieces", std::move(reply)});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, roots);
    set_home_to_hide(t, home);
    // Cut anywhere, also inside a character.
    for (size_t at = 0; at < c.reply.size();) {
      const size_t size = 1 + next_random(seed) % (next_random(seed) % 4 == 0 ? 70000 : 900);
      translate_update(t, message_chunk(c.reply.substr(at, size)));
      at += size;
    }
    EXPECT_LT(t.transcript.text.size(), 16 * kSummaryLimit);
    EXPECT_EQ(final_agent_text(t), plain_summary(roots, home, c.reply));
    if (HasFailure()) break;
  }
}

// A built-in agent's turn is kept as the summary needs it; its event shows
// what the summary shows, so a reply within the limit is shown whole, and
// hiding paths comes before the cut.
TEST(ProgressMode, ALongTurnIsShownAsTheSummaryShowsIt) {
  const std::string y(kSummaryLimit, 'y');
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"exactly the limit", repeated(kCjk, kSummaryLimit / 2), repeated(kCjk, kSummaryLimit / 2)},
      {"one character more", repeated(kCjk, kSummaryLimit / 2) + "x",
       repeated(kCjk, kSummaryLimit / 2) + "\xE2\x80\xA6"},
      {"hidden paths make it fit", " " + repeated("/w/j1/", 20000) + y + "\n", y},
      {"a long reply without ASCII", repeated(kCjk, 1000000), repeated(kCjk, kSummaryLimit / 2) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(true, {"/w/j1"});
    translate_update(t, message_chunk(std::string(3 * kSummaryLimit, 'p')));
    translate_update(t, tool_call("x", "read"));
    for (size_t at = 0; at < c.reply.size(); at += 4099) translate_update(t, message_chunk(c.reply.substr(at, 4099)));
    EXPECT_LT(t.turn_text.text.size(), 16 * kSummaryLimit);
    flush_turn_message(t);
    const auto events = take_events(t);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "agent_message");
    EXPECT_EQ(events[1].message, c.shown);
    EXPECT_EQ(final_agent_text(t), c.shown);
    EXPECT_EQ(final_agent_text(t), plain_summary({"/w/j1"}, std::nullopt, c.reply));
  }
}

// A result without a title of its own repeats its call's, cut like the
// result's other texts; the call itself shows its title whole.
TEST(FullMode, AResultRepeatsAtMostALimitOfItsCallsTitle) {
  const std::string e = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string title;
    std::string repeated_title;
  } cases[] = {
      {"the limit in characters, twice as many bytes", repeated(e, kToolTextLimit), repeated(e, kToolTextLimit)},
      {"one character more", repeated(e, kToolTextLimit) + "x", repeated(e, kToolTextLimit) + "\xE2\x80\xA6"},
      // Cut as remembered, then hidden, as outputs are.
      {"a huge title", repeated("/w/j1/run ", 1 << 19), repeated("run ", kToolTextLimit / 10) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    translate_update(t, notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", c.title}}});
    translate_update(t, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})"));
    const auto events = take_events(t);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, plain_hidden({"/w/j1"}, std::nullopt, c.title));
    EXPECT_EQ(events[1].message, c.repeated_title);
  }
}

// The titles are kept in a table of their own making; it must answer like a
// plain map through growth, replacement, empty and very long texts, and copies.
TEST(ToolTitleTable, AnswersLikeAPlainMap) {
  ToolTitles table;
  std::map<std::string, std::string> plain;
  std::uint64_t seed = 0xD1B54A32D192ED03ULL;
  auto text = [&seed](size_t max) {
    const size_t n = next_random(seed) % max;
    std::string s(n, 'a');
    for (auto& c : s) c = static_cast<char>('a' + next_random(seed) % 26);
    return s;
  };
  for (int i = 0; i < 30000; ++i) {
    // A small id space, so titles are replaced often, also by equal ones.
    std::string id = i % 3 == 0 ? std::to_string(next_random(seed) % 500) : "call_" + std::to_string(i);
    if (i % 1000 == 7) id.clear();
    std::string title = next_random(seed) % 4 == 0 && plain.count(id) ? plain[id] : text(40);
    // Longer than a block of the table's storage, now and then.
    if (next_random(seed) % 500 == 0) title = text(70000) + text(70000);
    table.set(id, title);
    plain[id] = title;
  }
  ASSERT_EQ(table.size(), plain.size());
  const ToolTitles copy = table;
  for (const auto& [id, title] : plain) {
    ASSERT_EQ(table.find(id), std::optional<std::string_view>(title)) << id;
    ASSERT_EQ(copy.find(id), std::optional<std::string_view>(title)) << id;
  }
  for (const char* unseen : {"call_x", "call_30000", "-1"}) EXPECT_EQ(table.find(unseen), std::nullopt);
  EXPECT_EQ(ToolTitles().find(""), std::nullopt);
}

// A text chunk gives the same events and the same summary as the update it
// stands for, in both modes, whatever surrounds it.
TEST(TextChunks, TranslateLikeTheUpdatesTheyStandFor) {
  const std::vector<std::string> pieces = {
      "word ", " ", "\n", "/w/j1/outputs/a.step", "/home/ops/x", "\xC3\xA9", "\xE3\x80\x80", "\xFF", "\xE2\x82",
      std::string(3000, 'k'), std::string(7999, 'z') + "\xC3\xA9", "",
  };
  std::mt19937 rng(7);
  for (const bool progress : {false, true}) {
    SCOPED_TRACE(progress ? "progress mode" : "full mode");
    EventTranslator as_updates = new_event_translator(progress, {"/w/j1"});
    EventTranslator as_chunks = new_event_translator(progress, {"/w/j1"});
    set_home_to_hide(as_updates, std::string("/home/ops"));
    set_home_to_hide(as_chunks, std::string("/home/ops"));
    for (int i = 0; i < 400; ++i) {
      const unsigned pick = rng() % 10;
      if (pick < 8) {
        notice::TextChunk c{pick >= 6, pieces[rng() % pieces.size()]};
        translate_update(as_updates, notice::SessionUpdate{c.update()});
        translate_update(as_chunks, std::move(c));
      } else {
        AgentNotice other = pick == 8 ? tool_call("Read /w/j1/in.dxf", "read")
                                      : update(R"({"sessionUpdate":"plan","entries":[{"content":"Draw","status":"pending"}]})");
        translate_update(as_updates, other);
        translate_update(as_chunks, std::move(other));
      }
      if (rng() % 50 == 0) {
        flush_turn_message(as_updates);
        flush_turn_message(as_chunks);
      }
    }
    flush_pending_text(as_updates);
    flush_pending_text(as_chunks);
    const auto a = take_events(as_updates);
    const auto b = take_events(as_chunks);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_GT(a.size(), 10u);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind);
      EXPECT_EQ(a[i].message, b[i].message);
      EXPECT_EQ(a[i].data, b[i].data);
    }
    EXPECT_EQ(final_agent_text(as_updates), final_agent_text(as_chunks));
  }
}

// Agents send a call before its details and then only what changed; each
// call shows as its agent finally described it, in two events at most.
TEST(FullMode, ToolCallsTakeWhatTheirUpdatesBring) {
  struct Case {
    const char* name;
    std::vector<const char*> updates;
    Lines expected;
    const char* call_data;    // the tool_call event's data
    const char* result_data;  // the tool_result event's data, if any
  } cases[] = {
      {"details in updates without a status, the diff before the end",
       {R"({"sessionUpdate":"tool_call","toolCallId":"w","title":"Preparing file…","kind":"edit","status":"pending","rawInput":{},"locations":[],"content":[]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"w","title":"Write /w/j1/outputs/r.txt","rawInput":{"file_path":"/w/j1/outputs/r.txt"},"locations":[{"path":"/w/j1/outputs/r.txt"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"w","rawInput":{"file_path":"/w/j1/outputs/r.txt","content":"hi"},"content":[{"type":"diff","path":"/w/j1/outputs/r.txt","oldText":null,"newText":"hi"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"w","_meta":{"claudeCode":{}}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"w","status":"completed","rawOutput":"File created"})"},
       {"tool_call: Write outputs/r.txt", "tool_result: Write outputs/r.txt"},
       R"({"input":{"content":"hi","file_path":"outputs/r.txt"},"locations":[{"path":"outputs/r.txt"}],"status":"pending","tool_call_id":"w","tool_kind":"edit"})",
       R"({"output":"diff: outputs/r.txt","status":"completed","tool_call_id":"w"})"},
      {"input as the call starts, a path below / as the result's title",
       {R"({"sessionUpdate":"tool_call","toolCallId":"o","title":"write","kind":"edit","status":"pending","rawInput":{},"locations":[]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"o","status":"in_progress","title":"write","rawInput":{"filePath":"/w/j1/outputs/r.txt"},"locations":[{"path":"/w/j1/outputs/r.txt"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"o","status":"in_progress","title":"later"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"o","status":"completed","title":"w/j1/outputs/r.txt","content":[{"type":"content","content":{"type":"text","text":"Wrote it."}}]})"},
       {"tool_call: write", "tool_result: outputs/r.txt"},
       R"({"input":{"filePath":"outputs/r.txt"},"locations":[{"path":"outputs/r.txt"}],"status":"in_progress","tool_call_id":"o","tool_kind":"edit"})",
       R"({"output":"Wrote it.","status":"completed","tool_call_id":"o"})"},
      {"a call that starts at once, its diff only in the call",
       {R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Editing files","kind":"edit","status":"in_progress","content":[{"type":"diff","path":"/w/j1/a.txt"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"p","title":"Edited a.txt"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"p","status":"completed"})"},
       {"tool_call: Editing files", "tool_result: Edited a.txt"},
       R"({"status":"in_progress","tool_call_id":"p","tool_kind":"edit"})",
       R"({"output":"diff: a.txt","status":"completed","tool_call_id":"p"})"},
      {"an end's own content replaces the earlier, even an empty one",
       {R"({"sessionUpdate":"tool_call","toolCallId":"e","title":"Run","content":[{"type":"content","content":{"type":"text","text":"partial"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"e","status":"failed","content":[],"rawOutput":"exit 2"})"},
       {"tool_call: Run", "tool_result: Run"}, R"({"tool_call_id":"e"})",
       R"({"output":"exit 2","status":"failed","tool_call_id":"e"})"},
      {"a call that never ends shows when the run's events are flushed",
       {R"({"sessionUpdate":"tool_call","toolCallId":"n","title":"Preparing"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"n","title":"Read /w/j1/a"})"},
       {"tool_call: Read a"}, R"({"tool_call_id":"n"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    for (const char* u : c.updates) translate_update(t, update(u));
    flush_held(t);
    auto events = take_events(t);
    EXPECT_EQ(lines(events), c.expected);
    ASSERT_EQ(events.size(), c.expected.size());
    EXPECT_EQ(events[0].data, parse(c.call_data));
    if (c.result_data) EXPECT_EQ(events[1].data, parse(c.result_data));
  }
}

TEST(FullMode, AHeldCallGoesOutBeforeAnyOtherEventInOrder) {
  const auto call = [](const std::string& id, const std::string& title) {
    return update(R"({"sessionUpdate":"tool_call","toolCallId":")" + id + R"(","title":")" + title + R"("})");
  };
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    int ticks;
    Lines expected;
  } cases[] = {
      {"waiting for details", {call("a", "A"), call("b", "B")}, 0, {}},
      {"reply text", {call("a", "A"), call("b", "B"), message_chunk("x")}, 0, {"tool_call: A", "tool_call: B"}},
      {"a permission", {call("a", "A"), notice::Permission{"A", "allow_once"}}, 0,
       {"tool_call: A", "log: Permission allow_once: A"}},
      {"a plan", {call("a", "A"), update(R"({"sessionUpdate":"plan","entries":[]})")}, 0, {"tool_call: A", "plan: "}},
      {"a later call that starts releases the ones before it",
       {call("a", "A"), call("b", "B"), call("c", "C"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress"})")},
       0, {"tool_call: A", "tool_call: B"}},
      {"ticks: two are not enough", {call("a", "A")}, kHeldCallTicks - 1, {}},
      {"ticks: then it goes as it stands", {call("a", "A")}, kHeldCallTicks, {"tool_call: A"}},
      {"a title over the limit is not held", {call("a", std::string(kToolTextLimit + 1, 'l'))}, 0,
       {"tool_call: " + std::string(kToolTextLimit + 1, 'l')}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    for (int i = 0; i < c.ticks; ++i) flush_on_tick(t);
    EXPECT_EQ(lines(take_events(t)), c.expected);
  }

  // However many calls wait, only the most recent few are held.
  EventTranslator t = new_event_translator(false, {});
  for (size_t i = 0; i <= kHeldCallLimit; ++i) translate_update(t, call(std::to_string(i), "T" + std::to_string(i)));
  EXPECT_EQ(lines(take_events(t)), Lines{"tool_call: T0"});
  EXPECT_EQ(t.held_calls.size(), kHeldCallLimit);
}

TEST(Summary, RepliesThatACallOrAnotherMessageSeparatesKeepALineBetween) {
  const auto with_id = [](const std::string& text, const std::string& id) {
    return notice::SessionUpdate{Json{{"sessionUpdate", "agent_message_chunk"}, {"messageId", id},
                                      {"content", Json{{"type", "text"}, {"text", text}}}}};
  };
  struct Case {
    const char* name;
    bool progress;
    std::vector<AgentNotice> notices;
    std::string summary;
  } cases[] = {
      {"a tool call between", false, {message_chunk("Planning."), tool_call("Read"), message_chunk("Done.")},
       "Planning.\nDone."},
      {"another message", false, {with_id("One.", "m1"), with_id(" Still one.", "m1"), with_id("Two.", "m2")},
       "One. Still one.\nTwo."},
      {"thoughts do not separate", false, {message_chunk("Hel"), thought_chunk("hmm"), message_chunk("lo")}, "Hello"},
      {"no text before the call", false, {tool_call("Read"), message_chunk("Done.")}, "Done."},
      {"a turn of several messages", true, {with_id("Looked.", "m1"), with_id("Made it.", "m2")}, "Looked.\nMade it."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(c.progress, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    flush_turn_message(t);
    EXPECT_EQ(final_agent_text(t), c.summary);
  }
}
