// run_job end to end against the fake backend and the scripted fake agent:
// what reaches the agent, job_events, storage and job_artifacts, and which
// outcome each way of ending gives.
#include "runner/job_runner.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../freecad/fake_freecad.hpp"
#include "acp/acp_client.hpp"
#include "runner_fixture.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class JobRunnerTest : public korvane::testing::RunnerFixture {
 protected:
  // Runs one job to its end. The event log lives only as long as this call, so whether recording
  // was stopped is copied into recording_off before returning.
  Result<JobOutcome> run(const Job& j, CancellationToken token = {}) {
    take_settings();
    JobEventLog events(new_event_translator(j.builtin_agent.has_value(), {workspace().string()}), client, j.id);
    auto r = block_on(run_job(workspace(), client, ctx, j, events, token, session_ids));
    recording_off = !events.recording();
    return r;
  }
  // Handed to run_job by reference and filled with the sessions it opened. It is not emptied
  // between runs, so a test that runs several jobs and checks it must clear it.
  std::vector<std::string> session_ids;
  bool recording_off = false;
};

// Folds error, success, failure and cancellation into one string, so a table case can state its
// outcome in one field. Whatever is not one of the first three reads as "cancelled".
std::string describe(const Result<JobOutcome>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  if (std::holds_alternative<JobSucceeded>(*r)) return "succeeded";
  if (const auto* f = std::get_if<JobFailed>(&*r)) return "failed: " + f->error;
  return "cancelled";
}

TEST_F(JobRunnerTest, PlainJobRunsThroughEveryPhase) {
  // Two inputs share the name a.dxf but come from different objects, and their contents follow in
  // the same order.
  start_backend({{"a.dxf", "j/one.dxf"}, {"a.dxf", "j/two.dxf"}}, {"first", "second"});
  fs::create_directories(workspace());
  std::ofstream(workspace() / "stale.txt") << "from an earlier try";
  Json agent = prompt_steps({reply_chunk("Modelled the bracket."), write_request("outputs/result.txt", "done"),
                             write_request("outputs/model.step", "ISO-10303"), Json{{"result", {{"stopReason", "end_turn"}}}}});
  // The agent offers only low and medium, while the job below asks for high, so the nearest
  // offered value, medium, has to be chosen.
  agent["methods"]["session/new"] = Json::array({Json{{"result",
      {{"sessionId", "sess-1"},
       {"configOptions", Json::array({Json{{"id", "effort"}, {"category", "thought_level"},
                                           {"options", Json::array({Json{{"value", "low"}}, Json{{"value", "medium"}}})}}})}}}}});
  agent["methods"]["session/set_config_option"] = Json::array({Json{{"result", Json::object()}}});
  // Name and version feed the text of the agent_started event, "Started Fake 1.2 (engine fake)".
  agent["methods"]["initialize"] = Json::array({Json{{"result",
      {{"protocolVersion", 1}, {"agentInfo", {{"name", "Fake"}, {"version", "1.2"}}}}}}});
  use_agent(agent);

  auto r = run(job(Json{{"effort", "high"}}));
  ASSERT_EQ(describe(r), "succeeded");
  // The summary is what the agent said in its streamed message.
  EXPECT_EQ(std::get<JobSucceeded>(*r).summary, "Modelled the bracket.");

  // Inputs: the earlier workspace is gone, equal names are told apart.
  EXPECT_FALSE(fs::exists(workspace() / "stale.txt"));
  std::stringstream one, two;
  one << std::ifstream(workspace() / "inputs" / "a.dxf").rdbuf();
  // The second of two equal names gets its number before the extension, so the file type stays
  // readable from the name.
  two << std::ifstream(workspace() / "inputs" / "a (2).dxf").rdbuf();
  EXPECT_EQ(one.str(), "first");
  EXPECT_EQ(two.str(), "second");

  // The agent: its cwd, the generic prompt with the local names, the nearest effort.
  const std::string canonical = fs::canonical(workspace()).string();
  auto sessions = agent_received("session/new");
  ASSERT_EQ(sessions.size(), 1u);
  // The agent is given the workspace with its links resolved, here and in the prompt text, so both
  // name the same folder.
  EXPECT_EQ(sessions[0]["params"]["cwd"], canonical);
  EXPECT_EQ(sessions[0]["params"]["mcpServers"], Json::array());
  auto prompts = agent_received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  std::string prompt = prompts[0]["params"]["prompt"][0]["text"];
  EXPECT_NE(prompt.find("- inputs/a.dxf\n- inputs/a (2).dxf"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(canonical), std::string::npos);
  auto efforts = agent_received("session/set_config_option");
  // One request is enough: the effort is set once, between opening the session and sending the
  // prompt.
  ASSERT_EQ(efforts.size(), 1u);
  EXPECT_EQ(efforts[0]["params"], (Json{{"sessionId", "sess-1"}, {"configId", "effort"}, {"value", "medium"}}));

  // Events, in the order they happened.
  EXPECT_EQ(event_codes(), (std::vector<std::string>{"inputs_downloaded", "agent_started", "effort_set",
                                                     "agent_message", "outputs_uploaded"}));
  auto downloaded = event_with_code("inputs_downloaded");
  EXPECT_EQ((*downloaded)["message"], "Downloaded 2 input file(s): a.dxf, a (2).dxf");
  EXPECT_EQ((*downloaded)["payload"],
            (Json{{"code", "inputs_downloaded"}, {"count", 2}, {"files", "a.dxf, a (2).dxf"}}));
  EXPECT_EQ((*event_with_code("agent_started"))["message"], "Started Fake 1.2 (engine fake)");
  EXPECT_EQ((*event_with_code("effort_set"))["payload"]["effort"], "medium");
  EXPECT_EQ((*event_with_code("outputs_uploaded"))["payload"]["count"], 2);

  // Outputs: uploaded in name order, each recorded with its object path.
  auto rows = artifact_rows();
  // The agent wrote result.txt first, yet model.step comes first here, as the upload goes by name
  // and not by time of writing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "model.step");
  EXPECT_EQ(rows[0]["mime_type"], "model/step");
  // "ISO-10303" is 9 bytes long.
  EXPECT_EQ(rows[0]["size_bytes"], 9);
  EXPECT_EQ(rows[1]["name"], "result.txt");
  EXPECT_EQ(rows[1]["mime_type"], "text/plain");
  EXPECT_EQ(rows[1]["kind"], "output");
  // The object name starts with a random version 4 UUID: the third group begins with 4 and the
  // fourth with 8, 9, a or b. It keeps files of equal names apart in storage.
  std::regex path_form("job-1/output/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-result\\.txt");
  EXPECT_TRUE(std::regex_match(rows[1]["storage_path"].get<std::string>(), path_form)) << rows[1]["storage_path"];
  auto stored = backend->requests_to("/storage/v1/object/job-artifacts/" + rows[1]["storage_path"].get<std::string>());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["body"], "done");
  // With x-upsert false, storage is asked to refuse an object that already exists instead of
  // overwriting it.
  EXPECT_EQ(stored[0]["headers"]["x-upsert"], "false");
}

// One way for a prompt to end and what must follow. The cases are filled by position, so they have
// to spell out cancel_before and timeout although these have defaults; only the last field can be
// left off.
struct StopCase {
  const char* name;
  // The steps the fake agent plays when it receives session/prompt.
  std::vector<Json> prompt;
  bool cancel_before = false;
  std::chrono::seconds timeout{30};
  std::string outcome;
  bool uploads;
  // How many session/cancel messages the agent must have received: 0 when it stops by itself, 1
  // after a time-out or a cancellation.
  size_t cancels;
  // Set where the agent doesn't answer session/cancel within its grace and is killed.
  bool grace_warning = false;
};

TEST_F(JobRunnerTest, HowThePromptEndsDecidesTheOutcome) {
  // Every case writes this file before the prompt ends, so the upload count tells whether partial
  // results are kept: they are after an early stop or a time-out, but not after a cancellation.
  const Json partial = write_request("outputs/partial.txt", "half");
  // With wait_cancel the fake holds its answer back until session/cancel arrives. Two cases then
  // answer end_turn, to show that a late normal ending does not turn a time-out or a cancellation
  // into a success.
  const std::vector<StopCase> cases = {
      {"early stop", {partial, Json{{"result", {{"stopReason", "max_tokens"}}}}}, false, 30s,
       "failed: agent stopped early: max_tokens", true, 0},
      {"stop reason compared exactly", {partial, Json{{"result", {{"stopReason", "End_turn"}}}}}, false, 30s,
       "failed: agent stopped early: End_turn", true, 0},
      // The agent's start counts against the time-out: long enough for a
      // busy machine to start the fake agent.
      {"time-out", {partial, Json{{"wait_cancel", 1}}, Json{{"result", {{"stopReason", "cancelled"}}}}}, false, 5s,
       "failed: job timed out after 5s", true, 1},
      {"time-out wins over end_turn", {partial, Json{{"wait_cancel", 1}}, Json{{"result", {{"stopReason", "end_turn"}}}}},
       false, 5s, "failed: job timed out after 5s", true, 1},
      {"cancelled before the prompt", {partial, Json{{"wait_cancel", 1}}, Json{{"result", {{"stopReason", "end_turn"}}}}},
       true, 30s, "cancelled", false, 1},
      {"agent ignores session/cancel", {partial, Json{{"no_reply", true}}}, true, 30s, "cancelled", false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Renews the fixture, so that requests, events and log lines counted below belong to this case
    // alone.
    TearDown();
    SetUp();
    start_backend();
    use_agent(prompt_steps(c.prompt));
    ctx.job_timeout = c.timeout;
    // The agent's start counts against the grace of a job cancelled before
    // it: long enough for a busy machine to start the fake agent.
    ctx.prompt_timings.cancel_grace = std::chrono::seconds(5);
    CancellationToken token;
    // The token is already cancelled when run_job is called, yet the agent is still started and
    // told to cancel in the proper way. That is why agent_started is among the codes expected
    // below.
    if (c.cancel_before) token.cancel();

    auto r = run(job(), token);
    EXPECT_EQ(describe(r), c.outcome);
    EXPECT_EQ(uploads(), c.uploads ? 1u : 0u);
    EXPECT_EQ(agent_received("session/cancel").size(), c.cancels);
    // The warning is expected just for the agent that never answers; one that does answer is not
    // killed for ignoring the cancel.
    EXPECT_EQ(logged("agent ignored session/cancel, killing it").size(), c.grace_warning ? 1u : 0u);
    auto codes = event_codes();
    if (c.outcome == "cancelled") {
      // Nothing after the cancellation reaches the backend.
      EXPECT_TRUE(recording_off);
      EXPECT_EQ(codes, std::vector<std::string>{"agent_started"});
    }
    if (c.timeout == 2s) {
      auto timed_out = event_with_code("timed_out");
      ASSERT_TRUE(timed_out);
      EXPECT_EQ((*timed_out)["kind"], "error");
      EXPECT_EQ((*timed_out)["message"], "Timed out after 2s, stopping the agent");
      EXPECT_EQ((*timed_out)["payload"], (Json{{"code", "timed_out"}, {"seconds", 2}}));
    }
  }
}

// A job cancelled while its agent starts: once the session is open the
// agent is sent session/cancel, and its grace counts from there, not from
// the moment the cancel was seen, so the start does not eat into it.
TEST_F(JobRunnerTest, CancelDuringTheAgentsStartGivesTheWholeGraceAfterSessionCancel) {
  start_backend();
  const Json initialized = {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}, {"authMethods", Json::array()}};
  // The grace must outlast the start with room for a Python agent that
  // starts slowly on a busy host: a start longer than the grace is given up.
  const auto start_takes = 2000ms;
  const auto grace = 7s;
  // The fake takes its sleep in seconds, so 2000 ms becomes 2.0. The prompt is never answered, so
  // the run can only end when the grace has run out.
  use_agent({{"methods",
              {{"initialize", {{{"sleep", start_takes.count() / 1000.0}}, {{"result", initialized}}}},
               {"session/prompt", {{{"no_reply", true}}}}}}});
  ctx.prompt_timings.cancel_grace = grace;
  CancellationToken token;
  // Cancelled before the run, so the cancel is seen while the agent is still in its slow start.
  token.cancel();

  auto start = std::chrono::steady_clock::now();
  auto r = run(job(), token);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(describe(r), "cancelled");
  EXPECT_EQ(agent_received("session/cancel").size(), 1u);
  EXPECT_EQ(logged("agent ignored session/cancel, killing it").size(), 1u);
  // The start takes 2 s and the grace 7 s, so the run must last at least 9 s. A grace counted from
  // the cancel itself would end it after about 7 s and fail here.
  EXPECT_GE(took, start_takes + grace);
}

TEST_F(JobRunnerTest, FailedSessionEndsTheRunWithoutUpload) {
  struct Case {
    const char* name;
    Json agent;
    std::string error;
    // Tells whether the session got as far as the prompt; the effort is set before it, so a
    // refused effort means that no prompt is sent.
    bool prompt_sent;
  };
  const Json partial = write_request("outputs/partial.txt", "half");
  // This agent offers exactly the effort the job asks for, so the request is sent, and then
  // refuses it. The end_turn step is never reached.
  Json bad_effort = prompt_steps({Json{{"result", {{"stopReason", "end_turn"}}}}});
  bad_effort["methods"]["session/new"] = Json::array({Json{{"result",
      {{"sessionId", "sess-1"},
       {"configOptions", Json::array({Json{{"id", "effort"}, {"category", "thought_level"},
                                           {"options", Json::array({Json{{"value", "high"}}})}}})}}}}});
  bad_effort["methods"]["session/set_config_option"] =
      Json::array({Json{{"error", {{"code", -32602}, {"message", "no such option"}}}}});
  // An agent that exits is reported in the same form as one that answers with an error, with code
  // -32603 and "agent process exited" as the message, although the agent itself sent neither.
  const std::vector<Case> cases = {
      {"prompt answered with an error",
       prompt_steps({partial, Json{{"stderr", "stack trace line"}}, Json{{"error", {{"code", -32603}, {"message", "boom"}}}}}),
       "ACP session/prompt: agent error -32603: boom", true},
      {"agent exits during the prompt", prompt_steps({partial, Json{{"stderr", "stack trace line"}}, Json{{"exit", 3}}}),
       "ACP session/prompt: agent error -32603: agent process exited", true},
      {"effort request refused", bad_effort, "ACP session/set_config_option: agent error -32602: no such option", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_backend();
    use_agent(c.agent);
    // All cases ask for an effort, but only bad_effort's session offers the option; the other two
    // go on to the prompt without setting it.
    auto r = run(job(Json{{"effort", "high"}}));
    // A broken session is an error of run_job, not a JobFailed outcome, which is kept for prompts
    // that came to an end.
    EXPECT_EQ(describe(r), "error: " + c.error);
    // The first two agents had already written outputs/partial.txt; unlike after a time-out, it is
    // not uploaded.
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(agent_received("session/prompt").size(), c.prompt_sent ? 1u : 0u);
    // The log writes the message's line breaks as "\n".
    auto warned = logged("agent failed: " + c.error + "\\nagent stderr:\\n");
    ASSERT_EQ(warned.size(), 1u);
    // Only the two scripts that reach the prompt print to stderr, so only their warning can carry
    // that line.
    if (c.prompt_sent) {
      EXPECT_NE(warned[0].find("stack trace line"), std::string::npos) << warned[0];
    }
    EXPECT_FALSE(event_with_code("effort_set"));
    // The session was open, so what the agent kept of it is the caller's to remove.
    EXPECT_EQ(session_ids, std::vector<std::string>{"sess-1"});
    // The same fixture object serves all cases and SetUp leaves this list alone, so the next case
    // would otherwise find two ids.
    session_ids.clear();
  }
}

// Failures in choosing or starting the agent. They come after the inputs are fetched but before
// any message is sent to an agent.
TEST_F(JobRunnerTest, RunFailsBeforeTheAgentStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> builtin_agent;
    std::optional<std::string> engine;
    bool missing_program;
    std::string error;
  };
  // Built-in names are compared with their case, and an empty name counts as given: it is refused
  // as unknown and not taken for a job without a built-in agent.
  const std::vector<Case> cases = {
      {"built-in agent in another case", "KESTRELYN", std::nullopt, false,
       "this worker does not know built-in agent KESTRELYN"},
      {"empty built-in agent", "", std::nullopt, false, "this worker does not know built-in agent "},
      {"engine not configured", std::nullopt, "nope", false, "this worker does not run engine nope"},
      {"agent program missing", std::nullopt, std::nullopt, true, "failed to start the agent process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_backend({{"part.dxf", "j/part.dxf"}}, {"0\nEOF\n"});
    // The job names no engine in this case, and the expected failure shows that the one added here
    // is picked. Its path lies in the test's own folder, where no such program exists.
    if (c.missing_program) {
      ctx.engines.push_back(Engine{"gone", {(dir_ / "no-such-agent").string()}});
    } else {
      // The agent gets an empty script, as it is never meant to be asked anything.
      use_agent(Json::object());
    }
    Job j = job();
    j.builtin_agent = c.builtin_agent;
    j.engine = c.engine;
    auto r = run(j);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The inputs were fetched and announced before the failure.
    EXPECT_TRUE(fs::exists(workspace() / "inputs" / "part.dxf"));
    EXPECT_EQ(event_codes(), std::vector<std::string>{"inputs_downloaded"});
    EXPECT_TRUE(agent_received().empty());
    // The "agent failed" warning goes with a session that broke down; here none was begun, and the
    // caller learns of the failure from the returned error alone.
    EXPECT_TRUE(logged("agent failed").empty());
  }
}

TEST_F(JobRunnerTest, FailedDownloadNamesTheInputAndKeepsEarlierFiles) {
  // The second object is missing from storage.
  start_backend({{"a.dxf", "j/a.dxf"}, {"dir/b.dxf", "j/b.dxf"}}, {"first"});
  // The agent is ready to run, so its empty request log below shows that the failed download
  // stopped the job first.
  use_agent(Json::object());
  auto r = run(job());
  ASSERT_FALSE(r.ok());
  // The chain runs from the outside in: first the input under the user's name for it, then the
  // storage object behind it.
  EXPECT_EQ(r.error().chain()[0], "download input dir/b.dxf");
  EXPECT_EQ(r.error().chain()[1], "download j/b.dxf");
  EXPECT_TRUE(fs::exists(workspace() / "inputs" / "a.dxf"));
  // The download is announced only once all inputs are there, so a.dxf alone, though it stays on
  // disk, gives no event.
  EXPECT_TRUE(event_rows().empty());
  EXPECT_TRUE(agent_received().empty());
}

TEST_F(JobRunnerTest, StalledAgentStartIsGivenUp) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::seconds timeout;
    std::string error;
    const char* limit_scale = nullptr;  // the test knob on the requests' own limits
  };
  // Three limits can end a start that never answers, and each case makes a different one run out
  // first. In the last, the scale of 0.005 brings the request's limit down to 600 ms, so the full
  // limit is 120 s, and the 30 s of the job are not reached.
  const std::vector<Case> cases = {
      {"after the job was cancelled", true, 30s, "the agent did not answer after the job was cancelled"},
      {"after the job time-out", false, 1s, "the agent did not start within 1s"},
      {"at the request's own limit", false, 30s, "ACP initialize: no answer within 600ms", "0.005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The environment belongs to the whole process, so each case either sets the variable,
    // replacing an old value, or removes it. Without this a scale would leak into the cases after
    // it.
    if (c.limit_scale) setenv(kLimitScaleVar, c.limit_scale, 1);
    else unsetenv(kLimitScaleVar);
    start_backend();
    // The fake takes the initialize request and stays silent, so no session is ever opened.
    use_agent(Json{{"methods", {{"initialize", Json::array({Json{{"no_reply", true}}})}}}});
    ctx.job_timeout = c.timeout;
    CancellationToken token;
    if (c.cancel) token.cancel();
    auto started = std::chrono::steady_clock::now();
    auto r = run(job(), token);
    // Well under the 30 s job time-out of the first and last case, so a run that merely waited for
    // that would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(describe(r), "error: " + c.error);
    // Only the cancellation stops the recording of events; a start given up for another reason
    // leaves it on.
    EXPECT_EQ(recording_off, c.cancel);
    EXPECT_EQ(logged("agent failed: " + c.error).size(), 1u);
  }
  // Later tests in this process must not run with shortened limits. The loop holds no ASSERT that
  // could return before this line.
  unsetenv(kLimitScaleVar);
}

// For a built-in job, end_turn alone is no success: the worker looks for a STEP file in the
// outputs afterwards and fails the job if there is none.
TEST_F(JobRunnerTest, BuiltinJobMustLeaveAStepModel) {
  struct Case {
    const char* name;
    std::vector<Json> prompt;
    std::string outcome;
    std::vector<std::string> codes;
    size_t uploads;
  };
  const Json end = Json{{"result", {{"stopReason", "end_turn"}}}};
  // Two uploads are expected for one model, because report.md, which the agent's script does not
  // write, is uploaded next to part.step. Without a model nothing goes up, and no outputs_uploaded
  // event follows.
  const std::vector<Case> cases = {
      {"with a model",
       {write_request("outputs/part.step", "ISO-10303"), reply_chunk("One model."), end},
       "succeeded",
       {"inputs_downloaded", "drawings_found", "agent_started", "agent_message", "models_ready", "outputs_uploaded"},
       2},
      {"without a model",
       {reply_chunk("Could not do it."), end},
       "failed: The agent finished without producing a STEP model.",
       {"inputs_downloaded", "drawings_found", "agent_started", "agent_message", "no_step_output"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_backend({{"part.dxf", "j/part.dxf"}}, {"0\nSECTION\n0\nEOF\n"});
    // Started after the backend, whose process would otherwise hold the
    // fake's input open and keep it from stopping.
    korvane::testing::FakeFreecad freecad(Json{{"documents", Json::array({"Base"})}});
    ctx.host_tools.freecad = freecad_rpc_client(freecad.url(), std::nullopt);
    use_agent(prompt_steps(c.prompt));
    Job j = job();
    // The spelling that the worker knows; the same name in capitals is refused, as an earlier test
    // shows.
    j.builtin_agent = "kestrelyn";

    auto r = run(j);
    EXPECT_EQ(describe(r), c.outcome);
    EXPECT_EQ(event_codes(), c.codes);
    EXPECT_EQ(uploads(), c.uploads);
    EXPECT_EQ((*event_with_code("drawings_found"))["message"], "Found 1 DXF drawing(s): part.dxf");
    // No FreeCAD server is configured, so the session gets none.
    auto sessions = agent_received("session/new");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["params"]["mcpServers"], Json::array());
    // The job's title and instructions stay with the worker.
    std::string prompt = agent_received("session/prompt")[0]["params"]["prompt"][0]["text"];
    EXPECT_EQ(prompt.find("Model the bracket."), std::string::npos);
    if (c.uploads) {
      EXPECT_EQ((*event_with_code("models_ready"))["message"], "1 STEP model(s) ready: part.step");
      EXPECT_TRUE(fs::exists(workspace() / "outputs" / "report.md"));
    } else {
      EXPECT_EQ((*event_with_code("no_step_output"))["message"], "The agent finished without producing a STEP model.");
    }
  }
}

}  // namespace
