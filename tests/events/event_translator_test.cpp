/*
 * Feeds agent notices into an event translator and compares the queued events with the exact
 * lines, data and summary text expected. A test builds a translator in progress or full mode with
 * the path roots to hide, passes notices to translate_update, and collects the queue with
 * take_events, which also empties it. Text, calls and permissions may wait inside the translator,
 * so whether a test runs ticks, a flush or close_open_calls before collecting decides what it can
 * see. Tests that flush first check content and order; tests that do not flush check what the
 * notices release by themselves.
 */
#include "events/event_translator.hpp"

#include <random>

#include <gtest/gtest.h>

#include "translator_cases.hpp"

using namespace korvane;
using namespace korvane::translator_cases;

// A step line appears only when it differs from the last one shown: read, search, read gives one
// "Reading files", while read, edit, read gives three lines. A plan between two equal steps makes
// the second show again. A title of the form mcp__server__tool names the server, but "mcp__solo"
// has no second separator, so its kind "read" picks the text. The kind "fetch" falls back to plain
// "Working", and "delete" counts as writing.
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
        notice::Permission{"Write", "allow_once", {}}, notice::Extension{"_x", nullptr}},
       {}},
  };
  // The loop takes the cases by non-const reference because their notices are moved into the
  // translator. A case is spent after its run, so a second pass over the same table would feed
  // moved-from notices.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True selects progress mode, and the list holds the roots whose paths are hidden, none here.
    // A new translator for each case keeps the last shown step of one case from suppressing the
    // first step of the next.
    EventTranslator t = new_event_translator(true, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    // Nothing is flushed before collecting, so this also checks that steps are queued as soon as
    // their call arrives.
    EXPECT_EQ(lines(take_events(t)), c.expected);
  }
}

// Besides its readable line, a step carries a code in its data. Only the server step has a "tool"
// member; the comparison is exact, so an extra empty or null "tool" on the read step would fail.
TEST(ProgressMode, StepDataNamesTheServer) {
  EventTranslator t = new_event_translator(true, {});
  translate_update(t, tool_call("mcp__FreeCAD__execute_code"));
  translate_update(t, tool_call("x", "read"));
  auto events = take_events(t);
  // This stops the test on a wrong count, because the lines below index into the events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, parse(R"({"code":"step_tool","tool":"FreeCAD"})"));
  EXPECT_EQ(events[1].data, parse(R"({"code":"step_read"})"));
}

// "Let me look." comes before a tool call and is dropped, showing neither as an event nor in the
// summary. The two chunks after the call are joined and trimmed as one text, so the blank chunk "
// \n" leaves no trace at the end of the message.
TEST(ProgressMode, OnlyTheReplyAfterTheLastToolCallIsTheTurnMessage) {
  EventTranslator t = new_event_translator(true, {"/w/j1"});
  translate_update(t, message_chunk("Let me look."));
  translate_update(t, tool_call("x", "read"));
  translate_update(t, message_chunk("  Done: /w/j1/outputs/a.step"));
  translate_update(t, message_chunk(" \n"));
  EXPECT_EQ(final_agent_text(t), std::nullopt);  // no turn has ended yet

  // Ending the turn is what turns the collected reply into an agent_message and makes it available
  // to final_agent_text, which gave nothing just before.
  flush_turn_message(t);
  EXPECT_EQ(lines(take_events(t)), (Lines{"progress: Reading files", "agent_message: Done: outputs/a.step"}));
  EXPECT_EQ(final_agent_text(t), "Done: outputs/a.step");
  // The mode stores the reply trimmed but with its full path, while final_agent_text returns
  // "outputs/a.step" for the same text. Code that reads last_agent_message directly therefore has
  // to hide paths itself.
  EXPECT_EQ(std::get<ProgressMode>(t.mode).last_agent_message, "Done: /w/j1/outputs/a.step");

  // The turn's text was taken: ending it again adds nothing, and the same
  // step shows again after a reply.
  flush_turn_message(t);
  translate_update(t, tool_call("y", "read"));
  EXPECT_EQ(lines(take_events(t)), (Lines{"progress: Reading files"}));
}

// Text waits until 8000 characters have gathered: seven chunks of 1000 give nothing, and the
// eighth releases all 8000 as one event. A single chunk of 9000 goes out whole, so reaching the
// limit triggers an event but does not cut the text to that size. Events are trimmed, and text
// that is only whitespace gives none. In the row of ignored updates the pending "x" must stay
// unseen, which shows that none of them caused a flush.
TEST(FullMode, StreamedTextIsCutAtStreamChangesLimitsAndOtherEvents) {
  const std::string k1(1000, 'k');
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    // When false, the row sees only what the notices released by themselves. After "Hel", "lo" and
    // a thought, the thought "hmm" is still pending and absent from the expected lines; the next
    // row sets this to true and gets it.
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
       {thought_chunk("t"), notice::Permission{"Write a.py", "allow_always", {}}}, false,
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

// Streamed text is parted at the limit and at ticks as the owner reads it:
// paths hidden first, so a part never ends in a piece of a host path, which
// waits for the next part instead.
TEST(FullMode, StreamedTextIsPartedAfterItsPathsAreHidden) {
  // The root contains "x8kq2", which appears nowhere else in the reply, so finding it in an event
  // means a piece of the host path got through.
  const std::string root = "/tmp/korvane-x8kq2/jobs/job-1";
  const std::string path = root + "/outputs/part.step";
  // The path is 47 characters long and starts at position at + 1. The sweep moves its start from
  // 7981, where it lies across position 8000, to 8046, where it begins well after it, so the limit
  // meets the path at many different places.
  for (size_t at = 7980; at <= 8000 + path.size(); at += 5) {
    SCOPED_TRACE(at);
    // Spaces set the path apart from the letters around it, and the 9000 letters after it make
    // sure that the text runs well past the limit, so more follows the part in which the path
    // might have been cut.
    const std::string reply = std::string(at, 'a') + " " + path + " " + std::string(9000, 'b');
    for (const bool tick : {false, true}) {
      EventTranslator t = new_event_translator(false, {root});
      // The chunks end at multiples of 1000, so for starts below 8000 the path itself arrives in
      // two pieces. With at = 7980, the chunk that ends at 8000 brings its first 19 characters and
      // the next chunk brings the rest.
      for (size_t i = 0; i < reply.size(); i += 1000) {
        translate_update(t, message_chunk(reply.substr(i, 1000)));
        // A tick after every chunk asks for parts far more often than the limit does, which tries
        // the rule that half a path has to wait.
        if (tick) flush_on_tick(t);
      }
      // The end of the reply is still waiting for more text, so without this flush the joined
      // parts would fall short of the expected text.
      flush_held(t);
      std::string joined;
      for (const auto& e : take_events(t)) {
        // On failure only the first 40 characters are printed, since a part can be thousands of
        // characters long.
        EXPECT_EQ(e.message->find("x8kq2"), std::string::npos) << e.message->substr(0, 40);
        // A part may exceed the limit by up to one chunk, because the limit is noticed only once a
        // whole chunk of up to 1000 characters has been added.
        EXPECT_LE(count_chars(*e.message), kStreamTextLimit + 1000);
        joined += *e.message;
      }
      // The reference hides paths in the whole reply at once. The parts joined together have to
      // match it, so nothing may be lost, doubled or reordered by the parting.
      std::string expected = plain_hidden({root}, std::nullopt, reply);
      // Events are trimmed, so a space that falls at the edge of a part disappears. Where that
      // happens depends on the cut, so spaces are removed from both sides before comparing.
      std::erase(expected, ' ');
      std::erase(joined, ' ');
      EXPECT_EQ(joined, expected);
    }
  }
}

// What the engine said of a failed turn is cut once its paths are hidden,
// wherever a path lies against the cut.
TEST(FailedTurnText, IsHiddenThenCut) {
  const std::string root = "/tmp/korvane-x8kq2/jobs/job-1";
  // The home lies beside the job root under the same parent directory, not inside it, so hiding
  // the root alone would not cover it. That is why it is also registered through set_home_to_hide.
  const std::string home = "/tmp/korvane-x8kq2/home";
  // This update reports a system error as the thread status, and it is what marks the turn as
  // failed in the notes below.
  const Json failed = {{"sessionUpdate", "session_info_update"},
                       {"_meta", {{"codex", {{"threadStatus", {{"type", "systemError"}}}}}}}};
  for (const std::string& path : {root + "/outputs/part.step", home + "/.codex/auth.json"}) {
    // The path moves from ending exactly at the cut to starting about where the cut falls or just
    // after it. The first position is an unsigned subtraction, so kFailedTurnTextLimit has to stay
    // larger than the longest path or the start would wrap to a huge number.
    for (size_t at = kFailedTurnTextLimit - path.size(); at <= kFailedTurnTextLimit + 1; at += 4) {
      SCOPED_TRACE(path + " at " + std::to_string(at));
      // The letters after the path are as many as the limit, so the text stays too long even after
      // hiding shortens the path, and the cut is really exercised.
      const std::string said = std::string(at, 'a') + path + std::string(kFailedTurnTextLimit, 'b');
      EventTranslator t = new_event_translator(false, {root});
      set_home_to_hide(t, home);
      TurnNotes turn("s1");
      turn.note(notice::SessionUpdate{failed, "s1"});
      turn.note(notice::TextChunk{false, said});
      // The order of the two steps matters. Cutting first could leave only the head of a path,
      // which no longer holds the whole root or home and so would not be recognised for hiding.
      EXPECT_EQ(failed_turn_text(t, turn), truncate_chars(plain_hidden({root}, home, said), kFailedTurnTextLimit));
    }
  }
}

// A permission held for a call not sent yet keeps its place: what the agent
// sent before it comes first and text around it stays apart; once its call
// has come, it waits with the call for the call's details.
TEST(FullMode, APermissionHeldForItsCallKeepsItsPlace) {
  // The permission names call "c1", which has not been announced at this point. That id lets the
  // translator place the permission after the call's event, although the permission was asked
  // first.
  const AgentNotice asked = notice::Permission{"Terminal", "allow_once", "c1"};
  const auto placeholder = [] {
    return update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Terminal","kind":"execute","status":"pending"})");
  };
  const auto details = [] {
    return update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"make","rawInput":{"command":"make"}})");
  };
  const std::string permission = "log: Permission allow_once: Terminal";
  // The number in a row is how many ticks run after its notices. In the rows where the call
  // arrives, the call comes first and the permission second, whether the call leaves because it
  // starts, because its ticks run out, or by the final flush.
  TickedCase cases[] = {
      {"text around it", {message_chunk("after one"), asked, message_chunk("after two")}, 0,
       {"agent_message: after one", permission, "agent_message: after two"}},
      {"a plan after it",
       {message_chunk("after one"), asked, update(R"({"sessionUpdate":"plan","entries":[]})")}, 0,
       {"agent_message: after one", permission, "plan: "}},
      {"a thought after it", {message_chunk("after one"), asked, thought_chunk("hmm")}, 0,
       {"agent_message: after one", permission, "agent_thought: hmm"}},
      {"the end of the turn after it", {message_chunk("after one"), asked}, 0,
       {"agent_message: after one", permission}},
      {"its call as a placeholder, then its details", {asked, placeholder(), details()}, kHeldCallTicks,
       {"tool_call: make", permission}},
      {"its call as a placeholder that starts", {asked, placeholder(), details(),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})")}, 0,
       {"tool_call: make", permission}},
      {"its call as a placeholder that gets no details", {asked, placeholder()}, kHeldCallTicks,
       {"tool_call: Terminal", permission}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {});
    for (auto& n : c.notices) translate_update(t, std::move(n));
    for (int i = 0; i < c.ticks; ++i) flush_on_tick(t);
    // Whatever still waits after the ticks goes out here, so this test fixes the order of events
    // and not the moment they leave. The release times are checked by the held-call test further
    // down, which does not flush.
    flush_held(t);
    const auto events = take_events(t);
    EXPECT_EQ(lines(events), c.expected);
    for (const auto& e : events) {
      // Where details arrived, the title changed from "Terminal" to "make", so the title tells
      // which rows must also carry the input. The placeholder had no rawInput, so the command can
      // come only from the update.
      if (e.kind == "tool_call" && e.message == "make") {
        EXPECT_EQ(e.data["input"], parse(R"({"command":"make"})"));
      }
    }
  }
}

// In full mode the summary is all message text of the run joined together, not just the last
// reply. " Made " and the path chunk are joined across the thought between them, the thought is
// left out, the ends are trimmed and the root is hidden.
TEST(FullMode, TranscriptKeepsEveryMessageChunkForTheSummary) {
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  translate_update(t, message_chunk(" Made "));
  translate_update(t, thought_chunk("thinking"));
  translate_update(t, message_chunk("/w/j1/outputs/a.step "));
  flush_turn_message(t);  // does nothing in full mode
  EXPECT_EQ(final_agent_text(t), "Made outputs/a.step");
}

TEST(FullMode, ToolCallInputs) {
  // The text around the letters takes 8 characters, 6 before and 2 after, so 3992 letters give
  // exactly 4000. One letter more gives 4001, which is the smallest object that has to be cut.
  std::string exact_object = R"({"k":")" + std::string(3992, 'x') + R"("})";
  ASSERT_EQ(exact_object.size(), 4000u);
  // An input within 4000 characters keeps its JSON kind. Beyond that, an object or array is
  // written out as text, cut to 4000 characters and ended with a mark, so the member becomes a
  // string. For the array, the opening bracket and quote use 2 of the 4000, which leaves 3998
  // letters. A plain string is measured without quotes.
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
    // A call without a usable status waits for later details, so it has to be flushed before its
    // event can be collected.
    flush_held(t);
    auto events = take_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "tool_call");
    EXPECT_EQ(events[0].message, "Run");
    // Presence is checked before the value is read, because indexing a missing member of a
    // non-const JSON object creates it as null. Null and absent inputs would then look the same.
    EXPECT_EQ(events[0].data.contains("input"), !c.absent);
    if (!c.absent) {
      EXPECT_EQ(events[0].data["input"], c.expected);
    }
    // A null status is not copied.
    EXPECT_FALSE(events[0].data.contains("status"));
    EXPECT_EQ(events[0].data["tool_kind"], "execute");
  }
}

// A result takes its own title if it has one, even an empty one, and otherwise the title
// remembered for its call id; an unknown id gives an empty title. Output comes from the content,
// with diffs and texts on lines of their own and the terminal item adding nothing. With empty or
// no content the raw output is used: a string as it is, an object as JSON text, and null gives no
// "output" member.
TEST(FullMode, ToolResultsTakeTheirTitleAndOutput) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    translate_update(t, update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit /w/j1/src/a.py",
                                   "locations":[{"path":"/w/j1/src/a.py"}]})"));
    // The call is sent out and collected first, so that the single event checked later is the
    // result. Otherwise the held call would leave together with its result, or stay unseen in the
    // row with another id.
    flush_held(t);
    auto call = take_events(t);
    ASSERT_EQ(call.size(), 1u);
    // Only members the call really had are present: it gave no status, kind or input, so none of
    // them appears, not even as null.
    EXPECT_EQ(call[0].data, parse(R"({"locations":[{"path":"src/a.py"}],"tool_call_id":"t1"})"));
    translate_update(t, update(c.update));
    auto events = take_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "tool_result");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].data, parse(c.data));
  }
}

// An entry with no status gets the same mark as a pending one, and content that is missing or not
// a text leaves the mark followed by a space and nothing else. Entries that are not a list still
// give an event, with an empty message.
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
    // The data repeats the entries as they were sent, malformed ones included; only the message is
    // a cleaned-up reading of them.
    EXPECT_EQ(events[0].data, Json({{"entries", parse(c.entries)}}));
  }
  // A plan with no entries member at all still reports an empty list, so a reader of the event can
  // count on "entries" being there.
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, update(R"({"sessionUpdate":"plan"})"));
  EXPECT_EQ(take_events(t)[0].data, parse(R"({"entries":[]})"));
}

// The text "working" is only pending when the milestone comes. Pushing the milestone straight into
// the queue would place it before words the agent had already said.
TEST(Milestones, FlushAndPushPutsStreamedTextFirst) {
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, message_chunk("working"));
  flush_and_push(t, job_event("log", "milestone"));
  EXPECT_EQ(lines(take_events(t)), (Lines{"agent_message: working", "log: milestone"}));
}


// A result without a title of its own repeats its call's, cut like the
// result's other texts; the call itself shows its title whole.
TEST(FullMode, AResultRepeatsAtMostALimitOfItsCallsTitle) {
  const std::string e = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string title;
    // In the last row every 10-character "/w/j1/run " becomes the 4-character "run ", so
    // kToolTextLimit / 4 repeats fill the limit exactly. That expectation holds only while
    // kToolTextLimit is divisible by 4.
    std::string repeated_title;
  } cases[] = {
      {"the limit in characters, twice as many bytes", repeated(e, kToolTextLimit), repeated(e, kToolTextLimit)},
      {"one character more", repeated(e, kToolTextLimit) + "x", repeated(e, kToolTextLimit) + "\xE2\x80\xA6"},
      // Hidden, then cut, as outputs are.
      {"a huge title", repeated("/w/j1/run ", 1 << 19), repeated("run ", kToolTextLimit / 4) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    translate_update(t, notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", c.title}}});
    // No flush is needed between the two updates: the end of the call releases it if it is still
    // held, and the result follows it.
    translate_update(t, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})"));
    const auto events = take_events(t);
    ASSERT_EQ(events.size(), 2u);
    // The call's title is hidden but not cut, so in the last row this event carries all 2^19
    // repeats while the result stops at the limit.
    EXPECT_EQ(events[0].message, plain_hidden({"/w/j1"}, std::nullopt, c.title));
    EXPECT_EQ(events[1].message, c.repeated_title);
  }
}

// A text chunk gives the same events and the same summary as the update it
// stands for, in both modes, whatever surrounds it.
TEST(TextChunks, TranslateLikeTheUpdatesTheyStandFor) {
  // The pieces are chosen for the places where text handling branches: blanks, an empty text,
  // paths under the root and the home, multi-byte characters, an invalid byte and an unfinished
  // sequence. The longest one has 7999 letters and a two-byte character, which makes 8000
  // characters but 8001 bytes, so a count of bytes and a count of characters reach the limit at
  // different points.
  const std::vector<std::string> pieces = {
      "word ", " ", "\n", "/w/j1/outputs/a.step", "/home/ops/x", "\xC3\xA9", "\xE3\x80\x80", "\xFF", "\xE2\x82",
      std::string(3000, 'k'), std::string(7999, 'z') + "\xC3\xA9", "",
  };
  // The seed is fixed and the standard defines this generator's output, so a failure repeats on
  // every run. Adding or removing a draw shifts all the later ones and so tests a different
  // sequence.
  std::mt19937 rng(7);
  for (const bool progress : {false, true}) {
    SCOPED_TRACE(progress ? "progress mode" : "full mode");
    EventTranslator as_updates = new_event_translator(progress, {"/w/j1"});
    EventTranslator as_chunks = new_event_translator(progress, {"/w/j1"});
    set_home_to_hide(as_updates, std::string("/home/ops"));
    set_home_to_hide(as_chunks, std::string("/home/ops"));
    for (int i = 0; i < 400; ++i) {
      // Of the ten values, 0 to 7 send a text chunk, with its flag set for 6 and 7, 8 sends a tool
      // call and 9 sends a plan. The last two interrupt the text and cause flushes in the middle
      // of it.
      const unsigned pick = rng() % 10;
      if (pick < 8) {
        notice::TextChunk c{pick >= 6, pieces[rng() % pieces.size()]};
        // The update has to be made from the chunk before the next line moves the chunk away.
        translate_update(as_updates, notice::SessionUpdate{c.update()});
        translate_update(as_chunks, std::move(c));
      } else {
        AgentNotice other = pick == 8 ? tool_call("Read /w/j1/in.dxf", "read")
                                      : update(R"({"sessionUpdate":"plan","entries":[{"content":"Draw","status":"pending"}]})");
        // The first translator gets a copy and the second the original, so these two lines cannot
        // be swapped without moving the std::move as well.
        translate_update(as_updates, other);
        translate_update(as_chunks, std::move(other));
      }
      // About one round in fifty ends the turn, for both translators at the same point. This
      // matters in progress mode, where a reply becomes an event only when its turn ends; in full
      // mode the call does nothing.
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
    // Two empty lists would also be equal, so this makes sure the run produced enough events for
    // the comparison to mean something.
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
  // Updates are merged into the call member by member: what an update brings replaces the earlier
  // value, and what it leaves out stays. Once the call has gone out its event is fixed, so "Edited
  // a.txt" shows only in the result. An end without content uses the content gathered before, and
  // its diff is preferred to the raw "File created"; an end with an empty list clears that
  // content, so the raw "exit 2" is used.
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
    // This matters for the last row, whose call neither starts nor ends. In the other rows a
    // status has already released the call.
    flush_held(t);
    auto events = take_events(t);
    EXPECT_EQ(lines(events), c.expected);
    // The data checks index the first event, and the second where a result is expected, so the
    // count has to be right before going on.
    ASSERT_EQ(events.size(), c.expected.size());
    EXPECT_EQ(events[0].data, parse(c.call_data));
    if (c.result_data) {
      EXPECT_EQ(events[1].data, parse(c.result_data));
    }
  }
}

TEST(FullMode, AHeldCallGoesOutBeforeAnyOtherEventInOrder) {
  // These calls have no status, so the translator treats them as not started and holds them until
  // something else releases them.
  const auto call = [](const std::string& id, const std::string& title) {
    return update(R"({"sessionUpdate":"tool_call","toolCallId":")" + id + R"(","title":")" + title + R"("})");
  };
  // Text or a plan releases all held calls in the order they came. A start, an end or a permission
  // that names a held call releases that call alone, and the others go on waiting. A permission
  // that names no call acts like any other event and pushes out everything. A permission asked
  // before its call waits as calls do and leaves after it.
  TickedCase cases[] = {
      {"waiting for details", {call("a", "A"), call("b", "B")}, 0, {}},
      {"reply text", {call("a", "A"), call("b", "B"), message_chunk("x")}, 0, {"tool_call: A", "tool_call: B"}},
      {"a permission for no call held", {call("a", "A"), call("b", "B"), notice::Permission{"A", "allow_once", {}}}, 0,
       {"tool_call: A", "tool_call: B", "log: Permission allow_once: A"}},
      {"a permission for one call held beside others",
       {call("a", "A"), call("b", "B"), notice::Permission{"B", "allow_once", "b"}}, 0,
       {"tool_call: B", "log: Permission allow_once: B"}},
      {"a plan", {call("a", "A"), update(R"({"sessionUpdate":"plan","entries":[]})")}, 0, {"tool_call: A", "plan: "}},
      {"a permission asked before its call waits with it for its details",
       {notice::Permission{"A", "allow_once", "a"}, call("b", "B"), call("a", "A")}, 0, {}},
      {"a permission asked before its call follows it",
       {notice::Permission{"A", "allow_once", "a"}, call("b", "B"), call("a", "A")}, kHeldCallTicks,
       {"tool_call: B", "tool_call: A", "log: Permission allow_once: A"}},
      {"a permission asked before its call, which goes out with anything else",
       {notice::Permission{"A", "allow_once", "a"}, message_chunk("x")}, 0, {"log: Permission allow_once: A"}},
      {"a permission asked before its call: two ticks are not enough",
       {notice::Permission{"A", "allow_once", "a"}}, kHeldCallTicks - 1, {}},
      {"a permission asked before its call: then it goes alone",
       {notice::Permission{"A", "allow_once", "a"}}, kHeldCallTicks, {"log: Permission allow_once: A"}},
      {"a call that starts goes out alone",
       {call("a", "A"), call("b", "B"), call("c", "C"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress"})")},
       0, {"tool_call: B"}},
      {"a call that ends goes out alone, its result after it",
       {call("a", "A"), call("b", "B"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed"})")},
       0, {"tool_call: A", "tool_result: A"}},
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
    // Nothing is flushed here on purpose: a call that should still be waiting must be missing from
    // the collected lines, and a flush would hide an early or a late release.
    EXPECT_EQ(lines(take_events(t)), c.expected);
  }

  // However many calls wait, only the most recent few are held.
  EventTranslator t = new_event_translator(false, {});
  // The loop sends one call more than the limit. The extra one pushes out the oldest, "T0", as a
  // normal event, so a call over the limit is shown early and not lost, and exactly kHeldCallLimit
  // remain.
  for (size_t i = 0; i <= kHeldCallLimit; ++i) translate_update(t, call(std::to_string(i), "T" + std::to_string(i)));
  EXPECT_EQ(lines(take_events(t)), Lines{"tool_call: T0"});
  EXPECT_EQ(std::get<FullMode>(t.mode).held_calls.size(), kHeldCallLimit);
}


// Agents run calls side by side and send a call's details late: OpenCode
// announces the next call before the last one's result, and its input only
// once it starts.
TEST(FullMode, OverlappingCallsEachKeepTheirOwnDetailsAndOrder) {
  // Call "b" is announced while "a" is running but is still pending when "a" ends. The result of
  // "a" must not release it, so the call event of "b" comes after that result and carries the
  // input and location that arrived with its start.
  EventTranslator t = new_event_translator(false, {"/w/j1"});
  for (const char* u : {
           R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"read","kind":"read","status":"pending","rawInput":{}})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress","rawInput":{"filePath":"/w/j1/inputs/a.dxf"}})",
           R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"write","kind":"edit","status":"pending","rawInput":{}})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed","rawOutput":"ok"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress","rawInput":{"filePath":"/w/j1/outputs/r.txt"},"locations":[{"path":"/w/j1/outputs/r.txt"}]})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"completed"})",
       })
    translate_update(t, update(u));
  flush_held(t);
  auto events = take_events(t);
  ASSERT_EQ(lines(events), (Lines{"tool_call: read", "tool_result: read", "tool_call: write", "tool_result: write"}));
  EXPECT_EQ(events[2].data, parse(R"({"input":{"filePath":"outputs/r.txt"},"locations":[{"path":"outputs/r.txt"}],)"
                                  R"("status":"in_progress","tool_call_id":"b","tool_kind":"edit"})"));
}

// An agent may send a call again, as a tool_call, while it runs or after
// its result; it is still one call: one tool_call event, one result.
TEST(FullMode, ACallSentAgainIsStillOneCallWithOneResult) {
  const std::string call = R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"Run make","status":"in_progress"})";
  const std::string again_named = R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"Run make all","status":"in_progress"})";
  // Its raw output differs from the "ok" of the normal end, so the output of the result tells
  // which of two ends was used.
  const std::string again_done = R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"Run make","status":"completed","rawOutput":"again"})";
  const std::string done = R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed","rawOutput":"ok"})";
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    Lines expected;
    const char* output;  // the result's
  } cases[] = {
      {"sent again after its result", {call, done, again_done}, {"tool_call: Run make", "tool_result: Run make"}, "ok"},
      {"its end sent twice", {call, done, done}, {"tool_call: Run make", "tool_result: Run make"}, "ok"},
      {"sent again while it runs, as an update", {call, again_named, done},
       {"tool_call: Run make", "tool_result: Run make all"}, "ok"},
      {"sent already ended: its result at once", {again_done}, {"tool_call: Run make", "tool_result: Run make"},
       "again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {});
    for (const auto& u : c.updates) translate_update(t, update(u));
    // A call still counted as open would get an extra failed result here. The expected lines have
    // no such result, which shows that the call was closed by its own end and not opened again by
    // the repeat.
    close_open_calls(t, "Did not finish.");
    auto events = take_events(t);
    ASSERT_EQ(lines(events), c.expected);
    // When an end arrives twice the first one wins: after "ok", the later "again" changes nothing.
    EXPECT_EQ(events[1].data["output"], c.output);
    EXPECT_EQ(events[1].data["status"], "completed");
  }
}

TEST(FullMode, OnlyCallsThatWaitedThroughATickAreOverdue) {
  const auto call = [](const std::string& id) {
    return update(R"({"sessionUpdate":"tool_call","toolCallId":")" + id + R"(","title":")" + id + R"("})");
  };
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, call("a"));
  flush_on_tick(t);
  translate_update(t, call("b"));
  // Call "a" has seen one tick and "b" none, so only "a" leaves. One tick is enough here, whereas
  // flush_on_tick lets a call go only after kHeldCallTicks of them.
  release_overdue_calls(t);
  EXPECT_EQ(lines(take_events(t)), Lines{"tool_call: a"});
  // The second call was still held and not dropped, so a flush brings it out.
  flush_held(t);
  EXPECT_EQ(lines(take_events(t)), Lines{"tool_call: b"});
}

TEST(FullMode, CallsStillGoingAtTheEndGetAFailedResult) {
  EventTranslator t = new_event_translator(false, {});
  for (const char* u : {
           // held, waiting for its details
           R"({"sessionUpdate":"tool_call","toolCallId":"h","title":"Preparing"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"h","title":"Run make"})",
           // shown and running, with output so far: content that describes
           // it, and what it printed
           R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Run sleep","status":"in_progress"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"r","content":[{"type":"content","content":{"type":"text","text":"Wait"}}]})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"r","_meta":{"terminal_output_delta":{"data":"partial\n"}}})",
           // ended: no second result
           R"({"sessionUpdate":"tool_call","toolCallId":"e","title":"Read","status":"in_progress"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"e","status":"failed"})",
           // sent as already done
           R"({"sessionUpdate":"tool_call","toolCallId":"d","title":"Done","status":"completed"})",
       })
    translate_update(t, update(u));
  // The events so far are dropped, so what follows is only what closing adds. Call "h" is still
  // held at this point, while the other three have already been shown.
  take_events(t);
  close_open_calls(t, "Did not finish.");
  auto events = take_events(t);
  // The held call is shown first, under its updated title, so that its failed result has a call to
  // belong to. The running call needs only a result, and the two calls that had ended get nothing
  // more.
  ASSERT_EQ(lines(events), (Lines{"tool_call: Run make", "tool_result: Run make", "tool_result: Run sleep"}));
  EXPECT_EQ(events[1].data, parse(R"({"output":"Did not finish.","status":"failed","tool_call_id":"h"})"));
  // What it printed so far follows the reason.
  EXPECT_EQ(events[2].data, parse(R"({"output":"Did not finish.\npartial\n","status":"failed","tool_call_id":"r"})"));
  // Each call is closed once.
  close_open_calls(t, "Did not finish.");
  EXPECT_EQ(lines(take_events(t)), Lines{});

  // Only the most recent calls are followed: an agent that leaves many
  // open costs no more than that.
  EventTranslator many = new_event_translator(false, {});
  // With five calls over the limit, the oldest five, ids 0 to 4, are no longer followed and get no
  // result. The first call closed is therefore "5", and exactly kOpenCallLimit results appear.
  for (size_t i = 0; i < kOpenCallLimit + 5; ++i)
    translate_update(many, update(R"({"sessionUpdate":"tool_call","status":"in_progress","toolCallId":")" +
                                  std::to_string(i) + R"("})"));
  // These calls start at once, so their call events are already queued. They are removed here so
  // that the count below covers results only.
  take_events(many);
  close_open_calls(many, "x");
  auto closed = take_events(many);
  ASSERT_EQ(closed.size(), kOpenCallLimit);
  EXPECT_EQ(closed.front().data["tool_call_id"], "5");
}

TEST(FullMode, AResultShowsWhatItsCommandPrinted) {
  // The data is placed inside JSON text as it is, so callers have to pass it already escaped:
  // "\\n" in the source is a JSON escape here and becomes a real line break when parsed.
  const auto printed = [](const std::string& id, const std::string& data) {
    return R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
           R"(","_meta":{"terminal_output_delta":{"data":")" + data + R"(","terminal_id":")" + id + R"("}}})";
  };
  // The call's only content is a terminal reference, which gives no text of its own, so an output
  // in the result has to come from the printed pieces, the end's content or the raw output.
  const std::string call = R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"printf","kind":"execute",
    "status":"in_progress","content":[{"type":"terminal","terminalId":"x"}]})";
  const std::string exited = R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed",
    "_meta":{"terminal_exit":{"exit_code":0,"signal":null,"terminal_id":"x"}}})";
  const std::string exit_code = R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed",
    "rawOutput":{"exit_code":0}})";
  // Three sources compete for the output: content that yields a text comes first, then what the
  // command printed, then the raw output. Printed pieces are gathered under their call id, so a
  // piece sent for "y" never reaches the result of "x", which then has no output at all.
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::optional<std::string> output;
  } cases[] = {
      {"pieces in order, the end telling only the exit",
       {call, printed("x", "visible-output\\n"), printed("x", "second\\n"), exited}, "visible-output\nsecond\n"},
      {"what it printed over a raw exit code", {call, printed("x", "visible-output\\n"), exit_code},
       "visible-output\n"},
      {"a piece in the update that ends it",
       {call, R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"failed",
          "_meta":{"terminal_output_delta":{"data":"no such file\n","terminal_id":"x"}}})"},
       "no such file\n"},
      {"content that gives a text is shown instead",
       {call, printed("x", "printed"),
        R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed",
          "content":[{"type":"content","content":{"type":"text","text":"shown"}}]})"},
       "shown"},
      {"nothing printed: the raw output", {call, exit_code}, R"({"exit_code":0})"},
      {"another call's print is not its own", {call, printed("y", "other"), exited}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, {});
    for (const auto& u : c.updates) translate_update(t, update(u));
    auto events = take_events(t);
    ASSERT_EQ(lines(events), (Lines{"tool_call: printf", "tool_result: printf"}));
    // The lookup gives a null pointer when the member is absent. This keeps a result without an
    // output apart from one whose output is an empty string.
    const Json* output = json_get(events[1].data, "output");
    EXPECT_EQ(output ? std::optional<std::string>(output->get<std::string>()) : std::nullopt, c.output);
  }
}

TEST(FullMode, ALongPrintIsHeldOnlyAsFarAsItsResultShowsIt) {
  EventTranslator t = new_event_translator(false, {});
  translate_update(t, update(R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"cat","status":"in_progress"})"));
  // One ASCII byte, then four-byte characters: the bytes held end inside one.
  const std::string face = "\xF0\x9F\x98\x80";
  const auto piece = [](const std::string& data) {
    return update(R"({"sessionUpdate":"tool_call_update","toolCallId":"x","_meta":{"terminal_output_delta":{"data":")" +
                  data + R"("}}})");
  };
  translate_update(t, piece("a"));
  // Each piece alone fills the limit in characters and takes four bytes for each of them, so far
  // more is printed than the result can show.
  for (int i = 0; i < 3; ++i) translate_update(t, piece(repeated(face, kToolTextLimit)));
  translate_update(t, piece("the end"));
  // The bound is checked while the call is still running, since its end clears the stored print.
  // It keeps memory flat however much a command prints.
  EXPECT_LE(std::get<FullMode>(t.mode).printed_outputs.at(0).text.kept_bytes(), 3 * kToolTextBytes);
  translate_update(t, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed"})"));
  auto events = take_events(t);
  ASSERT_EQ(events.size(), 2u);
  const std::string output = events[1].data["output"];
  // The result keeps both the beginning and the end of a long print. Comparing a whole four-byte
  // character at each side shows that the first character kept and the last one before "the end"
  // were not split.
  EXPECT_EQ(output.substr(0, 1 + face.size()), "a" + face);
  EXPECT_EQ(output.substr(output.size() - 7 - face.size()), face + "the end");
  EXPECT_LE(count_chars(output), kToolTextLimit);
  // The end of a call releases its stored print. If it stayed, a run with many commands would keep
  // the output of every one of them.
  EXPECT_TRUE(std::get<FullMode>(t.mode).printed_outputs.empty());
}
