// The time limits on an agent's start requests, against the scripted fake
// agent (tests/fixtures/fake_agent.py) running as a real child process.
#include "acp/acp_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/agent_record.hpp"
#include "../support/log_capture.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


// Gives each test its own scratch folder, which is the agent's working folder and also holds the
// scenario and the record of what the agent received. Tests compare that record and the captured
// warnings with what they expect.
class StartLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    record_ = dir_ / "received.jsonl";
  }

  // Turns the scripted answers into a command for the fake agent. `methods` must be valid JSON,
  // because the parse result is dereferenced directly.
  std::vector<std::string> agent(const std::string& methods) {
    return korvane::testing::fake_agent_command(Json{{"methods", *parse_json(methods)}}, dir_ / "scenario.json",
                                                record_);
  }

  korvane::testing::TempDir tmp_{"korvane-limits"};
  korvane::testing::LogCapture logs_{"warn"};
  fs::path dir_, record_;
};

// A short limit on the request a case leaves unanswered; the agent's own
// start-up counts towards the initialize limit, so it is long elsewhere.
const StartLimits kInitialize{300ms, 30s, 30s};
// The limit holds for each authenticate request, not for the log-in as a whole: with two methods
// that never answer, both warnings name 150ms and about 300ms pass in all.
const StartLimits kAuthenticate{10s, 150ms, 30s};
const StartLimits kSessionNew{10s, 30s, 300ms};

}  // namespace

// A request that is never answered is given up on at its own limit; an
// authenticate method that never answers is a failed method like any other.
TEST_F(StartLimitsTest, UnansweredStartRequestsAreGivenUp) {
  const char* kTwoMethods = R"("initialize": [{"result": {"protocolVersion": 1, "authMethods": [{"id": "browser"}, {"id": "token"}]}}])";
  // Each inner list answers one call: the first session/new gets the error that sets off logging
  // in, the second, sent after a successful authenticate, gets no answer. Where every log-in
  // method fails there is no second call, so the error reported is the one from the first.
  const char* kWantsLogin = R"("session/new": [[{"error": {"code": -32000, "message": "Authentication required"}}], [{"no_reply": true}]])";
  struct Case {
    const char* name;
    std::string methods;
    std::vector<std::string> sent;
    std::string error;  // empty: a session opens
    std::vector<std::string> warnings;
    StartLimits limits;
  } cases[] = {
      {"initialize", R"({"initialize": [{"no_reply": true}]})", {"initialize"},
       "ACP initialize: no answer within 300ms", {}, kInitialize},
      {"session/new", R"({"session/new": [{"no_reply": true}]})", {"initialize", "session/new"},
       "ACP session/new: no answer within 300ms", {}, kSessionNew},
      {"every log-in method",
       std::string("{") + kTwoMethods + "," + kWantsLogin + R"(, "authenticate": [{"no_reply": true}]})",
       {"initialize", "session/new", "authenticate", "authenticate"},
       "the agent is not logged in on this host; sign in once with the agent's own CLI: ACP session/new: agent error "
       "-32000: Authentication required",
       {"authenticate via browser failed: ACP authenticate: no answer within 150ms",
        "authenticate via token failed: ACP authenticate: no answer within 150ms"},
       kAuthenticate},
      {"the first log-in method",
       std::string("{") + kTwoMethods +
           R"(, "session/new": [[{"error": {"code": -32000, "message": "Authentication required"}}], [{"result": {"sessionId": "s2"}}]],
              "authenticate": [[{"no_reply": true}], [{"result": {}}]]})",
       {"initialize", "session/new", "authenticate", "authenticate", "session/new"}, "",
       {"authenticate via browser failed: ACP authenticate: no answer within 150ms"}, kAuthenticate},
      {"session/new after logging in",
       std::string("{") + kTwoMethods + "," + kWantsLogin + "}",
       {"initialize", "session/new", "authenticate", "session/new"},
       "ACP session/new: no answer within 300ms", {}, kSessionNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record and the captured log outlive a case, so what the case before left there would
    // otherwise count against this one.
    fs::remove(record_);
    logs_.clear();
    auto cmd = agent(c.methods);
    auto started = std::chrono::steady_clock::now();
    auto outcome = block_on([&]() -> Task<Status> {
      auto conn = spawn_agent(co_await asio::this_coro::executor, cmd, dir_, PermissionPolicy::Allow,
                              korvane::testing::settings_now().agents.environment);
      Status result;
      auto init = co_await acp_initialize(*conn, c.limits);
      if (!init.ok()) {
        result = std::move(init).error();
      } else {
        auto session = co_await acp_new_session(*conn, dir_, {}, c.limits);
        // Only EXPECT works here: a fatal ASSERT leaves with a plain `return`, which a coroutine
        // does not allow. One case opens a session, and its id "s2" comes from the second
        // session/new answer.
        if (!session.ok()) result = std::move(session).error();
        else EXPECT_EQ(session->session_id, "s2");
      }
      // Reached on both paths, so a failed start also closes the agent before the record is read
      // below.
      co_await close_agent(std::move(*conn));
      co_return result;
    }());
    // Well under the 10s and 30s limits of the other requests, so passing shows that the short
    // limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok()) << outcome.error().one_line();
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().one_line(), c.error);
    }
    EXPECT_EQ(korvane::testing::methods_of(korvane::testing::read_agent_record(record_.string())), c.sent);
    auto warnings = logs_.lines();
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
  }
}

// A scale is accepted above 0 and up to 1; zero, negative, larger, empty or partly numeric text
// and NaN give no value, so the knob cannot lengthen a limit.
TEST(StartLimits, TestKnobOnlyShortens) {
  struct Case {
    const char* text;
    std::optional<double> scale;
  } cases[] = {
      {"0.5", 0.5}, {"1", 1.0}, {"0.001", 0.001}, {"0", std::nullopt}, {"-0.5", std::nullopt}, {"2", std::nullopt},
      {"", std::nullopt}, {"fast", std::nullopt}, {"0.5s", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_limit_scale(c.text), c.scale) << c.text;

  // Defaults of 120s, 30s and 120s times 0.01 give 1200ms, 300ms and 1200ms.
  const StartLimits scaled = scale_limits(StartLimits{}, LimitScale{0.01});
  EXPECT_EQ(scaled.initialize, 1200ms);
  EXPECT_EQ(scaled.authenticate, 300ms);
  EXPECT_EQ(scaled.session_new, 1200ms);
  // Whole seconds are written in seconds, other values in milliseconds: 1500ms is not cut to 1s.
  EXPECT_EQ(limit_text(120s), "120s");
  EXPECT_EQ(limit_text(1500ms), "1500ms");
}
