/*
 * Checks how the notices of one agent turn are boiled down to a verdict: did the turn fail, was a
 * permission refused, and what did the engine say about the failure. A raw update is first read as
 * a thread status; a TurnNotes object bound to one session then takes the notices one by one and
 * is asked for its verdict afterwards. The order of the notices matters, since a later working
 * status takes back an earlier failure. The last test covers how an error is worded with such a
 * text or without one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acp/turn_notes.hpp"

using namespace korvane;

TEST(ThreadStatus, OnlyCodexThreadStatusSaysFailedOrWorking) {
  using TS = std::optional<ThreadStatus>;
  struct Case {
    const char* name;
    const char* update;
    TS status;
  } cases[] = {
      {"system error", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"systemError"}}}})",
       ThreadStatus::Failed},
      {"active", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"active","activeFlags":[]}}}})",
       ThreadStatus::Working},
      {"idle", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"idle"}}}})",
       ThreadStatus::Other},
      {"a retry under way",
       R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"error":{"message":"Reconnecting... 1/5",
           "additionalDetails":"We're currently experiencing high demand","willRetry":true}}}})",
       std::nullopt},
      {"title", R"({"sessionUpdate":"session_info_update","title":"Say hello"})", std::nullopt},
      {"another kind of update",
       R"({"sessionUpdate":"agent_message_chunk","_meta":{"codex":{"threadStatus":{"type":"systemError"}}}})", std::nullopt},
      {"status type not text", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":1}}}})",
       std::nullopt},
      {"status not an object", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":"systemError"}}})",
       std::nullopt},
      {"status of another engine", R"({"sessionUpdate":"session_info_update","_meta":{"other":{"threadStatus":{"type":"systemError"}}}})",
       std::nullopt},
      {"letter case differs", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"SystemError"}}}})",
       ThreadStatus::Other},
      {"no object", R"("session_info_update")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_status(*parse_json(c.update)), c.status) << c.name;
}

namespace {

Json status_update(const char* type) {
  return Json{{"sessionUpdate", "session_info_update"}, {"_meta", {{"codex", {{"threadStatus", {{"type", type}}}}}}}};
}

}  // namespace

// A failure stays until the same session reports working again: idle does not clear it, nor does
// text or another session's status. So {failed, idle} is failed, {active, failed, active, idle} is
// not, and {failed, active, failed} is failed once more.
TEST(TurnNotes, TheSessionsLastFailedOrWorkingStatusDecides) {
  const notice::SessionUpdate failed{status_update("systemError"), "s1"};
  const notice::SessionUpdate active{status_update("active"), "s1"};
  const notice::SessionUpdate idle{status_update("idle"), "s1"};
  // An update without a session id counts as this session's own, while one that names "s2" is
  // ignored for "s1".
  const notice::SessionUpdate unnamed{status_update("systemError"), ""};
  const notice::SessionUpdate elsewhere{status_update("systemError"), "s2"};
  const notice::SessionUpdate working_elsewhere{status_update("active"), "s2"};
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    bool failed;
    // Decided by the last member of the Permission notice, not by its outcome text: "cancelled"
    // appears below once with it set, a refusal, and once without, no refusal. A refusal leaves
    // `failed` false, and one refusal among several requests is enough.
    bool refused;
  } cases[] = {
      {"nothing", {}, false, false},
      {"failure, then its text", {failed, notice::TextChunk{false, "quota exceeded"}}, true, false},
      // Codex's failed turn: working, failed, its sentence; no idle.
      {"working, then failed", {active, failed, notice::TextChunk{false, "high demand"}}, true, false},
      {"an idle thread did not recover", {failed, idle}, true, false},
      {"working again after the failure", {active, failed, active, notice::TextChunk{false, "Done."}, idle}, false,
       false},
      {"failed again after working again", {failed, active, failed}, true, false},
      {"another session's failure", {active, elsewhere, notice::TextChunk{false, "Done."}, idle}, false, false},
      {"another session working does not undo this one's failure", {failed, working_elsewhere}, true, false},
      {"a failure that names no session", {unnamed}, true, false},
      {"a normal end", {notice::TextChunk{false, "Done."}, idle}, false, false},
      {"refused by an option", {notice::Permission{"Run command", "reject_once", {}, true}}, false, true},
      // Under `reject` with no option to refuse offered the worker answers "cancelled": a refusal too.
      {"refused without an option", {notice::Permission{"Run command", "cancelled", {}, true}}, false, true},
      {"allowed", {notice::Permission{"Run command", "allow_once", {}}}, false, false},
      // Under `allow` with nothing to allow offered: no refusal of the worker's.
      {"cancelled request", {notice::Permission{"Run command", "cancelled", {}}}, false, false},
      {"allowed, then refused",
       {notice::Permission{"a", "allow_once", {}}, notice::Permission{"b", "reject_once", {}, true}}, false, true},
      {"an extension", {notice::Extension{"_codex/status", status_update("systemError")}}, false, false},
  };
  for (const auto& c : cases) {
    TurnNotes notes("s1");
    for (const auto& n : c.notices) notes.note(n);
    EXPECT_EQ(notes.failed(), c.failed) << c.name;
    EXPECT_EQ(notes.refused_permission(), c.refused) << c.name;
  }
}

// What the error says is what the engine replied after its last report of
// the failure: not the job's replies before it, nor its thoughts, and only
// as much as says why.
TEST(TurnNotes, FailureTextIsWhatFollowsTheFailure) {
  const notice::SessionUpdate failed{status_update("systemError"), "s1"};
  const notice::SessionUpdate active{status_update("active"), "s1"};
  const notice::SessionUpdate idle{status_update("idle"), "s1"};
  // A reply chunk with more members than its text comes whole.
  const notice::SessionUpdate whole_chunk{
      Json{{"sessionUpdate", "agent_message_chunk"}, {"messageId", "m1"}, {"content", {{"type", "text"}, {"text", "No key."}}}},
      "s1"};
  const std::string long_reply(60000, 'L');
  // This is 500 bytes past the display limit, so the case that uses it shows that TurnNotes keeps
  // more than will be shown; only the flood at the end of the test reaches the bound on what is
  // kept.
  const std::string long_reason(kFailedTurnTextLimit + 500, 'x');
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    // No value, rather than an empty string, when no reply follows the failure.
    std::optional<std::string> text;
  } cases[] = {
      {"nothing after the failure", {notice::TextChunk{false, "Working."}, failed}, std::nullopt},
      {"a long reply, then the failure and its sentence",
       {notice::TextChunk{false, long_reply}, failed, notice::TextChunk{false, "We're currently experiencing high demand.\n\n"}},
       "We're currently experiencing high demand."},
      {"chunks joined, white space at the ends trimmed",
       {failed, notice::TextChunk{false, "  \n"}, notice::TextChunk{false, " Quota "}, notice::TextChunk{false, "exceeded. "}},
       "Quota exceeded."},
      {"thoughts are no part of it", {failed, notice::TextChunk{true, "Hmm."}, notice::TextChunk{false, "Broke."}}, "Broke."},
      {"a whole chunk", {failed, whole_chunk}, "No key."},
      {"the text of the last failure", {failed, notice::TextChunk{false, "First."}, active, failed, notice::TextChunk{false, "Second."}},
       "Second."},
      {"text after an idle status still counts", {failed, idle, notice::TextChunk{false, "Late."}}, "Late."},
      // Cut where it is shown, once its paths are hidden.
      {"past the limit, kept", {failed, notice::TextChunk{false, long_reason}}, long_reason},
  };
  for (const auto& c : cases) {
    TurnNotes notes("s1");
    for (const auto& n : c.notices) notes.note(n);
    // Holds in every case because no list has a working status after its last failure.
    EXPECT_TRUE(notes.failed()) << c.name;
    EXPECT_EQ(notes.failure_text(), c.text) << c.name;
    EXPECT_FALSE(notes.failure_cut_short()) << c.name;
  }
  // However much is said, only so much is kept, and that says so.
  TurnNotes notes("s1");
  notes.note(failed);
  for (int i = 0; i < 100; ++i) notes.note(notice::TextChunk{false, long_reply});
  EXPECT_TRUE(notes.failure_cut_short());
  // The 100 chunks of 60000 bytes make 6,000,000; less than a tenth of that, 600,000, may be kept.
  // The dereference relies on a failure text being present, as replies have come since the
  // failure.
  EXPECT_LT(notes.failure_text()->size(), 100 * long_reply.size() / 10);
  // Working again withdraws the failure, and the mark that its text was cut goes with it.
  notes.note(active);
  EXPECT_FALSE(notes.failure_cut_short());
}

// No text and empty text read alike: the colon appears only when there is something to put after
// it.
TEST(FailedTurnError, CarriesWhatTheEngineSaid) {
  EXPECT_EQ(failed_turn_error("exceeded retry limit, last status: 429 Too Many Requests").one_line(),
            "the agent's turn failed: exceeded retry limit, last status: 429 Too Many Requests");
  EXPECT_EQ(failed_turn_error(std::nullopt).one_line(), "the agent's turn failed");
  EXPECT_EQ(failed_turn_error("").one_line(), "the agent's turn failed");
}
