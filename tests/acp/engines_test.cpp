/*
 * Checks how configuration becomes runnable engines: command text is split into words, ids are
 * validated and paired with an override or a preset command, default ids come from the programs on
 * PATH, and a job is given one of the resulting engines. The environment is process-wide state, so
 * tests change it through ScopedEnv, which puts the old value back. A guard has to exist before
 * env_snapshot or get_env is called, because the code under test works on the values handed to it.
 */
#include "acp/engines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"
#include "acp/shell_words.hpp"
#include "platform/env.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Sets a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, while "" sets it to an empty string; the
  // tests rely on that difference. The old value is copied before setenv, which may invalidate the
  // pointer from getenv. The name is copied too, so callers can pass the c_str() of a temporary.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // An absent old_ means the variable did not exist, so it is removed again rather than left
  // empty. Nested guards on one name must end in reverse order of creation, or an outer value
  // would be restored too early.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::vector<std::string> ids_of(const std::vector<Engine>& engines) {
  std::vector<std::string> out;
  for (const auto& e : engines) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(ShellWords, PosixQuotingAndComments) {
  using W = std::vector<std::string>;
  struct Case {
    const char* text;
    // nullopt stands for text that cannot be split, such as an open quote or a trailing backslash.
    // That differs from W{}, no words at all, and from W{""}, the one empty word that a pair of
    // quotes yields. Within double quotes a backslash escapes only some characters: \$ becomes $,
    // but \n and \x keep their backslash.
    std::optional<W> words;
  } cases[] = {
      {"npx -y @agentclientprotocol/claude-agent-acp@0.85.1", W{"npx", "-y", "@agentclientprotocol/claude-agent-acp@0.85.1"}},
      {" a\t b\nc ", W{"a", "b", "c"}},
      {"run 'two words' \"and more\"", W{"run", "two words", "and more"}},
      {R"(a"b"'c'd)", W{"abcd"}},
      {R"("\$\`\"\\\n\x")", W{R"($`"\\n\x)"}},
      {R"(a\ b \'c)", W{"a b", "'c"}},
      {"x # a comment\ny", W{"x", "y"}},
      {"x#not-a-comment", W{"x#not-a-comment"}},
      {"''", W{""}},
      {"", W{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

TEST(EngineEnvSuffix, UppercasesAndReplacesOthers) {
  EXPECT_EQ(engine_env_suffix("claude-code"), "CLAUDE_CODE");
  // The mapping is not one to one: "a.b" and "a_b" both give A_B, and so lead to the same override
  // variable name.
  EXPECT_EQ(engine_env_suffix("a.b"), "A_B");
  EXPECT_EQ(engine_env_suffix("a_b"), "A_B");
  EXPECT_EQ(engine_env_suffix("x9Y"), "X9Y");
}

TEST(BuildEngines, OrderDuplicatesAndBlanks) {
  // Both overrides are removed first, so that a value set in the developer's shell cannot replace
  // the presets expected below.
  ScopedEnv codex("KORVANE_ENGINE_COMMAND_CODEX", nullptr);
  ScopedEnv claude("KORVANE_ENGINE_COMMAND_CLAUDE_CODE", nullptr);
  // Ids are trimmed, blank ones skipped, and the second "codex" dropped, which leaves the order of
  // first appearance: codex, then claude-code at index 1.
  auto engines = build_engines({" codex\t", "", "  ", "claude-code", "codex"}, platform::env_snapshot());
  ASSERT_TRUE(engines.ok());
  EXPECT_EQ(ids_of(*engines), (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_EQ(engines->at(1).command,
            (std::vector<std::string>{"npx", "-y", "@agentclientprotocol/claude-agent-acp@0.85.1"}));
}

TEST(BuildEngines, Failures) {
  ScopedEnv claude("KORVANE_ENGINE_COMMAND_CLAUDE_CODE", nullptr);
  ScopedEnv mine("KORVANE_ENGINE_COMMAND_MINE", nullptr);
  // The two sides of the length limit: 64 characters pass, 65 are refused.
  std::string id64(64, 'a'), id65(65, 'a');
  // The 64-character id has no preset, so it needs an override to pass. The variable name carries
  // the id in upper case.
  ScopedEnv long_cmd(("KORVANE_ENGINE_COMMAND_" + std::string(64, 'A')).c_str(), "agent");
  struct Case {
    std::vector<std::string> ids;
    std::string error;  // empty: passes
  } cases[] = {
      {{id64}, ""},
      {{id65}, "invalid engine id '" + id65 + "' (use lowercase letters, digits, '-', '_' or '.')"},
      {{"Codex"}, "invalid engine id 'Codex' (use lowercase letters, digits, '-', '_' or '.')"},
      {{"a b"}, "invalid engine id 'a b' (use lowercase letters, digits, '-', '_' or '.')"},
      {{"", " "}, "no engines configured (set KORVANE_ENGINES)"},
      {{"mine"}, "no preset command for engine 'mine'; set KORVANE_ENGINE_COMMAND_MINE"},
      // The first failing id is reported, before the count is looked at.
      {{"codex", "mine", "Bad"}, "no preset command for engine 'mine'; set KORVANE_ENGINE_COMMAND_MINE"},
  };
  for (const auto& c : cases) {
    auto got = build_engines(c.ids, platform::env_snapshot());
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got.ok()) << got.error().one_line();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().one_line(), c.error);
    }
  }
}

TEST(BuildEngines, OverrideCommands) {
  struct Case {
    const char* value;
    std::string error;
    std::vector<std::string> words;
  } cases[] = {
      {"my-agent --flag 'quoted arg with blanks'", "", {"my-agent", "--flag", "quoted arg with blanks"}},
      {"", "the command for engine 'claude-code' is empty", {}},
      {"  # only a comment", "the command for engine 'claude-code' is empty", {}},
      {"agent 'unclosed", "cannot parse the command for engine 'claude-code'", {}},
  };
  for (const auto& c : cases) {
    // Lives for one row and must precede the snapshot. The empty row shows that a variable set to
    // "" counts as an override and fails, instead of falling back to the preset.
    ScopedEnv var("KORVANE_ENGINE_COMMAND_CLAUDE_CODE", c.value);
    auto got = build_engines({"claude-code"}, platform::env_snapshot());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->at(0).command, c.words);
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().one_line(), c.error);
    }
  }
}

TEST(BuildEngines, AtMostSixteen) {
  // Holding the guards here keeps the variables set until the test ends; a local in the loop would
  // undo its variable after each pass. The pointers let the vector grow without copying guards,
  // whose destructors would reset the environment.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    ids.push_back("e" + std::to_string(i));
    vars.push_back(std::make_unique<ScopedEnv>(("KORVANE_ENGINE_COMMAND_E" + std::to_string(i)).c_str(), "agent"));
  }
  auto seventeen = build_engines(ids, platform::env_snapshot());
  ASSERT_FALSE(seventeen.ok());
  EXPECT_EQ(seventeen.error().one_line(), "at most 16 engines per worker");
  // Drops e16, leaving e0 to e15, so exactly sixteen is accepted.
  ids.pop_back();
  EXPECT_TRUE(build_engines(ids, platform::env_snapshot()).ok());
}

TEST(ProgramOnPath, FindsRegularFilesWithOrWithoutExtension) {
  korvane::testing::TempDir tmp("korvane-path");
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "bin" / "codex");  // a directory does not count
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(dir / "bin" / "gemini.cmd") << "";
  {
    // The empty directory comes first, so finding gemini proves that the search goes on to later
    // entries.
    ScopedEnv path("PATH", ((dir / "empty").string() + ":" + (dir / "bin").string()).c_str());
    EXPECT_TRUE(program_on_path("gemini", platform::get_env("PATH")));
    EXPECT_FALSE(program_on_path("codex", platform::get_env("PATH")));
    // The id differs from the program name: finding gemini yields "gemini-cli".
    EXPECT_EQ(default_engine_ids(platform::get_env("PATH")), (std::vector<std::string>{"gemini-cli"}));
  }
  {
    ScopedEnv path("PATH", (dir / "empty").string().c_str());
    // With no known program found, the default list falls back to claude-code instead of being
    // empty.
    EXPECT_EQ(default_engine_ids(platform::get_env("PATH")), (std::vector<std::string>{"claude-code"}));
  }
  {
    ScopedEnv path("PATH", nullptr);
    EXPECT_FALSE(program_on_path("gemini", platform::get_env("PATH")));
  }
}

TEST(EngineForJob, NamedEngineOrFirstLoggedIn) {
  std::vector<Engine> engines{{"claude-code", {"a"}}, {"codex", {"b"}}};
  UnsubscribedEngines unsubscribed;
  // claude-code is listed first but lacks a subscription, so a job that names no engine gets
  // codex.
  unsubscribed.insert("claude-code");
  EXPECT_EQ(engine_for_job(engines, unsubscribed, std::nullopt)->id, "codex");
  // A named engine runs even without a subscription.
  EXPECT_EQ(engine_for_job(engines, unsubscribed, "claude-code")->id, "claude-code");
  // Ids are compared with case, so "Codex" does not match "codex".
  EXPECT_EQ(engine_for_job(engines, unsubscribed, "Codex").error().one_line(), "this worker does not run engine Codex");
  unsubscribed.insert("codex");
  EXPECT_TRUE(logged_in_engines(engines, unsubscribed).empty());
  EXPECT_EQ(engine_for_job(engines, unsubscribed, std::nullopt).error().one_line(),
            "no engine of this worker is logged in");
  unsubscribed.erase("claude-code");
  EXPECT_EQ(logged_in_engines(engines, unsubscribed).size(), 1u);
}
