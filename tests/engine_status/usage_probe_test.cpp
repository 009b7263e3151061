// The usage probe against the scripted fake agent (tests/fixtures/fake_agent.py)
// running as a real child process.
#include "engine_status/usage_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "engine_status/transcripts.hpp"
#include "../support/agent_record.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::agent_host_now;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the real query against a fake agent process that follows a JSON scenario and writes the
// messages it receives to record_. The usual path is that agent() stores the scenario and gives
// the command line, probe() runs the query to its end, and the test then compares the returned
// status with the recorded messages and with what is left on disk. The paths lie under one
// temporary directory.
class UsageProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    probe_dir_ = root_ / ".engine-status" / "fake";  // made by the probe
    record_ = root_ / "received.jsonl";
    // Kept before the override; an unset variable leaves saved_config_ empty, which makes TearDown
    // unset it again rather than set it to an empty string.
    if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) saved_config_ = v;
    setenv("CLAUDE_CONFIG_DIR", (root_ / "claude").c_str(), 1);
  }
  void TearDown() override {
    if (saved_config_) setenv("CLAUDE_CONFIG_DIR", saved_config_->c_str(), 1);
    else unsetenv("CLAUDE_CONFIG_DIR");
  }

  std::vector<std::string> agent(Json scenario) {
    // Asks the fake agent to leave a transcript, so that a missing folder after the probe means it
    // was removed.
    scenario["transcript"] = true;
    return korvane::testing::fake_agent_command(std::move(scenario), root_ / "scenario.json", record_);
  }

  // The first limit bounds the whole probe, the second the wait for the usage command to be
  // offered. The defaults of 10 s and 2 s are meant for scenarios that end by themselves.
  Result<EngineStatus> probe(Json scenario, UsageProbeLimits limits = {10s, 2s}) {
    return block_on(query_engine_usage(agent(std::move(scenario)), probe_dir_, PermissionPolicy::Allow, agent_host_now(), limits));
  }

  std::vector<Json> received() { return korvane::testing::read_agent_record(record_.string()); }
  std::vector<std::string> received_methods() { return korvane::testing::methods_of(received()); }
  fs::path transcript_folder() const {
    return root_ / "claude" / "projects" / claude_project_dir_name(probe_dir_.string());
  }

  korvane::testing::TempDir tmp_{"korvane-probe"};
  fs::path root_, probe_dir_, record_;
  std::optional<std::string> saved_config_;
};

// These helpers build the steps of a scenario: a step is an object whose key says what the agent
// does, and the steps listed under a method are played in order when that method arrives.
Json update(Json u) { return {{"update", std::move(u)}}; }
Json auth(Json auth_status) {
  return {{"notify", {{"method", "_auth/status_update"}, {"params", {{"authStatus", std::move(auth_status)}}}}}};
}
Json chunk(const char* text) {
  return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}
// Offers "usage" among other commands; without such an update the probe sends no prompt.
const Json kOffersUsage =
    update({{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{{"name", "init"}}, {{"name", "usage"}}}}});
const Json kThoughtLevel = {{"id", "effort"},
                            {"category", "thought_level"},
                            {"currentValue", "high"},
                            {"options", {{{"value", "default"}}, {{"value", "low"}, {"name", "Low"}}, {{"value", "high"}}}}};

// Cancels `stop` as soon as the agent has received `method` (read as text:
// the agent may be halfway through writing a line).
Task<void> stop_once_received(fs::path record, std::string method, CancellationToken stop) {
  // Matches compact JSON only, with no blank after the colon.
  const std::string wanted = "\"method\":\"" + method + "\"";
  for (;;) {
    // A record that does not exist yet reads as empty text, so the loop simply tries again.
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(wanted) != std::string::npos) break;
    // Suspends rather than blocks, because a blocking sleep would hold up the probe that shares
    // this executor.
    co_await sleep_for(10ms);
  }
  stop.cancel();
}

Task<Result<EngineStatus>> probe_stopped_at(std::vector<std::string> argv, fs::path dir, fs::path record,
                                            std::string method, CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  // The stopper gets its own copy of the token, and cancelling that copy reaches the probe, which
  // holds another. It has to be started first, since the query below returns only once the probe
  // is over.
  JoinHandle stopper = spawn_task(ex, stop_once_received(record, method, stop));
  co_return co_await query_engine_usage(argv, dir, PermissionPolicy::Allow, agent_host_now(), {20s, 5s}, stop);
}

}  // namespace

TEST_F(UsageProbe, WholeConversation) {
  // The reply is cut inside "Opus", so its lines can be read only from the joined text. The last
  // line has no line feed, and the stop reason "max_tokens" still counts as an answer.
  auto status = probe({{"methods",
                        {{"session/new",
                          {auth({{"kind", "pro"}, {"label", "Claude Pro"}, {"account", {{"email", "op@example.com"}}}}),
                           {{"reply", {{"sessionId", "s-9"}, {"configOptions", {kThoughtLevel}}}}},
                           kOffersUsage}},
                         {"session/prompt",
                          {chunk("# Usage\n**5-hour limit** \u2014 **42%** used\n**Weekly \u00b7 Op"),
                           chunk("us** \u2014 **7.5%**\n"),
                           auth({{"kind", "max"}, {"label", "Claude Max"}}),
                           chunk("**Weekly \u00b7 all models** \u2014 **1%**"),
                           {{"result", {{"stopReason", "max_tokens"}}}}}}}}});
  ASSERT_TRUE(status) << status.error().one_line();
  // The later status update wins and, having no account, clears the earlier one.
  EXPECT_EQ(engine_status_summary(*status),
            "Claude Max; 5-hour limit 42%, Weekly \u00b7 Opus 7.5%, Weekly \u00b7 all models 1%");
  EXPECT_EQ(status->subscription->kind, "max");
  EXPECT_FALSE(status->account);
  EXPECT_EQ(status->efforts, (std::vector<EffortOption>{{"low", "Low"}, {"high", "high"}}));
  EXPECT_EQ(status->effort_default, "high");

  auto wire = received();
  ASSERT_EQ(received_methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  EXPECT_EQ(to_json_text(wire[1]["params"]), R"({"cwd":")" + probe_dir_.string() + R"(","mcpServers":[]})");
  // The session id is the one the agent gave in its session/new reply.
  EXPECT_EQ(to_json_text(wire[2]["params"]), R"({"prompt":[{"text":"/usage","type":"text"}],"sessionId":"s-9"})");

  // The directory stays for its owner; the agent's transcripts go.
  EXPECT_TRUE(fs::is_directory(probe_dir_));
  EXPECT_FALSE(fs::exists(transcript_folder()));
  // The test itself never makes this store, so its presence shows that the agent did write there.
  EXPECT_TRUE(fs::exists(root_ / "claude" / "projects"));
}

TEST_F(UsageProbe, NoPromptWithoutTimelyUsageCommand) {
  struct Case {
    const char* name;
    Json session_new;
  } cases[] = {
      {"never offered",
       {update({{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{{"name", "init"}}}}}),
        {{"result", {{"sessionId", "s-1"}, {"configOptions", {kThoughtLevel}}}}}}},
      {"offered too late",
       {{{"reply", {{"sessionId", "s-1"}, {"configOptions", {kThoughtLevel}}}}}, {{"sleep", 0.8}}, kOffersUsage}},
  };
  for (const auto& c : cases) {
    // Both cases share one record file; without this, methods received in the first could be
    // counted for the second.
    fs::remove(record_);
    Json steps = c.session_new;
    steps.insert(steps.begin(), auth({{"kind", "none"}, {"label", "No subscription"}}));
    // Shortens the wait to 300 ms, so the offer sent after a 0.8 s sleep comes too late. Going
    // without the prompt is not an error: what session/new brought is still returned.
    auto status = probe({{"methods", {{"session/new", steps}}}}, {10s, 300ms});
    ASSERT_TRUE(status) << c.name << ": " << status.error().one_line();
    // Limits that were never asked for read "usage limits not reported", unlike an empty list,
    // which reads "no usage limits".
    EXPECT_EQ(engine_status_summary(*status), "No subscription; usage limits not reported") << c.name;
    EXPECT_EQ(status->subscription->kind, "none") << c.name;
    EXPECT_EQ(status->effort_default, "high") << c.name;
    EXPECT_EQ(received_methods(), (std::vector<std::string>{"initialize", "session/new"})) << c.name;
    EXPECT_FALSE(fs::exists(transcript_folder())) << c.name;
  }
}

TEST_F(UsageProbe, OutputEndingEndsTheCommandWait) {
  auto start = std::chrono::steady_clock::now();
  // The agent exits right after its reply. The command wait could last 10 s, so finishing within 5
  // s shows that the end of output cut it short.
  auto status = probe({{"methods", {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, {{"exit", 0}}}}}}}, {20s, 10s});
  ASSERT_TRUE(status) << status.error().one_line();
  EXPECT_FALSE(status->limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(UsageProbe, ReplyWithoutMatchingLinesIsAnEmptyList) {
  // The prompt was answered, so the limits are present but empty. The session reply had no
  // configOptions, hence no efforts.
  auto status = probe({{"methods",
                        {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}},
                         {"session/prompt", {chunk("You have no limits.\n"), {{"result", Json::object()}}}}}}});
  ASSERT_TRUE(status) << status.error().one_line();
  EXPECT_EQ(engine_status_summary(*status), "subscription not reported; no usage limits");
  EXPECT_FALSE(status->efforts);
}

TEST_F(UsageProbe, FailedConversations) {
  struct Case {
    const char* name;
    Json methods;
    const char* error;
  } cases[] = {
      {"old protocol", {{"initialize", {{{"result", {{"protocolVersion", 2}}}}}}},
       "agent speaks ACP protocol version 2, worker supports 1"},
      {"not logged in", {{"session/new", {{{"error", {{"code", -32000}, {"message", "auth required"}}}}}}},
       "the agent is not logged in on this host; sign in once with the agent's own CLI: "
       "ACP session/new: agent error -32000: auth required"},
      {"prompt refused",
       {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}},
        {"session/prompt", {chunk("**5-hour limit** \u2014 **1%**\n"), {{"error", {{"code", -32603}, {"message", "boom"}}}}}}},
       "ACP session/prompt: agent error -32603: boom"},
      {"agent exits during the prompt",
       {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}}, {"session/prompt", {{{"exit", 3}}}}},
       "ACP session/prompt: agent error -32603: agent process exited"},
  };
  for (const auto& c : cases) {
    // Data gathered before a failure is not returned: the refused prompt had already sent a 5-hour
    // line, yet only the error comes back. Code -32000 on session/new becomes the sign-in advice,
    // with the agent's own error kept behind it.
    auto status = probe({{"methods", c.methods}});
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().one_line(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(transcript_folder())) << c.name;
  }
}

TEST_F(UsageProbe, SilentAgentIsCutOffAtTheOverallLimit) {
  auto start = std::chrono::steady_clock::now();
  // The command is offered at once, so the 2 s wait plays no part and the 1 s overall limit ends
  // the unanswered prompt. The 6 s allowed below leaves room for closing the agent.
  auto status = probe({{"methods",
                        {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}},
                         {"session/prompt", {{{"no_reply", true}}}}}}},
                      {1s, 2s});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().one_line(), "timed out asking the agent for its usage");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(fs::exists(transcript_folder()));
}

TEST_F(UsageProbe, NothingStartsWhenTheDirectoryOrProgramFails) {
  std::ofstream(root_ / "file") << "x";
  // A path below a regular file, so the directory cannot be created and the probe gives up before
  // starting the agent.
  probe_dir_ = root_ / "file" / "sub";
  auto status = probe(Json::object());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain().size(), 1u);  // the OS error alone
  EXPECT_FALSE(fs::exists(record_));

  probe_dir_ = root_ / "probe";
  // Here the directory is made first and stays, although the program does not exist.
  auto missing = block_on(query_engine_usage({(root_ / "no-such-agent").string()}, probe_dir_, PermissionPolicy::Allow, agent_host_now()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to start the agent process");
  EXPECT_TRUE(fs::is_directory(probe_dir_));
}

// The overall limit running out while the agent still pours out its reply,
// cut at a different point of the flood each time: whatever the probe had
// running must be over before the agent is closed.
TEST_F(UsageProbe, FloodingAgentIsCutOffAtTheOverallLimit) {
  const Json flooding = {
      {"methods",
       {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}},
        {"session/prompt", {{{"flood", "**5-hour limit** \u2014 **1%**\n"}}, {{"no_reply", true}}}}}}};
  int flooded = 0;
  // A slow host may start the agent too late for the first cuts; later ones
  // come later, until ten came during the flood.
  for (int i = 0; i < 40 && flooded < 10; ++i) {
    fs::remove(record_);
    // Moves the cut by 23 ms a round, from 250 ms at first to 1147 ms at i = 39.
    auto status = probe(flooding, {std::chrono::milliseconds(250 + 23 * i), 2s});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().one_line(), kUsageTimedOut);
    EXPECT_FALSE(fs::exists(transcript_folder()));
    // Three methods mean that session/prompt had arrived, so the cut fell after the start-up and
    // counts towards the ten.
    if (received_methods().size() == 3) ++flooded;
  }
  EXPECT_GT(flooded, 0);
}

// A stop that comes while the agent pours out its reply ends the probe as
// the limit does, with the prompt's tasks over before the agent is closed;
// once stopped, no agent is started at all.
TEST_F(UsageProbe, StopCutsTheProbeShort) {
  const Json flooding = {
      {"methods",
       {{"session/new", {{{"reply", {{"sessionId", "s-1"}}}}, kOffersUsage}},
        {"session/prompt", {{{"flood", "**5-hour limit** \u2014 **1%**\n"}}, {{"no_reply", true}}}}}}};
  auto start = std::chrono::steady_clock::now();
  auto status = block_on(probe_stopped_at(agent(flooding), probe_dir_, record_, "session/prompt", CancellationToken()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().one_line(), kUsageStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(fs::exists(transcript_folder()));

  // Clears what the first probe left, so that anything found below would have to come from the
  // second.
  fs::remove(record_);
  fs::remove_all(probe_dir_);
  CancellationToken stopped;
  stopped.cancel();
  status = block_on(query_engine_usage(agent(flooding), probe_dir_, PermissionPolicy::Allow, agent_host_now(), {}, stopped));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().one_line(), kUsageStopped);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(fs::exists(probe_dir_));
}

TEST_F(UsageProbe, WhatTheAgentKeptOfTheProbeGoesWithTheTranscripts) {
  // Moves each of these locations into the temporary directory, so that the leftovers and their
  // removal stay away from the user's real ones.
  korvane::testing::ScopedEnv claude_temp("CLAUDE_CODE_TMPDIR", (root_ / "ctmp").string());
  korvane::testing::ScopedEnv codex("CODEX_HOME", (root_ / "codex").string());
  korvane::testing::ScopedEnv gemini("GEMINI_CLI_HOME", (root_ / "gemini").string());
  struct Case {
    const char* name;
    Json end;
    bool answered;
  } cases[] = {
      {"answered", {{"result", {{"stopReason", "end_turn"}}}}, true},
      {"cut off by the overall limit", {{"no_reply", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = probe({{"methods",
                          {{"session/new", {{{"reply", {{"sessionId", "s-9"}}}}, kOffersUsage}},
                           {"session/prompt", {{{"leftovers", true}}, chunk("nothing to report\n"), c.end}}}}},
                        {3s, 2s});
    EXPECT_EQ(status.ok(), c.answered);
    // The paths hang on three keys: the folder name made from the probe directory's path, the
    // session id s-9, and the directory's last component, fake.
    const fs::path kept[] = {root_ / "ctmp" / ("claude-" + std::to_string(::getuid())) /
                                 claude_project_dir_name(probe_dir_.string()),
                             root_ / "claude" / "session-env" / "s-9", root_ / "gemini" / ".gemini" / "tmp" / "fake",
                             root_ / "gemini" / ".gemini" / "history" / "fake"};
    for (const auto& path : kept) EXPECT_FALSE(fs::exists(path)) << path;
    size_t rollouts = 0;
    // Counts files only, as emptied directories may remain. The iterator throws if there is no
    // sessions directory, so the test also fails if the agent never made one.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "codex" / "sessions"))
      rollouts += entry.is_regular_file();
    EXPECT_EQ(rollouts, 0u);
    // The agent did keep them: its shared registry names the probe directory.
    EXPECT_TRUE(fs::exists(root_ / "gemini" / ".gemini" / "projects.json"));
  }
}
