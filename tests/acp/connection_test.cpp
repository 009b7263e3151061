// The connection and the ACP operations against the scripted fake agent
// (tests/fixtures/fake_agent.py) running as a real child process.
#include "acp/acp_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/agent_record.hpp"
#include "../support/event_loop.hpp"
#include "../support/log_capture.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::settings_now;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    record_ = dir_ / "received.jsonl";
  }

  // The fake agent's command for a scenario (its `record` is filled in).
  std::vector<std::string> agent(Json scenario) {
    return korvane::testing::fake_agent_command(std::move(scenario), dir_ / "scenario.json", record_);
  }

  std::vector<std::string> agent(const char* scenario) { return agent(*parse_json(scenario)); }

  // Every line the agent received, parsed.
  std::vector<Json> received() { return korvane::testing::read_agent_record(record_.string()); }
  std::vector<std::string> received_methods() { return korvane::testing::methods_of(received()); }

  bool logged(const std::string& text) { return logs_.count(text) > 0; }

  korvane::testing::TempDir tmp_{"korvane-conn"};
  korvane::testing::LogCapture logs_{"debug"};
  fs::path dir_, record_;
};

// Waits until `done` holds, at most `limit`, far longer than a loaded
// machine needs (the stderr pump runs beside the reply that the test
// awaits); whether it holds.
template <class F>
Task<bool> until(F done, std::chrono::milliseconds limit = 30s) {
  for (auto waited = 0ms; !done() && waited < limit; waited += 10ms) co_await sleep_for(10ms);
  co_return done();
}

// Far longer than a flood takes on a loaded machine: only a reader that
// holds the flood up waits this long.
constexpr auto kFloodLimit = std::chrono::milliseconds(60s);

// What a flooding agent's stdout holds (the most a pipe may hold unasked
// for): a reader that stops leaves this much written and waiting, so the
// agent gets past what a stopped reader may hold.
constexpr size_t kFloodPipe = size_t{1} << 20;
// Turns of the event loop in which a reader that does not stop reads
// `bytes` that wait for it: it reads up to 64 KiB a turn; twice that many.
int turns_to_read(size_t bytes) { return static_cast<int>(2 * (bytes / (64u << 10)) + 16); }

// How many updates a flooding agent has written so far, by the progress it
// appends to `file` (see the fake agent's "written").
size_t flooded(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return 0;
  const size_t before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t begin = before == std::string::npos ? 0 : before + 1;
  return std::stoul(text.substr(begin, end - begin));
}

}  // namespace

TEST_F(AgentTest, InitializeSessionPromptOnTheWire) {
  auto cmd = agent(R"({"methods": {
      "initialize": [{"result": {"protocolVersion": 1,
                                 "authMethods": [{"id": "a"}, {}, {"id": 3}, {"id": "b"}]}}],
      "session/prompt": [{"update": {"sessionUpdate": "agent_message_chunk"}},
                         {"notify": {"method": "_vendor/ping"}},
                         {"notify": {"method": "other/thing", "params": {}}},
                         {"result": {}}]}})");
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = spawn_agent(ex, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_TRUE(conn.ok());
    auto init = co_await acp_initialize(*conn);
    EXPECT_TRUE(init.ok());
    EXPECT_EQ(conn->core->auth_methods, (std::vector<std::string>{"a", "b"}));
    auto session = co_await acp_new_session(*conn, dir_, {});
    EXPECT_TRUE(session.ok());
    EXPECT_EQ(session->session_id, "sess-1");
    EXPECT_TRUE(session->config_options.empty());
    send_session_cancel(*conn, "sess-1");
    auto stop = co_await acp_prompt(*conn, "sess-1", "do it");
    EXPECT_EQ(*stop, "end_turn");
    auto first = co_await conn->notices.recv();
    EXPECT_TRUE(std::holds_alternative<notice::SessionUpdate>(*first));
    auto second = co_await conn->notices.recv();
    EXPECT_EQ(std::get<notice::Extension>(*second).method, "_vendor/ping");
    EXPECT_TRUE(std::get<notice::Extension>(*second).params.is_null());
    EXPECT_FALSE(conn->notices.try_recv());
    co_await close_agent(std::move(*conn));
  }());
  std::ifstream in(record_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string canonical = fs::canonical(dir_).string();
  EXPECT_EQ(text,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"clientInfo":{"name":"korvane-worker","version":"0.3.0"},"protocolVersion":1}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + canonical + R"(","mcpServers":[]}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})"
            "\n"
            // The cancel notification takes no id.
            R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"do it","type":"text"}],"sessionId":"sess-1"}})"
            "\n");
}

TEST_F(AgentTest, InitializeRejectsOtherProtocolVersions) {
  struct Case {
    Json version;
    std::string error;
  } cases[] = {
      {2, "agent speaks ACP protocol version 2, worker supports 1"},
      {"1", "agent speaks ACP protocol version 0, worker supports 1"},
      {nullptr, "agent speaks ACP protocol version 0, worker supports 1"},
      {-1, "agent speaks ACP protocol version 0, worker supports 1"},
      {1.0, "agent speaks ACP protocol version 0, worker supports 1"},
      // Named as the agent wrote it, however large.
      {std::uint64_t{18446744073709551615u},
       "agent speaks ACP protocol version 18446744073709551615, worker supports 1"},
      {std::uint64_t{9223372036854775808u},
       "agent speaks ACP protocol version 9223372036854775808, worker supports 1"},
  };
  for (const auto& c : cases) {
    Json result = Json::object();
    if (!c.version.is_null()) result["protocolVersion"] = c.version;
    Json scenario;
    scenario["methods"]["initialize"] = Json::array({Json{{"result", result}}});
    auto cmd = agent(scenario);
    block_on([&]() -> Task<void> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
      auto init = co_await acp_initialize(*conn);
      EXPECT_FALSE(init.ok());
      if (!init.ok()) {
        EXPECT_EQ(init.error().one_line(), c.error);
      }
      co_await close_agent(std::move(*conn));
    }());
  }
}

TEST_F(AgentTest, NewSessionLogsInOnceWhenTheAgentAsks) {
  struct Case {
    const char* name;
    const char* methods;  // the fake agent's scenario methods
    std::vector<std::string> sent;
    std::string error;  // empty: a session opens
  } cases[] = {
      {"second method works",
       R"({"initialize": [{"result": {"protocolVersion": 1, "authMethods": [{"id": "a"}, {"id": "b"}]}}],
           "session/new": [[{"error": {"code": -32000, "message": "Authentication required"}}],
                           [{"result": {"sessionId": "s2"}}]],
           "authenticate": [[{"error": {"code": -32603, "message": "bad"}}], [{"result": null}]]})",
       {"initialize", "session/new", "authenticate", "authenticate", "session/new"},
       ""},
      {"no methods",
       R"({"session/new": [{"error": {"code": -32000, "message": "Authentication required"}}]})",
       {"initialize", "session/new"},
       "the agent is not logged in on this host; sign in once with the agent's own CLI: ACP session/new: agent error "
       "-32000: Authentication required"},
      {"retry fails again",
       R"({"initialize": [{"result": {"protocolVersion": 1, "authMethods": [{"id": "a"}, {"id": "b"}]}}],
           "session/new": [{"error": {"code": -32000, "message": "Authentication required"}}]})",
       {"initialize", "session/new", "authenticate", "session/new"},
       "ACP session/new: agent error -32000: Authentication required"},
      {"other error",
       R"({"initialize": [{"result": {"protocolVersion": 1, "authMethods": [{"id": "a"}]}}],
           "session/new": [{"error": {"code": -32603, "message": "boom"}}]})",
       {"initialize", "session/new"},
       "ACP session/new: agent error -32603: boom"},
      {"numeric session id",
       R"({"session/new": [{"result": {"sessionId": 5}}]})",
       {"initialize", "session/new"},
       "session/new returned no sessionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    Json scenario;
    scenario["methods"] = *parse_json(c.methods);
    auto cmd = agent(scenario);
    std::vector<Json> servers{Json{{"name", "m"}}};
    block_on([&]() -> Task<void> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
      EXPECT_TRUE((co_await acp_initialize(*conn)).ok());
      auto session = co_await acp_new_session(*conn, "/some/dir", servers);
      if (c.error.empty()) {
        EXPECT_TRUE(session.ok());
        if (session.ok()) {
        EXPECT_EQ(session->session_id, "s2");
      }
      } else {
        EXPECT_FALSE(session.ok());
        if (!session.ok()) {
        EXPECT_EQ(session.error().one_line(), c.error);
      }
      }
      co_await close_agent(std::move(*conn));
    }());
    EXPECT_EQ(received_methods(), c.sent);
    auto msgs = received();
    // A retried session/new repeats the same params.
    for (const auto& m : msgs)
      if (json_string(m, "method") == "session/new") {
        EXPECT_EQ(m["params"], (Json{{"cwd", "/some/dir"}, {"mcpServers", Json::array({{{"name", "m"}}})}}));
      }
  }
  EXPECT_TRUE(logged("authenticate via a failed: ACP authenticate: agent error -32603: bad"));
}

TEST_F(AgentTest, AgentExitFailsWaitingAndLaterRequests) {
  auto cmd = agent(R"({"methods": {"initialize": [{"no_reply": true}],
                                    "session/prompt": [{"sleep": 0.2}, {"exit": 3}]}})");
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = spawn_agent(ex, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    auto r = co_await (acp_request(*conn, "initialize", Json::object()) &&
                       acp_request(*conn, "session/prompt", Json::object()));
    EXPECT_EQ(std::get<0>(r).error().one_line(), "ACP initialize: agent error -32603: agent process exited");
    EXPECT_EQ(std::get<1>(r).error().one_line(), "ACP session/prompt: agent error -32603: agent process exited");
    EXPECT_EQ(conn->core->pending->size(), 0u);
    // After the end of the output a new request fails instead of waiting.
    auto late = co_await (acp_request(*conn, "session/new", Json::object()) || sleep_for(2s));
    EXPECT_EQ(late.index(), 0u);
    // The notice channel ends once the reader is done.
    EXPECT_EQ(co_await conn->notices.recv(), std::nullopt);
    co_await close_agent(std::move(*conn));
  }());
}

// How the agent ended is what its waiting requests are told: killed by a
// signal (the kernel's SIGKILL when memory runs out, for one), or exited.
TEST_F(AgentTest, WaitingRequestsAreToldHowTheAgentEnded) {
  struct Case {
    const char* script;  // run once the request has arrived
    const char* error;
  } cases[] = {
      {"exit 3", "ACP x/y: agent error -32603: agent process exited"},
      {"kill -KILL $$",
       "ACP x/y: agent error -32603: agent process was killed by signal 9 (SIGKILL), as the kernel does when memory "
       "runs out"},
      {"kill -TERM $$", "ACP x/y: agent error -32603: agent process was killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::vector<std::string> cmd = {"/bin/sh", "-c", std::string("read request; ") + c.script};
    const std::string error = c.error;
    block_on([&]() -> Task<void> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
      auto reply = co_await acp_request(*conn, "x/y", Json::object());
      EXPECT_EQ(reply.error().one_line(), error);
      co_await close_agent(std::move(*conn));
    }());
  }
}

TEST_F(AgentTest, OutputLinesOfEveryKind) {
  std::string long_line(100000, 'e');
  Json scenario = *parse_json(R"({
      "stdout_hex": ["ff7b7d", "2020", "706c61696e20776f726473"],
      "methods": {"session/prompt": [
          {"raw": "  {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"stopReason\":\"done\"}}\r"},
          {"no_reply": true}]}})");
  scenario["stderr"] = Json::array({long_line});
  auto cmd = agent(scenario);
  block_on([&]() -> Task<void> {
    auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    // A line with invalid UTF-8 before it does not stop the reply from arriving.
    auto stop = co_await acp_prompt(*conn, "s", "x");
    EXPECT_TRUE(stop.ok());
    if (stop.ok()) {
        EXPECT_EQ(*stop, "done");
      }
    co_await until([&] { return stderr_tail(*conn) == long_line && logged("non-JSON stdout: plain words"); });
    EXPECT_EQ(stderr_tail(*conn), long_line);
    co_await close_agent(std::move(*conn));
  }());
  EXPECT_TRUE(logged("non-JSON stdout: plain words"));
  EXPECT_TRUE(logged("non-JSON stdout: \xEF\xBF\xBD{}"));
  EXPECT_FALSE(logged("non-JSON stdout:  "));
}

TEST_F(AgentTest, StderrTailKeepsTheLastFortyLines) {
  Json lines = Json::array();
  for (int i = 1; i <= 41; ++i) lines.push_back("line " + std::to_string(i));
  Json scenario = *parse_json(R"({"methods": {"initialize": [{"stderr": "bad byte follows"}, {"result": {"protocolVersion": 1}}]}})");
  scenario["stderr"] = lines;
  auto cmd = agent(scenario);
  std::string tail;
  block_on([&]() -> Task<void> {
    auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_EQ(stderr_tail(*conn), "");
    EXPECT_TRUE((co_await acp_initialize(*conn)).ok());
    co_await until([&] { return stderr_tail(*conn).ends_with("bad byte follows"); });
    tail = stderr_tail(*conn);
    co_await close_agent(std::move(*conn));
  }());
  std::string want;
  for (int i = 3; i <= 41; ++i) want += "line " + std::to_string(i) + "\n";
  want += "bad byte follows";
  EXPECT_EQ(tail, want);
}

TEST_F(AgentTest, StartFailures) {
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto empty = spawn_agent(ex, {}, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_EQ(empty.error().one_line(), "agent command is empty");
    auto missing = spawn_agent(ex, {"korvane-no-such-agent", "--acp"}, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_EQ(missing.error().one_line(), "failed to start the agent process: No such file or directory");
    auto no_dir = spawn_agent(ex, {"python3"}, dir_ / "missing", PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_EQ(no_dir.error().message(), "failed to start the agent process");
    co_return;
  }());
  EXPECT_TRUE(logged("cannot start agent `korvane-no-such-agent --acp`: No such file or directory"));
}

TEST_F(AgentTest, CloseWaitsOnlyAsLongAsTheAgentNeeds) {
  auto cmd = agent(Json::object());
  block_on([&]() -> Task<void> {
    auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_TRUE((co_await acp_initialize(*conn)).ok());
    // The agent exits when its input closes, well before the 3 s it would
    // be given.
    auto closing = std::chrono::steady_clock::now();
    co_await close_agent(std::move(*conn));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  }());
}

TEST_F(AgentTest, PromptAsATaskReportsItsReplyOnceDone) {
  // The update comes once the agent has the prompt, and so after anything
  // reported before the reply.
  auto cmd = agent(R"({"methods": {"session/prompt": [{"update": {"sessionUpdate": "agent_message_chunk"}},
                                                       {"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}]}})");
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = spawn_agent(ex, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    auto channel = make_channel<Result<std::string>>();
    auto replies = std::move(channel.second);
    auto tx = std::move(channel.first);
    JoinHandle prompt = start_prompt(ex, *conn, "sess-1", "work", [tx](Result<std::string> r) { tx.send(std::move(r)); });
    EXPECT_TRUE(co_await conn->notices.recv());
    EXPECT_FALSE(replies.try_recv());  // still working
    send_session_cancel(*conn, "sess-1");
    auto reply = co_await replies.recv();
    EXPECT_EQ(**reply, "cancelled");
    co_await close_agent(std::move(*conn));
  }());
}

// An owner busy elsewhere while the agent floods: with pacing on, the
// reader stops once some hundred notices wait and reads on once they are
// taken; with it off, nothing holds the reader up.
TEST_F(AgentTest, PacedReaderStopsWhileManyNoticesWait) {
  const fs::path written = dir_ / "written";
  Json scenario = Json::object();
  scenario["stdout_pipe"] = kFloodPipe;
  scenario["methods"]["session/prompt"] =
      Json::array({Json{{"flood", "chunk"}, {"written", written.string()}}, Json{{"no_reply", true}}});
  auto cmd = agent(scenario);
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = spawn_agent(ex, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
    EXPECT_TRUE((co_await acp_initialize(*conn)).ok());
    conn->core->pace_notices = true;
    JoinHandle prompt = start_prompt(ex, *conn, "sess-1", "work", [](Result<std::string>) {});
    auto drain = [&] {
      size_t n = 0;
      while (conn->notices.try_recv()) ++n;
      return n;
    };
    co_await conn->notices.ready();
    // The agent wrote more than may wait, and a reader that does not stop
    // has had the turns to read it all.
    EXPECT_TRUE(co_await until([&] { return flooded(written) >= 3000; }, kFloodLimit));
    co_await korvane::testing::pass_the_loop(turns_to_read(kFloodPipe));
    const size_t paced = drain();
    EXPECT_GT(paced, 0u);
    EXPECT_LT(paced, 2000u);  // the queue's bound plus one read
    // Reading goes on once they are taken.
    EXPECT_EQ((co_await (conn->notices.ready() || sleep_for(kFloodLimit))).index(), 0u);

    conn->core->pace_notices = false;
    (void)drain();
    // Once the agent wrote this many more and the reader had the turns to
    // read them and what the pipe held before, they are all waiting, none
    // taken.
    const size_t from = flooded(written);
    EXPECT_TRUE(co_await until([&] { return flooded(written) >= from + 3000; }, kFloodLimit));
    co_await korvane::testing::pass_the_loop(turns_to_read(2 * kFloodPipe));
    EXPECT_GT(drain(), 2000u);
    co_await prompt.stop();
    co_await close_agent(std::move(*conn));
  }());
}

// Notices that cost much to hold: paced, the reader stops once they cost
// enough, long before there are many of them; unpaced and never taken, what
// waits stays bounded and the rest is dropped, with one warning.
TEST_F(AgentTest, NoticesWaitOrAreDroppedByWhatTheyCostToHold) {
  constexpr size_t kText = 256 * 1024;  // a notice costs a little more
  const fs::path written = dir_ / "written";
  Json scenario = Json::object();
  scenario["stdout_pipe"] = kFloodPipe;
  scenario["methods"]["session/prompt"] = Json::array(
      {Json{{"flood", std::string(kText, 'n')}, {"written", written.string()}}, Json{{"no_reply", true}}});
  auto cmd = agent(scenario);
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (bool paced : {true, false}) {
      SCOPED_TRACE(paced ? "paced" : "unpaced");
      fs::remove(written);
      auto conn = spawn_agent(ex, cmd, dir_, PermissionPolicy::Allow, settings_now().agents.environment);
      auto drain = [&] {
        size_t n = 0;
        while (conn->notices.try_recv()) ++n;
        return n;
      };
      EXPECT_TRUE((co_await acp_initialize(*conn)).ok());
      conn->core->pace_notices = paced;
      JoinHandle prompt = start_prompt(ex, *conn, "sess-1", "work", [](Result<std::string>) {});
      co_await conn->notices.ready();
      if (paced) {
        // The agent wrote more than may wait (the pipe holds four notices),
        // and a reader that does not stop has had the turns to read it all.
        const size_t past_the_bound = (16u << 20) / kText + 2;
        EXPECT_TRUE(co_await until([&] { return flooded(written) >= past_the_bound; }, kFloodLimit));
        co_await korvane::testing::pass_the_loop(turns_to_read(past_the_bound * (kText + 1024)));
      } else {
        // Twice as much as may wait went past the reader, none taken.
        EXPECT_TRUE(co_await until([&] { return flooded(written) >= 2 * (64u << 20) / kText; }, kFloodLimit));
      }
      const size_t waiting = drain();
      EXPECT_GT(waiting, 0u);
      if (paced) {
        EXPECT_LE(waiting, (16u << 20) / kText + 1);
      } else {
        EXPECT_LE(waiting, (64u << 20) / kText);
        EXPECT_EQ(logs_.matching("dropping the agent's notices: more than 67108864 bytes of them wait unread").size(),
                  1u);
      }
      // Reading goes on.
      EXPECT_EQ((co_await (conn->notices.ready() || sleep_for(kFloodLimit))).index(), 0u);
      co_await prompt.stop();
      co_await close_agent(std::move(*conn));
    }
  }());
}
