/*
 * Checks the cleanup that deletes what coding agents leave on disk after a run: Claude's temp and
 * session folders, Codex rollouts and Gemini project folders. The plain tests feed names, registry
 * text and rollout first lines to helper functions. The fixture tests build engine folders below a
 * temp directory, point environment variables at it, run the cleanup and then look at which paths
 * are still there. engine_homes_now() reads those variables when it is called, so they must be set
 * before it. The captured log is checked as well, since a file left behind may have to be
 * reported.
 */
#include "engine_status/agent_leftovers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/immutable_file.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "engine_status/codex_rollouts.hpp"
#include "engine_status/transcripts.hpp"

using namespace korvane;
using korvane::testing::engine_homes_now;
namespace fs = std::filesystem;
using korvane::testing::ScopedEnv;

// An id becomes one path component below an engine's folder, so a separator, a leading slash or a
// dot name is refused. "x.y" passes, but "a..b" does not, although it has no separator.
TEST(AgentLeftoverNames, SessionIdsThatNameOnlyThemselves) {
  struct Case {
    // A std::string, not a C string, so that the last case keeps its three characters; a C string
    // would end after "a" and the embedded NUL would not be tested.
    std::string id;
    bool plain;
  } cases[] = {
      {"sess-1", true},
      {"01a2829d-2755-73a3-ae53-b7ac952af5f2", true},
      {"x.y", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"../other", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_session_id(c.id), c.plain) << c.id;
}

// The id has to be everything between the time stamp and ".jsonl". Comparing only the end of the
// name would take "xsess-1" for "sess-1", and a rollout of another session would be deleted.
TEST(AgentLeftoverNames, CodexRolloutOfASession) {
  const std::string id = "01a2829d-2755-73a3-ae53-b7ac952af5f2";
  struct Case {
    std::string name;
    std::string id;
    bool match;
  } cases[] = {
      {"rollout-2026-12-17T06-07-47-" + id + ".jsonl", id, true},
      {"rollout-2026-12-17T06-07-47-sess-1.jsonl", "sess-1", true},
      // Another session, or one whose id ends like ours.
      {"rollout-2026-12-17T06-07-47-" + id + ".jsonl", "sess-1", false},
      {"rollout-2026-12-17T06-07-47-xsess-1.jsonl", "sess-1", false},
      {"rollout-2026-12-17T06-07-47-sess-1x.jsonl", "sess-1", false},
      // Not the shape of a rollout.
      {"rollout-2026-12-17T06-07-47-sess-1.jsonl.tmp", "sess-1", false},
      {"rollout-2026-12-17T06:07:47-sess-1.jsonl", "sess-1", false},
      {"rollout-2026-12-17-06-07-47-sess-1.jsonl", "sess-1", false},
      {"rollout-sess-1.jsonl", "sess-1", false},
      {"2026-12-17T06-07-47-sess-1.jsonl", "sess-1", false},
      // An id that is no plain name matches nothing, not even its own file.
      {"rollout-2026-12-17T06-07-47-...jsonl", "..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_codex_rollout_of(c.name, c.id), c.match) << c.name << " / " << c.id;
}

// The lookup compares the directory as text, so "/w/job-1/" does not find "/w/job-1". The name
// found is used as a folder name, which is why a value with a slash, "..", a capital letter, no
// text or a number gives nothing. A registry of the wrong shape, cut short or empty gives nothing
// too, instead of an error.
TEST(AgentLeftoverNames, GeminiProjectNameFromTheRegistry) {
  const std::string registry = R"({"projects": {"/w/job-1": "job-1", "/w/job-2": "job-2-1", "/w/up": "../x",
    "/w/deep": "a/b", "/w/upper": "Job", "/w/empty": "", "/w/number": 7}})";
  // The cases keep registry.c_str(), so the string has to outlive them and stay unchanged.
  struct Case {
    const char* registry;
    const char* project;
    std::optional<std::string> name;
  } cases[] = {
      {registry.c_str(), "/w/job-1", "job-1"},
      {registry.c_str(), "/w/job-2", "job-2-1"},
      {registry.c_str(), "/w/job-3", std::nullopt},
      {registry.c_str(), "/w/job-1/", std::nullopt},
      {registry.c_str(), "/w/up", std::nullopt},
      {registry.c_str(), "/w/deep", std::nullopt},
      {registry.c_str(), "/w/upper", std::nullopt},
      {registry.c_str(), "/w/empty", std::nullopt},
      {registry.c_str(), "/w/number", std::nullopt},
      {"{\"projects\": [\"/w/job-1\"]}", "/w/job-1", std::nullopt},
      {"{\"projects\": {\"/w/job-1\": \"job-1\"", "/w/job-1", std::nullopt},
      {"", "/w/job-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_project_name(c.registry, c.project), c.name) << c.project;
}

// Each row drops the variable that won in the row before, so the next in order has to take over.
// An empty value counts as unset: with all four empty the base is /tmp, not an empty path.
TEST(AgentLeftoverNames, ClaudeTempBaseFollowsTheVariablesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> claude, tmpdir, tmp, temp;
    const char* base;
  } cases[] = {
      {"Claude's own first", "/c", "/d", "/e", "/f", "/c"},
      {"then TMPDIR", std::nullopt, "/d", "/e", "/f", "/d"},
      {"then TMP", std::nullopt, std::nullopt, "/e", "/f", "/e"},
      {"then TEMP", std::nullopt, std::nullopt, std::nullopt, "/f", "/f"},
      {"empty is unset", "", "", "", "", "/tmp"},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    // The guards last for one pass, so a row is judged by its own four values; nullopt stands for
    // a variable that is not set.
    ScopedEnv a("CLAUDE_CODE_TMPDIR", c.claude), b("TMPDIR", c.tmpdir), d("TMP", c.tmp), e("TEMP", c.temp);
    EXPECT_EQ(claude_temp_base(engine_homes_now()), fs::path(c.base)) << c.name;
  }
}

namespace {

// Where the engines keep things, given the variables a test sets.
struct Places {
  fs::path claude_temp;  // <temp>/claude-<uid>
  // Keeps one folder per session, session-env/<session>, beside files that all sessions share.
  fs::path claude_config;
  // Rollouts lie below it in sessions/<year>/<month>/<day>.
  fs::path codex;
  // projects.json in here maps a directory to a name, and tmp/<name> and history/<name> belong to
  // that directory.
  fs::path gemini;
};

// Gives each test its own home and temp directory and the start time of a pretended run. began_ is
// set while the fixture is constructed, before SetUp or a test makes a file, so whatever the test
// writes counts as made by the run unless its times are changed afterwards.
class AgentLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    work_ = root_ / "jobs" / "job-1";
    fs::create_directories(work_);
    // A variable inherited from the shell that starts the tests could send the cleanup to real
    // engine folders. All of these are unset first, so only HOME and TMPDIR below decide the
    // places.
    for (const char* var : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_TMPDIR", "TMP", "TEMP", "CODEX_HOME", "GEMINI_CLI_HOME"})
      env_.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (root_ / "home").string()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", (root_ / "tmp").string()));
  }

  // The guard is kept in env_, so the value stays in force after this call returns and is seen by
  // the next engine_homes_now().
  void set(const char* var, const fs::path& value) {
    env_.push_back(std::make_unique<ScopedEnv>(var, value.string()));
  }

  // Has to agree with the HOME and TMPDIR that SetUp sets; a test compares the cleanup's work with
  // these paths.
  Places default_places() const {
    return {root_ / "tmp" / claude_user_folder(), root_ / "home" / ".claude", root_ / "home" / ".codex",
            root_ / "home" / ".gemini"};
  }

  // The user id is part of the folder's name, so the path can only be built at run time.
  static std::string claude_user_folder() { return "claude-" + std::to_string(::getuid()); }

  // Makes missing parent folders and replaces the text of an existing file. It returns the path,
  // so that a file can be made right inside a list of expected paths.
  fs::path file(const fs::path& path, const std::string& text = "x\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // What each engine keeps of a session `session` run in `dir`: the paths
  // that belong to that run alone.
  std::vector<fs::path> run_leftovers(const Places& p, const fs::path& dir, const std::string& session,
                                      const std::string& gemini_name) {
    // The name comes from the helper the program itself offers, so these tests check where the
    // folder is looked for, not how a directory turns into a name.
    const std::string claude_name = claude_project_dir_name(dir.string());
    file(p.claude_temp / claude_name / session / "tasks" / "b1.output", "ls output\n");
    file(p.claude_config / "session-env" / session / "hook-0.sh");
    const fs::path rollout = p.codex / "sessions" / "2026" / "12" / "17" /
                             ("rollout-2026-12-17T06-07-47-" + session + ".jsonl");
    // This first line holds no ids, so the rollout can be recognised by its file name alone.
    file(rollout, "{\"prompt\": \"secret\"}\n");
    // Without a marker that names the directory the cleanup leaves a Gemini folder alone, so one
    // is written for both tmp and history.
    file(p.gemini / "tmp" / gemini_name / ".project_root", dir.string());
    // The chat file carries only the first four characters of the session id. "sess-1" and
    // "sess-2" both give "sess", so the file cannot tell whose it is; it goes with its project's
    // folder.
    file(p.gemini / "tmp" / gemini_name / "chats" / ("session-2026-12-17T06-09-" + session.substr(0, 4) + ".jsonl"));
    file(p.gemini / "history" / gemini_name / ".project_root", dir.string());
    // Claude's temp folder is expected to go as a whole, as it belongs to the directory. In
    // session-env only the session's own folder goes.
    return {p.claude_temp / claude_name, p.claude_config / "session-env" / session, rollout,
            p.gemini / "tmp" / gemini_name, p.gemini / "history" / gemini_name};
  }

  // Replaces the whole file, so one call has to list all the entries a test needs in that place.
  void registry(const Places& p, const std::string& json) { file(p.gemini / "projects.json", json); }

  korvane::testing::TempDir tmp_{"korvane-leftovers"};
  // Captured from trace level, so a test that expects no lines also rules out those below a
  // warning.
  korvane::testing::LogCapture logs_{"trace"};
  // Before the test makes anything, as before an agent starts.
  const RunStart began_ = RunStart::now();
  fs::path root_, work_;
  // Held by pointer, so that a guard stays at its address when the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace

// Runs the same check twice, first in the default places and then with all four engine variables
// set. The second pass also fills the default places again, to show that they are no longer
// touched.
TEST_F(AgentLeftovers, RemovesWhatBelongsToTheRunAloneWhereverTheVariablesPutIt) {
  struct Case {
    const char* name;
    bool moved;
  };
  for (const Case& c : {Case{"default places", false}, Case{"places moved by variables", true}}) {
    SCOPED_TRACE(c.name);
    Places p = default_places();
    if (c.moved) {
      const fs::path moved = root_ / c.name;
      // The variables point at different depths. CODEX_HOME and CLAUDE_CONFIG_DIR name the
      // engine's folder itself, GEMINI_CLI_HOME names the folder that holds .gemini, and
      // CLAUDE_CODE_TMPDIR the one that holds claude-<uid>.
      p = {moved / "ctmp" / claude_user_folder(), moved / "claude", moved / "codex", moved / "gemini-home" / ".gemini"};
      set("CLAUDE_CODE_TMPDIR", moved / "ctmp");
      set("CLAUDE_CONFIG_DIR", moved / "claude");
      set("CODEX_HOME", moved / "codex");
      set("GEMINI_CLI_HOME", moved / "gemini-home");
    }
    // A second job with its own session, stored in the same engine folders, shows that the cleanup
    // picks by directory and session.
    const fs::path other = root_ / "jobs" / "job-2";
    fs::create_directories(other);
    registry(p, "{\"projects\": {\"" + work_.string() + "\": \"job-1\", \"" + other.string() + "\": \"job-2\"}}");
    const std::vector<fs::path> ours = run_leftovers(p, work_, "sess-1", "job-1");
    const std::vector<fs::path> theirs = run_leftovers(p, other, "sess-2", "job-2");
    // Files of the engines themselves that lie next to the run's own. notes.txt shares the day
    // folder with the removed rollout, so clearing the whole day would be noticed.
    const fs::path shared[] = {file(p.codex / "state_5.sqlite"), file(p.claude_config / "settings.json"),
                               p.gemini / "projects.json", file(p.codex / "sessions" / "2026" / "12" / "17" / "notes.txt")};

    // With the variables set, the places they move away from are not
    // the engines' and stay as they are.
    std::vector<fs::path> elsewhere;
    if (c.moved) {
      const Places home = default_places();
      // The old place gets a matching registry as well; without it the Gemini folders there would
      // stay even if the cleanup looked into them.
      registry(home, "{\"projects\": {\"" + work_.string() + "\": \"job-1\"}}");
      elsewhere = run_leftovers(home, work_, "sess-1", "job-1");
    }

    remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
    // symlink_status looks at the entry itself, so a link left behind with a missing target would
    // still count as there.
    for (const auto& path : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : theirs) EXPECT_TRUE(fs::exists(path)) << path;
    for (const auto& path : shared) EXPECT_TRUE(fs::exists(path)) << path;
    for (const auto& path : elsewhere) EXPECT_TRUE(fs::exists(path)) << path;
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
    // Cleared so that the next pass is judged by its own lines.
    logs_.clear();
  }
}

// The run is given a path through a link, root/link/job-1, whose real form is root/jobs/job-1. An
// engine may have stored either text, so what is filed under each has to go.
TEST_F(AgentLeftovers, EverySessionOfTheRunAndBothFormsOfTheDirectory) {
  const Places p = default_places();
  fs::create_directory_symlink(root_ / "jobs", root_ / "link");
  const fs::path given = root_ / "link" / "job-1";  // canonical: work_
  // Each form has its own entry and its own Gemini name, so a lookup of only one form would leave
  // the other's folders.
  registry(p, "{\"projects\": {\"" + given.string() + "\": \"job-1\", \"" + work_.string() + "\": \"job-1-1\"}}");
  std::vector<fs::path> ours = run_leftovers(p, given, "sess-1", "job-1");
  for (auto& path : run_leftovers(p, work_, "sess-2", "job-1-1")) ours.push_back(path);
  // "sess-1" is passed twice: a repeated id must do no harm.
  remove_agent_leftovers(given, {"sess-1", "sess-2", "sess-1"}, engine_homes_now(), began_);
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
}

// Most of the engine folders may be missing on a machine, so their absence is not worth a log
// line. The first call finds no engine folders at all, the second finds them without anything of
// this run.
TEST_F(AgentLeftovers, NothingThereIsNoErrorAndSaysNothing) {
  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
  // Engine folders without this run's files in them.
  const Places p = default_places();
  fs::create_directories(p.claude_temp);
  fs::create_directories(p.claude_config / "session-env");
  fs::create_directories(p.codex / "sessions" / "2026" / "12" / "17");
  registry(p, "{\"projects\": {}}");
  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
  // The text after << is evaluated only when the check fails, so lines()[0] is not read from an
  // empty list.
  EXPECT_TRUE(logs_.lines().empty()) << logs_.lines()[0];
}

TEST_F(AgentLeftovers, NoLinkIsFollowedOutAndNoIdNamesAnotherFolder) {
  const Places p = default_places();
  const fs::path outside = root_ / "outside";
  // What a link could lead to: each would be removed if it were followed.
  const std::vector<fs::path> kept = {
      file(outside / "env" / "hook-0.sh"),
      file(outside / "year" / "12" / "17" / "rollout-2026-12-17T06-07-47-sess-1.jsonl"),
      file(outside / "gemini-job" / ".project_root", work_.string()),
      file(outside / "ctmp" / claude_project_dir_name(work_.string()) / "sess-1" / "tasks" / "b1.output"),
      file(p.claude_config / "session-env" / "sess-2" / "hook-0.sh"),
      file(p.codex / "sessions" / "2026" / "12" / "17" / "rollout-2026-12-17T06-07-47-sess-2.jsonl"),
  };
  // The links sit at different depths: a session's entry, a year folder, a project folder whose
  // marker even names the right directory, and the whole claude-<uid> folder. Each target holds
  // something that would match.
  fs::create_directories(p.claude_config / "session-env");
  fs::create_directory_symlink(outside / "env", p.claude_config / "session-env" / "sess-1");
  fs::create_directories(p.codex / "sessions");
  fs::create_directory_symlink(outside / "year", p.codex / "sessions" / "2025");
  fs::create_directories(p.gemini / "tmp");
  fs::create_directory_symlink(outside / "gemini-job", p.gemini / "tmp" / "job-1");
  registry(p, "{\"projects\": {\"" + work_.string() + "\": \"job-1\"}}");
  // Only the parent is made here, because the link itself takes the place of claude-<uid>.
  fs::create_directories(p.claude_temp.parent_path());
  fs::create_directory_symlink(outside / "ctmp", p.claude_temp);

  // Joined to session-env, these ids would reach other folders: "" and "." give session-env
  // itself, ".." gives Claude's whole config folder, "sess-2/.." leads back to session-env, and
  // "/" replaces the path with the root. Each has to be dropped before a path is built.
  remove_agent_leftovers(work_, {"sess-1", "..", ".", "", "../sess-2", "sess-2/..", "/"}, engine_homes_now(), began_);
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // The link in session-env named after the session is the session's own
  // entry: it goes, what it points to stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.claude_config / "session-env" / "sess-1")));
  // fs::exists follows the link, so this shows that both the link and the year folder behind it
  // are still there.
  EXPECT_TRUE(fs::exists(p.codex / "sessions" / "2025"));
  // Unlike the link in session-env, this one stays: a project folder is taken by its marker, and
  // the marker is not read through a link.
  EXPECT_TRUE(fs::exists(fs::symlink_status(p.gemini / "tmp" / "job-1")));
}

namespace {

// A rollout's first line as Codex writes it: the thread's record, with the
// ids before the session's instructions (`first`: the instructions before
// the ids); a thread another one started names it.
std::string session_meta(const std::string& id, std::optional<std::string> parent = std::nullopt,
                         const std::string& instructions = "You are Codex.", bool first = false) {
  const std::string text = R"("base_instructions":{"text":")" + instructions + "\"}";
  // For a thread that another one started, session_id holds the parent's id: child-1 of sess-1
  // gives "session_id":"sess-1","id":"child-1". A session of its own has the same id in both.
  std::string payload = "{" + (first ? text + "," : "") + R"("session_id":")" + parent.value_or(id) + R"(","id":")" + id + "\"";
  // parent_thread_id is written only for a started thread, and it is what marks one.
  if (parent) payload += R"(,"parent_thread_id":")" + *parent + R"(","source":{"subagent":{"other":"guardian"}})";
  payload += R"(,"cwd":"/w/job-1")" + (first ? "" : "," + text) + "}";
  return R"({"timestamp":"2025-03-09T10:00:00.000Z","ordinal":0,"type":"session_meta","payload":)" + payload + "}\n" +
         R"({"type":"response_item","payload":{"text":"the job's prompt"}})" + "\n";
}

// Gives `path` (a link itself, not what it names) a last change `age` before now.
void age(const fs::path& path, std::chrono::seconds age) {
  const std::time_t then = std::time(nullptr) - age.count();
  // Access and change time are both set, in whole seconds.
  const timespec times[2] = {{then, 0}, {then, 0}};
  // A failed ASSERT in a helper leaves only the helper; the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// The reader gets the text piece by piece and says when it has enough. A parent is reported only
// from a session_meta record on the first line, and only if it is a plain id other than the
// thread's own.
TEST(CodexFirstLine, TellsASubThreadByItsFirstLineAlone) {
  // One byte over 1 MiB, 1048577 characters, so a fixed buffer of that size would not hold the
  // line.
  const std::string huge((size_t{1} << 20) + 1, 'x');
  struct Case {
    const char* name;
    // In the row cut at 200 characters the parent's id ends at character 149, so the missing line
    // feed costs nothing.
    std::string text;
    std::optional<std::string> parent;  // of the sub-thread told
    // Whether the reader has come to an answer; "no sub-thread" is an answer too, so it is true in
    // every row.
    bool told;
  } cases[] = {
      {"a reviewer", session_meta("child-1", "sess-1"), "sess-1", true},
      {"a reviewer with instructions over 1 MiB", session_meta("child-1", "sess-1", huge), "sess-1", true},
      {"the instructions before the ids", session_meta("child-1", "sess-1", huge, true), "sess-1", true},
      {"a session of its own", session_meta("sess-1"), std::nullopt, true},
      {"a first line without its line feed", session_meta("child-1", "sess-1").substr(0, 200), "sess-1", true},
      {"the ids on the second line only", "{}\n" + session_meta("child-1", "sess-1"), std::nullopt, true},
      {"another kind of record",
       R"({"type":"response_item","payload":{"id":"child-1","parent_thread_id":"sess-1"}})" "\n", std::nullopt, true},
      {"its own parent", session_meta("sess-1", "sess-1"), std::nullopt, true},
      {"a parent that names another folder", session_meta("child-1", "../sess-1"), std::nullopt, true},
      {"no JSON", "child of sess-1\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Pieces of 5 bytes split keys and ids between calls: the 16 characters of parent_thread_id
    // need at least four pieces. Pieces of 64 KiB hold the short texts whole.
    for (size_t piece : {size_t{5}, size_t{64} * 1024}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      CodexFirstLine line;
      // When take() returns false the loop ends without moving on, so a position short of the end
      // means that the reader stopped by itself.
      size_t at = 0;
      while (at < c.text.size() && line.take(std::string_view(c.text).substr(at, piece))) at += piece;
      // The end is announced only if every piece was accepted; for a text without a line feed this
      // is what closes the line.
      if (at >= c.text.size()) line.end_of_file();
      EXPECT_EQ(line.told(), c.told);
      auto thread = line.sub_thread();
      EXPECT_EQ(thread ? std::optional<std::string>(thread->parent) : std::nullopt, c.parent);
      // The bound grows with the piece because pieces count whole. In the reviewer rows "child-1"
      // starts at offset 113, so with pieces of 5 fewer than 318 bytes may be taken, even from a
      // line over 1 MiB.
      if (thread) {
        EXPECT_EQ(thread->id, "child-1");
        // A sub-thread is told by its ids: what follows them is not read.
        EXPECT_LT(line.bytes_taken(), c.text.find("child-1") + 200 + piece);
      }
    }
  }
}

// A thread goes when its chain of parents leads to a session of the run. Here sess-1 started
// child-1, then come grand-1, gen-3, gen-4, gen-5 and gen-6, six steps in all. The loop of two
// threads never reaches sess-1; it has to stay, and following it has to end.
TEST_F(AgentLeftovers, CodexThreadsTheSessionStartedGoWithIt) {
  const Places p = default_places();
  const fs::path sessions = p.codex / "sessions";
  // Its record names sess-1 as parent, so it would count as the run's if the link to it were
  // followed.
  const fs::path outside = file(root_ / "outside" / "rollout-2025-03-09T10-00-07-link-1.jsonl",
                                session_meta("link-1", "sess-1"));
  // What is created at the path; only a regular file may be removed. Opening a FIFO for reading
  // blocks while nobody writes, so a search that simply opened every name would hang here.
  enum class Entry { File, Link, Fifo, Folder };
  struct Case {
    const char* name;
    // Used twice: as the folder path, and with hyphens as the date in the name.
    std::string day;
    // The id in the name has to agree with the one in the record. The row that pairs name-1 with
    // child-9 is kept for that reason.
    std::string stamp_and_id;
    // Empty for links and FIFOs, which get no text of their own. The row cut at 90 characters ends
    // inside the key session_id, before any id, so its parent cannot be known.
    std::string first_lines;
    bool removed;
    Entry entry = Entry::File;
    bool made_before = false;  // last changed before the run began
  } cases[] = {
      {"its own rollout", "2025/03/09", "10-00-00-sess-1", session_meta("sess-1"), true},
      {"its own rollout on another day", "2025/03/11", "23-59-59-sess-1", session_meta("sess-1"), true},
      {"its reviewer", "2025/03/09", "10-00-05-child-1", session_meta("child-1", "sess-1"), true},
      {"a thread its reviewer started", "2025/03/09", "10-00-09-grand-1", session_meta("grand-1", "child-1"), true},
      {"the sixth generation", "2025/03/09", "10-00-10-gen-6", session_meta("gen-6", "gen-5"), true},
      {"the fifth", "2025/03/09", "10-00-10-gen-5", session_meta("gen-5", "gen-4"), true},
      {"the fourth", "2025/03/09", "10-00-10-gen-4", session_meta("gen-4", "gen-3"), true},
      {"the third", "2025/03/09", "10-00-10-gen-3", session_meta("gen-3", "grand-1"), true},
      {"a thread of the next day", "2025/03/10", "00-00-01-child-2", session_meta("child-2", "sess-1"), true},
      // Stamps and day folders are the engine's local time: an hour back
      // after a fall-back, a day ahead in a zone ahead, any year.
      {"named before the session", "2025/03/09", "09-10-00-fall-1", session_meta("fall-1", "sess-1"), true},
      {"named days later", "2031/07/02", "08-00-00-ahead-1", session_meta("ahead-1", "sess-1"), true},
      {"instructions over 1 MiB", "2025/03/09", "10-00-06-huge-1",
       session_meta("huge-1", "sess-1", std::string((size_t{1} << 20) + 1, 'x')), true},
      {"the same before the ids", "2025/03/09", "10-00-06-huge-2",
       session_meta("huge-2", "sess-1", std::string((size_t{2} << 20) + 1, 'x'), true), true},
      {"an unrelated session", "2025/03/09", "10-30-00-other-1", session_meta("other-1"), false},
      {"another session's reviewer", "2025/03/09", "10-30-05-other-2", session_meta("other-2", "other-1"), false},
      {"a loop of threads of no session", "2025/03/09", "10-30-06-loop-1", session_meta("loop-1", "loop-2"), false},
      {"its other half", "2025/03/09", "10-30-07-loop-2", session_meta("loop-2", "loop-1"), false},
      {"a first line cut short", "2025/03/09", "10-00-06-cut-1", session_meta("cut-1", "sess-1").substr(0, 90) + "\n",
       false},
      {"a first line that is no JSON", "2025/03/09", "10-00-06-text-1", "child of sess-1\n", false},
      {"a name that tells another thread", "2025/03/09", "10-00-06-name-1", session_meta("child-9", "sess-1"), false},
      {"a reviewer's rollout changed before the run began", "2025/03/09", "10-00-06-early-1",
       session_meta("early-1", "sess-1"), false, Entry::File, true},
      {"a link to a reviewer's rollout", "2025/03/09", "10-00-07-link-1", "", false, Entry::Link},
      {"a FIFO", "2025/03/09", "10-00-08-fifo-1", "", false, Entry::Fifo},
      {"a link named like its own rollout", "2025/03/09", "10-01-00-sess-1", "", false, Entry::Link},
      {"a FIFO named like its own rollout", "2025/03/09", "10-01-01-sess-1", "", false, Entry::Fifo},
      {"a folder named like its own rollout", "2025/03/09", "10-01-02-sess-1", session_meta("sess-1"), false,
       Entry::Folder},
      {"a folder named like its reviewer's", "2025/03/09", "10-01-03-child-1", session_meta("child-1", "sess-1"),
       false, Entry::Folder},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    // "2025/03/09" with "10-00-05-child-1" gives
    // 2025/03/09/rollout-2025-03-09T10-00-05-child-1.jsonl.
    std::string stamp_day = c.day;
    std::replace(stamp_day.begin(), stamp_day.end(), '/', '-');
    const fs::path path = sessions / c.day / ("rollout-" + stamp_day + "T" + c.stamp_and_id + ".jsonl");
    fs::create_directories(path.parent_path());
    if (c.entry == Entry::Link) {
      fs::create_symlink(outside, path);
    } else if (c.entry == Entry::Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.entry == Entry::Folder) {
      // The folder holds a file of the same name with matching text, so a search that went one
      // level too deep would delete it.
      file(path / path.filename(), c.first_lines);
    } else {
      file(path, c.first_lines);
    }
    // Has to come after the writing, which sets the change time to now.
    if (c.made_before) age(path, std::chrono::hours(2));
    paths.push_back(path);
  }
  // A day folder in which nothing was made since the run began is not
  // looked into: what it holds is older than the run.
  const fs::path old_day = sessions / "2025/03/08";
  const fs::path old = file(old_day / "rollout-2025-03-08T10-00-00-old-1.jsonl", session_meta("old-1", "sess-1"));
  // Done last, because adding a file to a folder renews the folder's time. The rollout itself is
  // new and names sess-1 as its parent, so only the age of its day folder keeps it.
  age(old_day, std::chrono::hours(2));

  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
  // The entry itself is checked, so a link counts by its own presence and not by its target's.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(!fs::exists(fs::symlink_status(paths[i])), cases[i].removed) << cases[i].name;
  // Relies on the last row being a folder: this is the file inside it.
  EXPECT_TRUE(fs::exists(paths.back() / paths.back().filename()));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(old));
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
}

TEST_F(AgentLeftovers, CodexRolloutsOfARunWhoseClockWasSetBack) {
  // The wall clock read three hours later when the run began than it does
  // now: the files the run made carry times before its start.
  const fs::path rollout = file(default_places().codex / "sessions/2025/03/09/rollout-2025-03-09T10-00-05-child-1.jsonl",
                                session_meta("child-1", "sess-1"));
  // By the steady clock the run has only just begun, but its wall time lies three hours ahead.
  // Measured against that wall time alone, the new rollout would look older than the run and be
  // left behind.
  const RunStart began{std::chrono::system_clock::now() + std::chrono::hours(3), std::chrono::steady_clock::now()};
  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began);
  EXPECT_FALSE(fs::exists(rollout));
}

// Reaching a limit must leave files and say so, not delete on half the knowledge. Each row lowers
// one limit and keeps the defaults of the others.
TEST_F(AgentLeftovers, CodexRolloutsPastABoundStayAndAreNamed) {
  const fs::path codex = default_places().codex;
  const fs::path day = codex / "sessions/2025/03/09";
  struct Case {
    const char* name;
    CodexRolloutLimits limits;
    // With 5 names all three stay, since 2025, 03, 09 and three rollouts make six. With 2 rollouts
    // read, two go and one stays. With 100 bytes in total not even the first parent's id, ending
    // at character 149, is reached.
    size_t left;  // of the session's three threads
    std::string warning;
  } cases[] = {
      {"within every bound", {}, 0, ""},
      {"names listed", {.entries_listed = 5}, 3, "more than 5 names in the sessions tree; the rest are left"},
      {"rollouts read", {.rollouts_read = 2}, 1, "more than 2 rollouts changed since the run began; the rest are left"},
      {"one first line", {.first_line_bytes = 4096}, 1, day.string() + "/rollout-2025-03-09T10-00-03-child-3.jsonl: "
                                                         "its first line is longer than 4096 bytes"},
      {"all first lines", {.bytes_read = 100}, 3, "more than 100 bytes of first lines read; the rest are left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> threads;
    for (int i = 1; i <= 3; ++i) {
      // The third's ids come after 8 KB of instructions.
      const std::string id = "child-" + std::to_string(i);
      // For the third thread 8192 characters precede the ids, more than the 4096 allowed in its
      // row. The other two have 600 after the ids.
      threads.push_back(file(day / ("rollout-2025-03-09T10-00-0" + std::to_string(i) + "-" + id + ".jsonl"),
                             session_meta(id, "sess-1", std::string(i == 3 ? 8192 : 600, 'x'), i == 3)));
    }
    // Called directly, because the limits are passed here. The start is set a minute early, so
    // that the files just made clearly fall after it.
    remove_codex_rollouts(codex, {"sess-1"}, began_.wall - std::chrono::minutes(1), c.limits);
    EXPECT_EQ(size_t(std::count_if(threads.begin(), threads.end(), [](const fs::path& t) { return fs::exists(t); })),
              c.left);
    if (c.warning.empty()) {
      EXPECT_TRUE(logs_.lines().empty() || logs_.lines()[0].find("WARN") == std::string::npos);
    } else {
      // An ASSERT, as the checks below read the first line and must not run on an empty list.
      ASSERT_FALSE(logs_.lines().empty());
      EXPECT_NE(logs_.lines()[0].find("WARN korvane_worker::agent_env: could not look for agent files in "),
                std::string::npos);
      EXPECT_NE(logs_.lines()[0].find(c.warning), std::string::npos) << logs_.lines()[0];
    }
    // The cleanup may already have taken some; fs::remove then just returns false. The next row
    // starts without rollouts but with the same folders, which its count of names includes.
    for (const auto& t : threads) fs::remove(t);
    logs_.clear();
  }
}

// The registry alone is not enough to delete a folder: its .project_root must name the directory
// too. A line feed after the path is accepted.
TEST_F(AgentLeftovers, GeminiFolderIsTakenOnlyWhenItsMarkerNamesTheDirectory) {
  const Places p = default_places();
  registry(p, "{\"projects\": {\"" + work_.string() + "\": \"job-1\"}}");
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool removed;
  } cases[] = {
      {"marker names the directory", work_.string() + "\n", true},
      {"marker names another directory", (root_ / "mine").string(), false},
      {"no marker", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = p.gemini / "tmp" / "job-1";
    file(folder / "chats" / "session-1.jsonl");
    if (c.marker) file(folder / ".project_root", *c.marker);
    // No session is given, since a Gemini folder is found by the directory and not by a session
    // id.
    remove_agent_leftovers(work_, {}, engine_homes_now(), began_);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    // Clears what a row left, so that the row without a marker does not find the one written
    // before it.
    fs::remove_all(folder);
  }
}

// The claude-<uid> name alone does not prove whose folder it is; the owner counts. The file inside
// still belongs to this user, so only the owner of the top folder holds the cleanup back.
TEST_F(AgentLeftovers, ClaudeTempFolderOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const Places p = default_places();
  const fs::path ours = file(p.claude_temp / claude_project_dir_name(work_.string()) / "sess-1" / "tasks" / "b1.output");
  // Any id but our own will do; a group of -1 leaves the group as it is.
  ASSERT_EQ(::chown(p.claude_temp.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)), 0);
  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
  EXPECT_TRUE(fs::exists(ours));
}

using korvane::testing::set_immutable;

TEST_F(AgentLeftovers, FolderThatCannotBeRemovedIsAWarning) {
  const Places p = default_places();
  const fs::path env = p.claude_config / "session-env" / "sess-1";
  const fs::path stuck = file(env / "hook-0.sh");
  // The immutable flag stops even root from deleting the file, which plain permissions would not.
  // Where it cannot be set, the failure cannot be staged and the test is skipped.
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";
  remove_agent_leftovers(work_, {"sess-1"}, engine_homes_now(), began_);
  // Lifted before the checks, since the ASSERT below may leave the test and a file still flagged
  // could not be deleted with the temp directory.
  set_immutable(stuck, false);
  EXPECT_TRUE(fs::exists(stuck));
  // One line for the whole call: the other engines' missing folders add nothing. The warning names
  // the session's folder, not the file that was in the way.
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_NE(logs_.lines()[0].find("WARN korvane_worker::agent_env: could not remove agent files " + env.string() + ": "),
            std::string::npos)
      << logs_.lines()[0];
}
