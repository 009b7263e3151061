// The prompt driver against the scripted fake agent (tests/fixtures/fake_agent.py)
// running as a real child process: what reaches the owner, and that every
// source is served while the agent floods the connection with notices.
#include "acp/prompt_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acp/acp_client.hpp"
#include "../support/agent_record.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::settings_now;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Json chunk(const std::string& text) {
  return Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// An owner that writes down what it was woken for: the text of each reply
// chunk, each stop, each alarm and each quiet wake, in order.
class Recorder : public PromptOwner {
 public:
  void notice(AgentNotice&& notice) override {
    ++notices;
    if (const auto* c = std::get_if<notice::TextChunk>(&notice)) {
      // A flood's chunks are counted, not listed.
      if (c->text.size() < 16) seen.push_back(c->text);
    }
  }
  Task<void> stop(StopRequest why) override {
    seen.push_back(why == StopRequest::Cancelled ? "stop: cancelled"
                   : why == StopRequest::TimedOut ? "stop: timed out"
                                                  : "stop: interrupted");
    if (conn) send_session_cancel(*conn, "sess-1");
    co_return;
  }

  std::vector<std::string> seen;
  std::size_t notices = 0;
  AcpConnection* conn = nullptr;  // set: every stop sends session/cancel
};

class PromptDriverTest : public ::testing::Test {
 protected:
  std::vector<std::string> agent(std::vector<Json> prompt_steps) {
    Json scenario;
    scenario["methods"]["session/prompt"] = std::move(prompt_steps);
    return korvane::testing::fake_agent_command(std::move(scenario), tmp_.path / "scenario.json", record_);
  }
  // One prompt of the agent `cmd` driven for `owner`, the agent closed after it.
  Result<std::string> run_prompt(const std::vector<std::string>& cmd, PromptOwner& owner) {
    return block_on([&]() -> Task<Result<std::string>> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, tmp_.path, PermissionPolicy::Allow,
                              settings_now().agents.environment);
      PromptDriver driver(*conn, "sess-1");
      Result<std::string> r = co_await driver.run("go", owner);
      co_await close_agent(std::move(*conn));
      co_return r;
    }());
  }
  std::size_t cancels_received() {
    auto methods = korvane::testing::methods_of(korvane::testing::read_agent_record(record_.string()));
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), "session/cancel"));
  }

  korvane::testing::TempDir tmp_{"korvane-driver"};
  fs::path record_ = tmp_.path / "received.jsonl";
};

// A flood that goes on after the step that follows it: the driver must
// serve its other sources while notices keep coming.
Json flood() { return Json{{"flood", std::string(200, 'f')}}; }

}  // namespace

// The owner busy in a hook while the agent sends its last notices and then
// ends the prompt: the end may be served first, and the notices still
// queued before it are handed over before the run returns, however the
// prompt ended.
TEST_F(PromptDriverTest, EndsWithTheReplyAndHandsOverEveryNoticeBeforeIt) {
  struct Busy : Recorder {
    Busy(PromptDriver& driver, AcpConnection& conn, fs::path go_on) : conn(conn), go_on(std::move(go_on)) {
      driver.add_alarm(PromptDriver::Clock::now());
    }
    // Lets the agent go on, and returns once it has answered the prompt.
    Task<std::optional<std::string>> alarm(PromptAlarm) override {
      std::ofstream(go_on.string());
      while (conn.core->pending->size() > 0) co_await sleep_for(5ms);
      co_return std::nullopt;
    }
    AcpConnection& conn;
    fs::path go_on;
  };
  const fs::path go_on = tmp_.path / "go-on";
  struct Case {
    const char* name;
    Json end;  // the prompt's last step
    std::string ended;  // the stop reason, or the error's line
  } cases[] = {
      {"reply", Json{{"result", {{"stopReason", "max_tokens"}}}}, "max_tokens"},
      {"agent error", Json{{"error", {{"code", -32603}, {"message", "boom"}}}},
       "ACP session/prompt: agent error -32603: boom"},
      {"agent exits", Json{{"exit", 3}}, "ACP session/prompt: agent error -32603: agent process exited"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go_on);
    auto cmd = agent({Json{{"wait_path", go_on.string()}}, chunk("a"), chunk("b"), chunk("c"), c.end});
    std::vector<std::string> seen;
    Result<std::string> ended = block_on([&]() -> Task<Result<std::string>> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, tmp_.path, PermissionPolicy::Allow, settings_now().agents.environment);
      PromptDriver driver(*conn, "sess-1");
      Busy owner(driver, *conn, go_on);
      Result<std::string> r = co_await driver.run("go", owner);
      EXPECT_FALSE(conn->core->pace_notices);
      seen = owner.seen;
      co_await close_agent(std::move(*conn));
      co_return r;
    }());
    EXPECT_EQ(ended.ok() ? ended.value() : ended.error().one_line(), c.ended);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// What the agent writes after its reply is not the turn's, however soon it
// follows: here the reply and a notice come in one write, so the reader has
// queued the notice by the time the driver takes the reply, in every run.
TEST_F(PromptDriverTest, NoticesWrittenAfterTheReplyAreNotHandedOver) {
  const std::string after_reply = R"({"jsonrpc":"2.0","id":{id},"result":{"stopReason":"end_turn"}})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",)"
                                  R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}}}})";
  auto cmd = agent({chunk("a"), chunk("b"), Json{{"raw_latin1", after_reply}}, Json{{"no_reply", true}}});
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    Recorder owner;
    Result<std::string> ended = run_prompt(cmd, owner);
    ASSERT_TRUE(ended.ok()) << ended.error().one_line();
    EXPECT_EQ(ended.value(), "end_turn");
    EXPECT_EQ(owner.seen, (std::vector<std::string>{"a", "b"}));
  }
}

// Each stop source under a flood: the owner is told once per stop asked
// for, and the reply to its session/cancel ends the prompt.
TEST_F(PromptDriverTest, StopRequestsAreServedWhileNoticesFlood) {
  struct Case {
    const char* name;
    bool cancelled = false;  // the job's token, cancelled before the run
    bool timed_out = false;  // a time-out that has already come
    int interrupts = 0;      // values waiting on the stop channel
    std::vector<std::string> stops;
  } cases[] = {
      {"cancellation", true, false, 0, {"stop: cancelled"}},
      {"time-out", false, true, 0, {"stop: timed out"}},
      // Both ask for the one stop: whichever is served first, the other is
      // not served after it.
      {"cancellation and time-out", true, true, 0, {}},
      {"every interrupt", false, false, 2, {"stop: interrupted", "stop: interrupted"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    const int cancels = std::max<int>(1, c.interrupts);
    auto cmd = agent({flood(), Json{{"wait_cancel", cancels}}, Json{{"result", {{"stopReason", "cancelled"}}}}});
    Recorder owner;
    Result<std::string> ended = block_on([&]() -> Task<Result<std::string>> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, tmp_.path, PermissionPolicy::Allow, settings_now().agents.environment);
      owner.conn = &*conn;
      CancellationToken token;
      if (c.cancelled) token.cancel();
      auto [tx, presses] = make_channel<int>();
      for (int i = 0; i < c.interrupts; ++i) tx.send(i);
      PromptDriver driver(*conn, "sess-1");
      driver.stop_when(token);
      driver.stop_at(c.timed_out ? PromptDriver::Clock::now() : PromptDriver::Clock::time_point::max());
      driver.stop_on_each(presses);
      Result<std::string> r = co_await driver.run("go", owner);
      co_await close_agent(std::move(*conn));
      co_return r;
    }());
    ASSERT_TRUE(ended.ok()) << ended.error().one_line();
    EXPECT_EQ(ended.value(), "cancelled");
    if (c.stops.empty()) {
      EXPECT_EQ(owner.seen.size(), 1u);
    } else {
      EXPECT_EQ(owner.seen, c.stops);
    }
    EXPECT_EQ(cancels_received(), static_cast<std::size_t>(cancels));
    EXPECT_GT(owner.notices, 0u);
  }
}

// The owner's alarms come due under a flood, each once until set again,
// and the one that gives a stop reason ends the prompt with it.
TEST_F(PromptDriverTest, AlarmsComeDueWhileNoticesFloodAndMayEndThePrompt) {
  struct Alarms : Recorder {
    explicit Alarms(PromptDriver& d) : driver(d) {
      repeat = driver.add_alarm();
      last = driver.add_alarm();
    }
    // Set by the flood's first notice: the alarms come due while it goes on.
    void notice(AgentNotice&& n) override {
      if (notices == 0) driver.set_alarm(repeat, PromptDriver::Clock::now());
      Recorder::notice(std::move(n));
    }
    Task<std::optional<std::string>> alarm(PromptAlarm a) override {
      if (a == last) co_return std::string("given up");
      seen.push_back("repeat");
      const bool again = ++repeats < 3;
      driver.set_alarm(again ? repeat : last, PromptDriver::Clock::now() + 10ms);
      co_return std::nullopt;
    }
    PromptDriver& driver;
    PromptAlarm repeat, last;
    int repeats = 0;
  };
  auto cmd = agent({flood(), Json{{"no_reply", true}}});
  std::vector<std::string> seen;
  Result<std::string> ended = block_on([&]() -> Task<Result<std::string>> {
    auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, tmp_.path, PermissionPolicy::Allow, settings_now().agents.environment);
    PromptDriver driver(*conn, "sess-1");
    Alarms owner(driver);
    Result<std::string> r = co_await driver.run("go", owner);
    seen = owner.seen;
    co_await close_agent(std::move(*conn));
    co_return r;
  }());
  ASSERT_TRUE(ended.ok()) << ended.error().one_line();
  EXPECT_EQ(ended.value(), "given up");
  EXPECT_EQ(seen, (std::vector<std::string>{"repeat", "repeat", "repeat"}));
}

// An agent that goes quiet wakes the owner once for that stretch, however
// long it stays quiet; the next notice starts a new stretch. The agent goes
// on only once the owner was woken.
TEST_F(PromptDriverTest, AQuietAgentWakesTheOwnerOncePerStretch) {
  struct Quiet : Recorder {
    std::optional<std::chrono::steady_clock::duration> quiet_limit() const override { return 20ms; }
    void quiet() override {
      seen.push_back("quiet");
      // Only the stretch after the first notice lets the agent go on.
      if (notices > 0) std::ofstream(go_on.string());
    }
    fs::path go_on;
  };
  Quiet owner;
  owner.go_on = tmp_.path / "go-on";
  auto cmd = agent({chunk("a"), Json{{"wait_path", owner.go_on.string()}}, Json{{"sleep", 0.3}}, chunk("b"),
                    Json{{"result", {{"stopReason", "end_turn"}}}}});
  Result<std::string> ended = run_prompt(cmd, owner);
  ASSERT_TRUE(ended.ok()) << ended.error().one_line();
  // The agent may send "a" more than 20 ms after the prompt went out, and
  // reply more than 20 ms after "b". Between them it waits for the wake,
  // then stays quiet far longer than the limit.
  auto& seen = owner.seen;
  if (!seen.empty() && seen.front() == "quiet") seen.erase(seen.begin());
  if (!seen.empty() && seen.back() == "quiet") seen.pop_back();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "quiet", "b"}));
}
