// execute_job: the job's recorder, failures turned into outcomes, and the
// clean-up after every run.
#include "worker/job_wrapper.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../freecad/fake_freecad.hpp"
#include "../support/immutable_file.hpp"
#include "../runner/runner_fixture.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it has to outlive the object; the tests pass literals. The
  // old value is copied before setenv, which may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty if the variable was not set, which differs from being set to an empty string: the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

class JobWrapperTest : public korvane::testing::RunnerFixture {
 protected:
  // A test that passes no token gets a fresh one that nobody cancels.
  JobOutcome execute(Job j, CancellationToken token = {}) {
    take_settings();
    return block_on(execute_job(client, ctx, j, token)).outcome;
  }
};

TEST_F(JobWrapperTest, FailedRunBecomesFailedWithItsErrorEvent) {
  start_backend({{"a.dxf", "j/missing.dxf"}});  // the object is not in storage
  use_agent(Json::object());
  JobOutcome outcome = execute(job());
  const auto* failed = std::get_if<JobFailed>(&outcome);
  ASSERT_TRUE(failed);
  // Finding the text at position 0 is a test for a prefix; the cause after the last colon is left
  // open.
  EXPECT_EQ(failed->error.rfind("download input a.dxf: download j/missing.dxf: ", 0), 0u) << failed->error;
  EXPECT_FALSE(failed->summary);
  // The error is recorded before the removal, so a failed run is cleaned up and still reports why
  // it failed.
  EXPECT_EQ(event_codes(), (std::vector<std::string>{"error", "workspace_removed"}));
  EXPECT_EQ(event_rows()[0]["message"], failed->error);
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(JobWrapperTest, CodedFailureShowsItsMessageAlone) {
  start_backend({{"part.dxf", "j/part.dxf"}}, {"0\nEOF\n"});
  use_agent(Json::object());
  korvane::testing::ReservedPort nobody;
  ctx.host_tools.freecad = freecad_rpc_client(nobody.url(), std::nullopt);
  Job j = job();
  j.builtin_agent = "kestrelyn";
  JobOutcome outcome = execute(j);
  const auto* failed = std::get_if<JobFailed>(&outcome);
  ASSERT_TRUE(failed);
  // No step is put in front of the message, unlike the "download input a.dxf: " of an uncoded
  // failure. The code goes to the event, whose kind is still "error".
  EXPECT_EQ(failed->error, "FreeCAD could not be started on the worker.");
  auto error = event_with_code("freecad_unavailable");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["kind"], "error");
  // The run stopped before anything was sent to the agent.
  EXPECT_TRUE(agent_received().empty());
}

// The unknown engine would make the job fail, but its token is already cancelled. Cancellation
// wins, no error row may appear, and the workspace still has to go.
TEST_F(JobWrapperTest, FailureOfACancelledJobIsACancellation) {
  start_backend();
  use_agent(Json::object());
  Job j = job();
  j.engine = "nope";
  CancellationToken token;
  token.cancel();
  JobOutcome outcome = execute(j, token);
  EXPECT_TRUE(std::holds_alternative<JobCancelled>(outcome));
  EXPECT_FALSE(event_with_code("error").has_value());
  for (const auto& row : event_rows()) EXPECT_NE(row["kind"], "error");
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(JobWrapperTest, CleansUpAfterEveryRun) {
  struct Case {
    const char* name;
    bool keep;
  };
  for (const Case& c : {Case{"workspace removed", false}, Case{"workspace kept", true}}) {
    SCOPED_TRACE(c.name);
    // gtest calls these hooks once per test, so each pass calls them itself to start from a fresh
    // fixture. The last SetUp is matched by gtest's own TearDown.
    TearDown();
    SetUp();
    fs::create_directories(dir_ / "home");
    ScopedEnv home("HOME", (dir_ / "home").string());
    ScopedEnv store("CLAUDE_CONFIG_DIR", (dir_ / "claude").string());
    start_backend();
    ctx.keep_workspaces = c.keep;
    // canonical throws for a path that does not exist, so the work root has to be there before the
    // expected path is built.
    fs::create_directories(ctx.work_root);
    // The agent reports paths under the canonical workspace and the home directory.
    const std::string ws = (fs::canonical(ctx.work_root) / kJobId).string();
    // The reply names both directories in full. The summary and the event must show the workspace
    // file as outputs/a.txt and the home directory as ~.
    Json agent = prompt_steps({reply_chunk("Wrote " + ws + "/outputs/a.txt from " + (dir_ / "home").string() + "/notes"),
                               Json{{"result", {{"stopReason", "end_turn"}}}}});
    // Makes the fake agent leave a transcript, without which the check for an empty projects
    // directory would prove little.
    agent["transcript"] = true;
    use_agent(agent);

    JobOutcome outcome = execute(job());
    const auto* ok = std::get_if<JobSucceeded>(&outcome);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->summary, "Wrote outputs/a.txt from ~/notes");
    std::vector<std::string> messages;
    for (const auto& row : event_rows())
      if (row["kind"] == "agent_message") messages.push_back(row["message"]);
    EXPECT_EQ(messages, std::vector<std::string>{"Wrote outputs/a.txt from ~/notes"});
    EXPECT_EQ(fs::exists(workspace()), c.keep);
    EXPECT_EQ(event_with_code("workspace_removed").has_value(), !c.keep);
    // The agent's transcripts go whether or not the workspace stays.
    ASSERT_TRUE(fs::exists(dir_ / "claude" / "projects"));
    EXPECT_TRUE(fs::is_empty(dir_ / "claude" / "projects"));
  }
}

using korvane::testing::set_immutable;

TEST_F(JobWrapperTest, WorkspaceLeftBehindIsLoggedAtWarnAMissingOneAtDebug) {
  struct Case {
    const char* name;
    // What the agent does to its workspace before it starts.
    const char* script;
    const char* level;
  };
  const Case cases[] = {
      {"removed by the agent", "rm -rf \"$PWD\"", "DEBUG"},
      {"holds a file that cannot be removed", "touch outputs/stuck", "WARN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const bool stuck = std::string(c.level) == "WARN";
    // Tries the flag on a throwaway file first, since it may need rights or a file system that are
    // not there. Skipping leaves the whole test, but the first case has run by then. The flag is
    // cleared again so that the probe directory can be deleted.
    if (stuck) {
      fs::create_directories(dir_ / "probe");
      std::ofstream(dir_ / "probe" / "f") << "x";
      if (!set_immutable(dir_ / "probe" / "f", true)) GTEST_SKIP() << "no immutable flag on this file system";
      set_immutable(dir_ / "probe" / "f", false);
    }
    start_backend();
    use_agent(prompt_steps({Json{{"result", {{"stopReason", "end_turn"}}}}}));
    // The flag is set from the test once the agent has made the file; the
    // agent waits for that before it goes on.
    std::string script = std::string(c.script) + "; ";
    if (stuck) script += "while [ ! -e outputs/stuck.set ]; do sleep 0.02; done; ";
    // With -c, the word after the script becomes $0, so the final "sh" fills that place and the
    // agent's own arguments arrive whole in "$@".
    ctx.engines.back().command = {"/bin/sh", "-c", script + "exec \"$@\"", "sh"};
    for (const auto& part : korvane::testing::fake_agent_argv(dir_ / "agent-fake.json"))
      ctx.engines.back().command.push_back(part);
    std::thread marker;
    if (stuck) {
      marker = std::thread([this] {
        const fs::path file = workspace() / "outputs" / "stuck";
        // Gives the agent about five seconds (500 times 10 ms) to create the file. The flag is set
        // before stuck.set is written; the other way round, the agent could finish while the file
        // was still removable.
        for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        set_immutable(file, true);
        std::ofstream(workspace() / "outputs" / "stuck.set") << "";
      });
    }
    JobOutcome outcome = execute(job());
    // Destroying a thread that is still joinable ends the process. The first case starts none,
    // hence the check.
    if (marker.joinable()) marker.join();
    if (stuck) {
      EXPECT_TRUE(fs::exists(workspace() / "outputs" / "stuck"));
      // While the flag is set the file cannot be deleted, so it is cleared before the fixture's
      // directory is cleaned up.
      set_immutable(workspace() / "outputs" / "stuck", false);
    } else {
      // Its outputs went with it, so the upload cannot list them.
      EXPECT_TRUE(std::holds_alternative<JobFailed>(outcome));
    }
    EXPECT_FALSE(event_with_code("workspace_removed").has_value());
    auto lines = logged("could not remove " + workspace().string() + ": ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.level), std::string::npos) << lines[0];
  }
}

TEST(CheckJobId, OnlyOnePlainFileNameComponentPasses) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // An id has to be a single path component of 1 to 255 bytes without a slash or NUL, and neither
  // "." nor "..". Dots within a longer name are fine, so "..hidden" passes. ".engine-status" has a
  // valid form but is refused with its own message, as the worker keeps a folder of that name.
  const Case cases[] = {
      {"job-1", ""},
      {"0b7e-..-x", ""},
      {"..hidden", ""},
      {std::string(255, 'a'), ""},
      {"", "job id \"\" is not a plain file name"},
      {".", "job id \".\" is not a plain file name"},
      {"..", "job id \"..\" is not a plain file name"},
      {"../evil", "job id \"../evil\" is not a plain file name"},
      {"/tmp/victim", "job id \"/tmp/victim\" is not a plain file name"},
      {"a/", "job id \"a/\" is not a plain file name"},
      {std::string("a\0b", 3), "job id \"a\\u0000b\" is not a plain file name"},
      {std::string(256, 'a'), "job id \"" + std::string(256, 'a') + "\" is not a plain file name"},
      {".engine-status", "job id \".engine-status\" names the worker's engine-status folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Status got = check_job_id(c.id);
    EXPECT_EQ(got ? std::string() : got.error().one_line(), c.error);
  }
}

TEST_F(JobWrapperTest, HostileIdFailsWithoutTouchingTheDisk) {
  start_backend();
  use_agent(Json::object());
  // This is where "../evil" leads from the work root. The directory planted inside it would vanish
  // if clean-up ever followed the id.
  const fs::path beside = ctx.work_root.parent_path() / "evil";
  fs::create_directories(beside / "keep");
  Job j = job();
  j.id = "../evil";
  JobOutcome outcome = execute(j);
  const auto* failed = std::get_if<JobFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "job id \"../evil\" is not a plain file name");
  EXPECT_TRUE(fs::exists(beside / "keep"));
  // The test does not create the work root itself, so its absence shows that the id was refused
  // before any workspace was made.
  EXPECT_FALSE(fs::exists(ctx.work_root));
  std::vector<std::string> errors;
  for (const auto& row : event_rows())
    if (row["kind"] == "error") errors.push_back(row["message"]);
  // The refusal is still reported to the backend, and only once.
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
