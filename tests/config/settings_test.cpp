/*
 * Checks how the configuration directory, work root and worker name are chosen, and how variables
 * with the former prefix are carried over to the current one. These functions depend on process
 * variables and on what exists under HOME, so the tests change both for real. A guard object
 * records the variables first and puts them back when it goes out of scope, which is why it is
 * created before the first change.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "../support/temp_dir.hpp"
#include "platform/env.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Saves and restores the variables a test changes.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) saved_.push_back(platform::get_env(n));
  }
  // A variable that was set to the empty text is set to empty again; only one that had no value is
  // unset.
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else ::unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_ by index; nullopt marks a name that had no value.
  std::vector<std::optional<std::string>> saved_;
};

class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // Members are built before SetUp runs, so the guard saves the real HOME before SetUp points it
  // at the temporary directory.
  EnvGuard guard_{{"HOME"}};
  korvane::testing::TempDir tmp_{"korvane-settings"};
  fs::path home_;
};

}  // namespace

TEST_F(SettingsDir, PrefersTheCurrentNameAndFallsBackToTheFormerOne) {
  EXPECT_EQ(config_dir(platform::get_env("HOME")), home_ / ".korvane-worker") << "neither exists";
  EXPECT_FALSE(fs::exists(home_ / ".korvane-worker")) << "never created";

  fs::create_directory(home_ / ".pelmo-worker");
  EXPECT_EQ(config_dir(platform::get_env("HOME")), home_ / ".pelmo-worker") << "only the former one";
  // The work root follows the same choice of directory and adds jobs below it.
  EXPECT_EQ(*work_root(std::nullopt, platform::get_env("HOME")), home_ / ".pelmo-worker" / "jobs");

  // Mere existence decides, not the file type: a plain file under the current name already
  // outranks the former directory.
  std::ofstream(home_ / ".korvane-worker") << "a file counts too";
  EXPECT_EQ(config_dir(platform::get_env("HOME")), home_ / ".korvane-worker") << "both exist";

  // Frees the name for the link; its target is never created, so the link dangles.
  fs::remove(home_ / ".korvane-worker");
  fs::create_symlink(home_ / "gone", home_ / ".korvane-worker");
  EXPECT_EQ(config_dir(platform::get_env("HOME")), home_ / ".pelmo-worker") << "a dangling link counts as absent";
}

// Unset and empty HOME are different cases: unset gives no directory at all, while empty still
// gives one, as a relative path.
TEST(Settings, HomeUnsetOrEmpty) {
  EnvGuard guard({"HOME"});
  ::unsetenv("HOME");
  EXPECT_EQ(config_dir(platform::get_env("HOME")), std::nullopt);
  auto root = work_root(std::nullopt, platform::get_env("HOME"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().one_line(), "HOME is not set; pass --work-dir");
  // A given path needs no HOME, so this succeeds where the call without one has just failed.
  EXPECT_EQ(*work_root(std::string("rel/jobs"), platform::get_env("HOME")), fs::path("rel/jobs")) << "given path unchanged, not created";
  EXPECT_FALSE(fs::exists("rel"));

  ::setenv("HOME", "", 1);
  auto dir = config_dir(platform::get_env("HOME"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_relative());
}

// Only a missing name falls back to the host name; an empty one counts as given.
TEST(Settings, WorkerNameKeepsAGivenNameEvenWhenEmpty) {
  EXPECT_EQ(worker_name(std::string("bench-3")), "bench-3");
  EXPECT_EQ(worker_name(std::string("")), "");
  EXPECT_EQ(worker_name(std::nullopt), platform::host_name());
  EXPECT_FALSE(platform::host_name().empty());
}

TEST(LegacyEnv, FilterMapsOnlyTheExactFormerPrefix) {
  // The filter looks up the current name in the environment, so these names need a known state.
  // The bare KORVANE_ is listed because PELMO_ with nothing after it maps to it.
  EnvGuard guard({"KORVANE_KVT_A", "KORVANE_KVT_SET", "KORVANE_"});
  ::unsetenv("KORVANE_KVT_A");
  ::unsetenv("KORVANE_");
  ::setenv("KORVANE_KVT_SET", "", 1);
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(legacy_env_filter("PELMO_KVT_A", "codex"), Pair({"KORVANE_KVT_A", "codex"}));
  EXPECT_EQ(legacy_env_filter("PELMO_KVT_A", ""), Pair({"KORVANE_KVT_A", ""}));
  EXPECT_EQ(legacy_env_filter("PELMO_", "v"), Pair({"KORVANE_", "v"}));
  EXPECT_EQ(legacy_env_filter("PELMO_KVT_SET", "x"), std::nullopt) << "current name set to the empty text";
  // The match is case-sensitive, has to start at the first character, and includes the underscore;
  // each of these three names breaks one of those rules.
  EXPECT_EQ(legacy_env_filter("pelmo_kvt_a", "x"), std::nullopt);
  EXPECT_EQ(legacy_env_filter("XPELMO_KVT_A", "x"), std::nullopt);
  EXPECT_EQ(legacy_env_filter("PELMO", "x"), std::nullopt);
}

TEST(LegacyEnv, CopySetsTheCurrentNamesAndListsTheFormerOnesSorted) {
  std::vector<std::string> names = {"PELMO_WORKER_NAME", "PELMO_ENGINES", "PELMO_KVT_KEPT", "PELMO_KVT_BAD",
                                    "KORVANE_WORKER_NAME", "KORVANE_ENGINES", "KORVANE_KVT_KEPT", "KORVANE_KVT_BAD",
                                    "pelmo_kvt_lower", "KORVANE_kvt_lower"};
  // Has to save the values before the loop below clears them.
  EnvGuard guard(names);
  for (const auto& n : names) ::unsetenv(n.c_str());
  // Set in the reverse of the sorted order, so the sort is what puts them right.
  ::setenv("PELMO_WORKER_NAME", "bench", 1);
  ::setenv("PELMO_ENGINES", "codex", 1);
  ::setenv("PELMO_KVT_KEPT", "old", 1);
  ::setenv("KORVANE_KVT_KEPT", "", 1);
  ::setenv("PELMO_KVT_BAD", "\xff", 1);
  ::setenv("pelmo_kvt_lower", "x", 1);

  // Other PELMO_ variables of the test runner's own environment may show up too.
  std::vector<std::string> former = copy_legacy_env();
  // Filtering front to back keeps the order of former, so comparing ours with a fixed list checks
  // the sorting as well.
  std::vector<std::string> ours;
  for (const auto& n : former)
    if (std::find(names.begin(), names.end(), n) != names.end()) ours.push_back(n);
  // Only names really copied are listed. PELMO_KVT_KEPT is left out because its current name is
  // already set, though empty; PELMO_KVT_BAD because its value is not valid UTF-8; the lower-case
  // name because its prefix does not match.
  EXPECT_EQ(ours, (std::vector<std::string>{"PELMO_ENGINES", "PELMO_WORKER_NAME"}));
  EXPECT_TRUE(std::is_sorted(former.begin(), former.end()));
  EXPECT_EQ(platform::get_env("KORVANE_ENGINES"), "codex");
  EXPECT_EQ(platform::get_env("KORVANE_WORKER_NAME"), "bench");
  EXPECT_EQ(platform::get_env("KORVANE_KVT_KEPT"), "");
  // A value that can't be copied leaves the current name unset rather than empty.
  EXPECT_EQ(platform::get_env("KORVANE_KVT_BAD"), std::nullopt);
  EXPECT_EQ(platform::get_env("KORVANE_kvt_lower"), std::nullopt);

  // A second pass finds every current name set.
  for (const auto& n : copy_legacy_env()) EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
}
