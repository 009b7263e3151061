#include <gtest/gtest.h>

#include "acp/turn_notes.hpp"

using namespace korvane;

TEST(ReportsFailedTurn, OnlyCodexSystemErrorStatus) {
  struct Case {
    const char* name;
    const char* update;
    bool failed;
  } cases[] = {
      {"system error", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"systemError"}}}})",
       true},
      {"active", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"active","activeFlags":[]}}}})",
       false},
      {"idle", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"idle"}}}})", false},
      {"a retry under way",
       R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"error":{"message":"Reconnecting... 1/5",
           "additionalDetails":"We're currently experiencing high demand","willRetry":true}}}})",
       false},
      {"title", R"({"sessionUpdate":"session_info_update","title":"Say hello"})", false},
      {"another kind of update",
       R"({"sessionUpdate":"agent_message_chunk","_meta":{"codex":{"threadStatus":{"type":"systemError"}}}})", false},
      {"status type not text", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":1}}}})",
       false},
      {"status not an object", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":"systemError"}}})",
       false},
      {"status of another engine", R"({"sessionUpdate":"session_info_update","_meta":{"other":{"threadStatus":{"type":"systemError"}}}})",
       false},
      {"letter case differs", R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"SystemError"}}}})",
       false},
      {"no object", R"("session_info_update")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reports_failed_turn(*parse_json(c.update)), c.failed) << c.name;
}

TEST(TurnNotes, FailureAndRefusalStayForTheTurn) {
  const Json failed = *parse_json(R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"systemError"}}}})");
  const Json idle = *parse_json(R"({"sessionUpdate":"session_info_update","_meta":{"codex":{"threadStatus":{"type":"idle"}}}})");
  struct Case {
    const char* name;
    std::vector<AgentNotice> notices;
    bool failed;
    bool refused;
  } cases[] = {
      {"nothing", {}, false, false},
      {"failure, then its text", {notice::SessionUpdate{failed}, notice::TextChunk{false, "quota exceeded"}}, true, false},
      {"a later status does not undo it", {notice::SessionUpdate{failed}, notice::SessionUpdate{idle}}, true, false},
      {"a normal end", {notice::TextChunk{false, "Done."}, notice::SessionUpdate{idle}}, false, false},
      {"reject once", {notice::Permission{"Run command", "reject_once", {}}}, false, true},
      {"reject always", {notice::Permission{"Run command", "reject_always", {}}}, false, true},
      {"allowed", {notice::Permission{"Run command", "allow_once", {}}}, false, false},
      // No option matched the policy: the worker cancelled the request, it chose no refusal.
      {"cancelled request", {notice::Permission{"Run command", "cancelled", {}}}, false, false},
      {"allowed, then refused", {notice::Permission{"a", "allow_once", {}}, notice::Permission{"b", "reject_once", {}}}, false, true},
      {"an extension", {notice::Extension{"_codex/status", failed}}, false, false},
  };
  for (const auto& c : cases) {
    TurnNotes notes;
    for (const auto& n : c.notices) notes.note(n);
    EXPECT_EQ(notes.failed(), c.failed) << c.name;
    EXPECT_EQ(notes.refused_permission(), c.refused) << c.name;
  }
}

TEST(FailedTurnError, CarriesTheAgentsText) {
  EXPECT_EQ(failed_turn_error("exceeded retry limit, last status: 429 Too Many Requests").one_line(),
            "the agent's turn failed: exceeded retry limit, last status: 429 Too Many Requests");
  EXPECT_EQ(failed_turn_error(std::nullopt).one_line(), "the agent's turn failed");
  EXPECT_EQ(failed_turn_error("").one_line(), "the agent's turn failed");
}
