/*
 * Checks how the transcripts that Claude keeps for one working directory are removed, and the rule
 * that turns a directory's path into a folder name. The fixture points HOME into a temporary
 * directory and clears CLAUDE_CONFIG_DIR, so the store lies at a known place. Its tests build
 * transcript folders by that same naming rule, call the removal, and then look at both the disk
 * and the captured log. The environment has to be set before the homes are read from it and passed
 * to the removal.
 */
#include "engine_status/transcripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "../support/log_capture.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"

using namespace korvane;
using korvane::testing::engine_homes_now;
namespace fs = std::filesystem;

// The count goes by code point, not by UTF-8 byte or UTF-16 unit: the emoji gives one dash, so
// "/x/" plus the emoji becomes "-x--". Runs are not merged: "C:\" becomes "C--".
TEST(ClaudeProjectDirName, OneDashPerNonAlnumCharacter) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/tmp/korvane-check-1a2b", "-tmp-korvane-check-1a2b"},
      {"C:\\Users\\op\\jobs\\a.b c", "C--Users-op-jobs-a-b-c"},
      {"/home/j\u00f6rg/\u5de5\u4f5c", "-home-j-rg---"},
      {"/x/\U0001F600", "-x--"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_project_dir_name(c.path), c.name) << c.path;
}

namespace {

class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    for (const char* var : {"CLAUDE_CONFIG_DIR", "HOME"}) {
      // The value is copied into saved_ before setenv runs, since that may invalidate what getenv
      // returned; nullopt records a variable that was unset.
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    unsetenv("CLAUDE_CONFIG_DIR");
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value) setenv(var.c_str(), value->c_str(), 1);
      else unsetenv(var.c_str());
    }
  }
  // A transcript folder holding a session or two.
  static fs::path make_folder(const fs::path& store, const fs::path& work_dir) {
    // Names the folder from the path text alone, so work_dir need not exist. The nested sub folder
    // makes the tests depend on a recursive removal.
    auto folder = store / claude_project_dir_name(work_dir.string());
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "one.jsonl") << "{}\n";
    std::ofstream(folder / "sub" / "two.jsonl") << "{}\n";
    return folder;
  }
  korvane::testing::TempDir tmp_{"korvane-transcripts"};
  korvane::testing::LogCapture logs_{"trace"};
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(Transcripts, RemovesTheFolderUnderHomeWhole) {
  auto work = root_ / "work";
  fs::create_directories(work);
  auto store = root_ / "home" / ".claude" / "projects";
  auto folder = make_folder(store, work);
  auto other = make_folder(store, root_ / "elsewhere");
  remove_claude_transcripts(work, engine_homes_now());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(other));
  // Canonical already: tried twice, the second try finds nothing and says nothing.
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_NE(logs_.lines()[0].find("DEBUG korvane_worker::agent_env: removed transcripts " + folder.string()),
            std::string::npos)
      << logs_.lines()[0];
}

TEST_F(Transcripts, ConfigDirWinsOverHome) {
  auto work = root_ / "work";
  fs::create_directories(work);
  auto home_folder = make_folder(root_ / "home" / ".claude" / "projects", work);
  auto config_folder = make_folder(root_ / "config" / "projects", work);
  setenv("CLAUDE_CONFIG_DIR", (root_ / "config").c_str(), 1);
  remove_claude_transcripts(work, engine_homes_now());
  EXPECT_FALSE(fs::exists(config_folder));
  EXPECT_TRUE(fs::exists(home_folder));
}

TEST_F(Transcripts, NoStoreDoesNothing) {
  auto work = root_ / "work";
  fs::create_directories(work);
  auto folder = make_folder(root_ / "home" / ".claude" / "projects", work);
  // SetUp already cleared CLAUDE_CONFIG_DIR, so neither variable is left to locate a store.
  unsetenv("HOME");
  remove_claude_transcripts(work, engine_homes_now());
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(Transcripts, GivenAndCanonicalFormsBothRemoved) {
  auto work = root_ / "work";
  fs::create_directories(work);
  fs::create_directory_symlink(work, root_ / "link");
  // The given text "/link/../link" becomes a name ending in "-link----link", while its canonical
  // form resolves to the work directory and ends in "-work".
  auto given = root_ / "link" / ".." / "link";  // non-canonical, through a link
  auto store = root_ / "home" / ".claude" / "projects";
  auto given_folder = make_folder(store, given);
  auto canonical_folder = make_folder(store, fs::canonical(given));
  ASSERT_NE(given_folder, canonical_folder);
  remove_claude_transcripts(given, engine_homes_now());
  EXPECT_FALSE(fs::exists(given_folder));
  EXPECT_FALSE(fs::exists(canonical_folder));
  EXPECT_EQ(logs_.lines().size(), 2u);
}

TEST_F(Transcripts, MissingWorkDirTriedInGivenFormOnly) {
  // Never created, so it has no canonical form to resolve; the single log line shows a single
  // removal.
  auto gone = root_ / "gone";
  auto folder = make_folder(root_ / "home" / ".claude" / "projects", gone);
  remove_claude_transcripts(gone, engine_homes_now());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(logs_.lines().size(), 1u);
}

TEST_F(Transcripts, FolderThatCannotBeRemovedIsLoggedAndLeft) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove anything";
  auto work = root_ / "work";
  fs::create_directories(work);
  auto store = root_ / "home" / ".claude" / "projects";
  auto folder = make_folder(store, work);
  // Without write permission on folder its own entries cannot be unlinked, so one.jsonl keeps it
  // in place even though sub stays writable.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  remove_claude_transcripts(work, engine_homes_now());
  // Put back before the assertions, because an ASSERT may leave the test early and the temporary
  // tree could then not be deleted.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(folder));
  ASSERT_FALSE(logs_.lines().empty());
  EXPECT_NE(logs_.lines()[0].find("WARN korvane_worker::agent_env: could not remove transcripts " + folder.string() + ": "),
            std::string::npos)
      << logs_.lines()[0];
}
