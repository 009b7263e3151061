#include "util/blocking_fs.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../support/temp_dir.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

using korvane::testing::TempDir;

constexpr uid_t kNobody = 65534;

void locked_dir(const fs::path& dir, mode_t mode) {
  fs::create_directories(dir);
  std::ofstream(dir / "kept.txt") << "kept\n";
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

bool searchable_by_others(fs::path dir) {
  for (;; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (dir == dir.parent_path()) return true;
  }
}

void give_to(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// Root ignores permission bits, so a root test process removes the tree as
// the unprivileged user nobody, in a child; otherwise it removes it itself.
// The result is the error text, empty on success.
std::string remove_as_worker(const fs::path& tree, bool as_nobody) {
  if (!as_nobody) {
    Status removed = remove_tree_now(tree);
    return removed.ok() ? "" : removed.error().one_line();
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    Status removed = remove_tree_now(tree);
    const std::string text = removed.ok() ? "" : removed.error().one_line();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed with status " + std::to_string(status);
  return text;
}

}  // namespace

// What an agent may leave in its workspace. Each case builds `tree` and may
// put folders in `outside` that links in the tree point to; the tree must go
// whole and what lies outside must keep its modes and files.
TEST(RemoveTree, LockedFoldersGoAndNothingOutsideChanges) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree, const fs::path& outside)> build;
  };
  const Case cases[] = {
      {"read-only folder holding a file", [](const fs::path& t, const fs::path&) { locked_dir(t / "ro", 0555); }},
      {"folder closed to everyone", [](const fs::path& t, const fs::path&) { locked_dir(t / "closed", 0); }},
      {"locked folders nested in locked folders",
       [](const fs::path& t, const fs::path&) {
         locked_dir(t / "a" / "b" / "c", 0);
         locked_dir(t / "a" / "b", 0500);
         locked_dir(t / "a", 0555);
       }},
      {"the tree's own folder read-only", [](const fs::path& t, const fs::path&) { locked_dir(t, 0555); }},
      {"links to locked folders outside, one inside a locked folder",
       [](const fs::path& t, const fs::path& o) {
         fs::create_directories(t / "ro");
         fs::create_directory_symlink(o / "ro", t / "ro" / "link");
         fs::create_directory_symlink(o / "closed", t / "closed-link");
         fs::create_symlink(o / "ro" / "kept.txt", t / "file-link");
         locked_dir(t / "ro", 0555);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path tree = tmp.path / "workspace";
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(tree);
    locked_dir(outside / "ro", 0555);
    locked_dir(outside / "closed", 0);
    c.build(tree, outside);
    const bool as_nobody = ::geteuid() == 0 && searchable_by_others(tmp.path.parent_path());
    // The outside folders belong to the same user, so a change of mode
    // through a link would succeed and show.
    if (as_nobody) give_to(tmp.path, kNobody);

    EXPECT_EQ(remove_as_worker(tree, as_nobody), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(mode_of(outside / "ro"), 0555u);
    EXPECT_EQ(mode_of(outside / "closed"), 0u);
    ::chmod((outside / "closed").c_str(), 0755);
    EXPECT_TRUE(fs::exists(outside / "ro" / "kept.txt"));
    EXPECT_TRUE(fs::exists(outside / "closed" / "kept.txt"));
    ::chmod((outside / "ro").c_str(), 0755);
  }
}

TEST(RemoveTree, ALinkAsTheTreeIsRemovedNotFollowed) {
  TempDir tmp;
  locked_dir(tmp.path / "target", 0555);
  fs::create_directory_symlink(tmp.path / "target", tmp.path / "link");
  EXPECT_TRUE(remove_tree_now(tmp.path / "link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "link")));
  EXPECT_EQ(mode_of(tmp.path / "target"), 0555u);
  EXPECT_TRUE(fs::exists(tmp.path / "target" / "kept.txt"));
  ::chmod((tmp.path / "target").c_str(), 0755);
  // Nothing there is no failure either.
  EXPECT_TRUE(remove_tree_now(tmp.path / "missing").ok());
}

TEST(RemoveTree, AFolderOfAnotherUserStillFailsWithTheSystemsMessage) {
  TempDir tmp;
  if (::geteuid() != 0 || !searchable_by_others(tmp.path.parent_path())) GTEST_SKIP() << "needs root to hand the tree to nobody";
  const fs::path tree = tmp.path / "workspace";
  locked_dir(tree / "root-owned", 0755);
  give_to(tmp.path, kNobody);
  ASSERT_EQ(::lchown((tree / "root-owned").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((tree / "root-owned").c_str(), 0555), 0);
  EXPECT_EQ(remove_as_worker(tree, true), "Permission denied");
  EXPECT_EQ(mode_of(tree / "root-owned"), 0555u);
}
