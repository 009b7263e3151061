#include "engine_status/transcripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "util/log.hpp"

using namespace korvane;
namespace fs = std::filesystem;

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

std::vector<std::string> g_lines;
void capture(const std::string& line) { g_lines.push_back(line); }

class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-transcripts-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* var : {"CLAUDE_CONFIG_DIR", "HOME"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    unsetenv("CLAUDE_CONFIG_DIR");
    setenv("HOME", (root_ / "home").c_str(), 1);
    g_lines.clear();
    log::Filter all;
    log::parse_filter("trace", all);
    log::init_logging_for(all, false, capture);
  }
  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value) setenv(var.c_str(), value->c_str(), 1);
      else unsetenv(var.c_str());
    }
    fs::remove_all(root_);
  }
  // A transcript folder holding a session or two.
  static fs::path make_folder(const fs::path& store, const fs::path& work_dir) {
    auto folder = store / claude_project_dir_name(work_dir.string());
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "one.jsonl") << "{}\n";
    std::ofstream(folder / "sub" / "two.jsonl") << "{}\n";
    return folder;
  }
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
  remove_claude_transcripts(work);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(other));
  // Canonical already: tried twice, the second try finds nothing and says nothing.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("DEBUG korvane_worker::agent_env: removed transcripts " + folder.string()),
            std::string::npos)
      << g_lines[0];
}

TEST_F(Transcripts, ConfigDirWinsOverHome) {
  auto work = root_ / "work";
  fs::create_directories(work);
  auto home_folder = make_folder(root_ / "home" / ".claude" / "projects", work);
  auto config_folder = make_folder(root_ / "config" / "projects", work);
  setenv("CLAUDE_CONFIG_DIR", (root_ / "config").c_str(), 1);
  remove_claude_transcripts(work);
  EXPECT_FALSE(fs::exists(config_folder));
  EXPECT_TRUE(fs::exists(home_folder));
}

TEST_F(Transcripts, NoStoreDoesNothing) {
  auto work = root_ / "work";
  fs::create_directories(work);
  auto folder = make_folder(root_ / "home" / ".claude" / "projects", work);
  unsetenv("HOME");
  remove_claude_transcripts(work);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(Transcripts, GivenAndCanonicalFormsBothRemoved) {
  auto work = root_ / "work";
  fs::create_directories(work);
  fs::create_directory_symlink(work, root_ / "link");
  auto given = root_ / "link" / ".." / "link";  // non-canonical, through a link
  auto store = root_ / "home" / ".claude" / "projects";
  auto given_folder = make_folder(store, given);
  auto canonical_folder = make_folder(store, fs::canonical(given));
  ASSERT_NE(given_folder, canonical_folder);
  remove_claude_transcripts(given);
  EXPECT_FALSE(fs::exists(given_folder));
  EXPECT_FALSE(fs::exists(canonical_folder));
  EXPECT_EQ(g_lines.size(), 2u);
}

TEST_F(Transcripts, MissingWorkDirTriedInGivenFormOnly) {
  auto gone = root_ / "gone";
  auto folder = make_folder(root_ / "home" / ".claude" / "projects", gone);
  remove_claude_transcripts(gone);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(Transcripts, FolderThatCannotBeRemovedIsLoggedAndLeft) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove anything";
  auto work = root_ / "work";
  fs::create_directories(work);
  auto store = root_ / "home" / ".claude" / "projects";
  auto folder = make_folder(store, work);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  remove_claude_transcripts(work);
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(folder));
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines[0].find("WARN korvane_worker::agent_env: could not remove transcripts " + folder.string() + ": "),
            std::string::npos)
      << g_lines[0];
}
