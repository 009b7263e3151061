/*
 * Feeds hand-built agent notices and options to the readers that pick usage data out of them, and
 * checks what is kept. Two helpers wrap JSON as an auth extension notice or as a session update.
 * The status and the reply text are changed in place, so a run of calls within one test also
 * checks how later notices act on earlier results, while the effort and command readers return
 * their answer. Missing or ill-typed fields are expected to be passed over without an error.
 */
#include "engine_status/usage_notices.hpp"

#include <gtest/gtest.h>

using namespace korvane;

namespace {

AgentNotice auth(Json params) { return notice::Extension{"_auth/status_update", std::move(params)}; }
AgentNotice update(Json u) { return notice::SessionUpdate{std::move(u)}; }

}  // namespace

TEST(AuthStatusUpdate, AcceptedUpdatesReplaceSubscriptionAndAccount) {
  EngineStatus s;
  // The organization is a number here, not a string: that field alone is dropped, and the email
  // beside it stays.
  apply_auth_status_update(s, auth({{"authStatus",
                                     {{"kind", "pro"},
                                      {"label", "Claude Pro"},
                                      {"account", {{"email", "a@example.com"}, {"organization", 7}}}}}}));
  ASSERT_TRUE(s.subscription);
  EXPECT_EQ(s.subscription->kind, "pro");
  EXPECT_EQ(s.subscription->label, "Claude Pro");
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, "a@example.com");
  EXPECT_EQ(s.account->organization, std::nullopt);

  // Incomplete updates and other notices change nothing, the account included.
  for (const AgentNotice& n : {
           auth({{"authStatus", {{"kind", "none"}}}}),
           auth({{"authStatus", {{"kind", "none"}, {"label", 3}}}}),
           auth({{"other", 1}}),
           auth(nullptr),
           AgentNotice(notice::Extension{"_auth/status_update_", {{"authStatus", {{"kind", "x"}, {"label", "y"}}}}}),
           update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "hi"}}}}),
           AgentNotice(notice::Permission{"tool", "allow_once", {}}),
       }) {
    // Applied to the same status one after another, so a change made by one notice would still
    // show at the next. The method name must match exactly: the one with a trailing underscore is
    // ignored.
    apply_auth_status_update(s, n);
    EXPECT_EQ(s.subscription->label, "Claude Pro");
    EXPECT_TRUE(s.account);
  }

  // An account of any JSON type counts as present; one left out clears it.
  apply_auth_status_update(s, auth({{"authStatus", {{"kind", "max"}, {"label", "Max"}, {"account", nullptr}}}}));
  // JSON null is enough to make the account present, but without an email; the earlier address
  // does not survive.
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->email, std::nullopt);
  apply_auth_status_update(s, auth({{"authStatus", {{"kind", "none"}, {"label", "No plan"}}}}));
  EXPECT_EQ(s.subscription->kind, "none");
  EXPECT_EQ(s.subscription->label, "No plan");
  EXPECT_FALSE(s.account);
}

TEST(AgentMessageChunk, OnlyMessageChunkTextIsAppended) {
  std::string reply;
  append_agent_message_chunk(reply, update({{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", "**5-hour"}}}}));
  // A thought, a text that is a number, a chunk without content and an extension notice that
  // happens to hold text all add nothing.
  append_agent_message_chunk(reply, update({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", "no"}}}}));
  append_agent_message_chunk(reply, update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 5}}}}));
  append_agent_message_chunk(reply, update({{"sessionUpdate", "agent_message_chunk"}}));
  append_agent_message_chunk(reply, auth({{"content", {{"text", "no"}}}}));
  // Joined without a separator and with blank and line feed kept, since a reply line may be split
  // across chunks.
  append_agent_message_chunk(reply, update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", " limit**\n"}}}}));
  EXPECT_EQ(reply, "**5-hour limit**\n");
}

TEST(ThoughtLevelOption, EffortsAndCurrentValue) {
  // Five entries give two efforts: "default" is left out, "high" lacks a name and uses its value
  // instead, and the entries without a string value are dropped.
  Json levels = {{"id", "effort"},
                 {"category", "thought_level"},
                 {"currentValue", "default"},
                 {"options",
                  {{{"value", "default"}, {"name", "Default"}}, {{"value", "low"}, {"name", "Low"}}, {{"value", "high"}},
                   {{"name", "no value"}}, {{"value", 3}}}}};
  auto [efforts, current] = read_thought_level_option({Json{{"category", "model"}}, levels});
  ASSERT_TRUE(efforts);
  EXPECT_EQ(*efforts, (std::vector<EffortOption>{{"low", "Low"}, {"high", "high"}}));
  EXPECT_EQ(current, std::nullopt);

  levels["currentValue"] = "high";
  EXPECT_EQ(read_thought_level_option({levels}).second, "high");
  levels["currentValue"] = "medium";  // not among the offered values
  EXPECT_EQ(read_thought_level_option({levels}).second, std::nullopt);

  // Only the first option of the category counts.
  Json only_default = {{"category", "thought_level"}, {"currentValue", "default"}, {"options", {{{"value", "default"}}}}};
  // The first option offers nothing but "default", so both results are empty although levels, next
  // in the list, has "high" to offer.
  auto none = read_thought_level_option({only_default, levels});
  EXPECT_FALSE(none.first);
  EXPECT_FALSE(none.second);
  EXPECT_FALSE(read_thought_level_option({Json{{"category", "thought_level"}}}).first);
  EXPECT_FALSE(read_thought_level_option({}).first);
}

TEST(AvailableCommands, UsageOffered) {
  auto commands = [](Json list) {
    return update({{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(list)}});
  };
  EXPECT_TRUE(offers_command(commands({{{"name", "init"}}, {{"name", "usage"}, {"description", "Show usage"}}}), "usage"));
  // The name is compared whole and case-sensitively, and without a leading slash.
  EXPECT_FALSE(offers_command(commands({{{"name", "Usage"}}, {{"name", "/usage"}}}), "usage"));
  EXPECT_FALSE(offers_command(commands(Json::array()), "usage"));
  EXPECT_FALSE(offers_command(commands({{"name", "usage"}}), "usage"));  // not a list
  EXPECT_FALSE(offers_command(update({{"sessionUpdate", "plan"}, {"availableCommands", {{{"name", "usage"}}}}}), "usage"));
}

TEST(AgentMessageChunk, TextChunksOfTheReplyAreAppended) {
  std::string reply;
  append_agent_message_chunk(reply, notice::TextChunk{false, "**5-hour"});
  // A chunk with the flag set is not part of the reply, so "no" is skipped.
  append_agent_message_chunk(reply, notice::TextChunk{true, "no"});
  append_agent_message_chunk(reply, notice::TextChunk{false, " limit**\n"});
  EXPECT_EQ(reply, "**5-hour limit**\n");
}
