#include "util/blocking_fs.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

int highest_open_fd() {
  int highest = 2;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  return highest;
}

// Root ignores permission bits, so a root test process removes the tree as
// the unprivileged user nobody, in a child; otherwise it removes it itself.
// The result is the error text, empty on success.
// With `open_files`, the child may hold only that many descriptors more than
// the test process has open.
std::string remove_as_worker(const fs::path& tree, bool as_nobody, int open_files = 0) {
  if (!as_nobody && open_files == 0) {
    Status removed = remove_tree_now(tree);
    return removed.ok() ? "" : removed.error().one_line();
  }
  const rlim_t fd_limit = static_cast<rlim_t>(highest_open_fd() + 1 + open_files);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const rlimit lim{fd_limit, fd_limit};
    if (open_files != 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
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

// Builds `levels` folders named `name` below `top`, through descriptors, as a
// path this long cannot be named in one call. Halfway down a folder is made
// read-only and the deepest closed to everyone; the deepest holds a file and
// links to a folder and a file outside. Everything belongs to `owner`.
void deep_tree(const fs::path& top, const std::string& name, int levels, const fs::path& outside, uid_t owner) {
  fs::create_directories(top);
  ASSERT_EQ(::lchown(top.c_str(), owner, owner), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
    ASSERT_EQ(::fchownat(fd, name.c_str(), owner, owner, AT_SYMLINK_NOFOLLOW), 0);
    const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(inner, 0) << level;
    // Locked once its one folder is made, so a creator that is not root
    // could make it.
    if (level - 1 == levels / 2) {
      ASSERT_EQ(::fchmod(fd, 0555), 0);
    }
    ::close(fd);
    fd = inner;
  }
  const int file = ::openat(fd, "kept.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ASSERT_EQ(::symlinkat((outside / "ro").c_str(), fd, "folder-link"), 0);
  ASSERT_EQ(::symlinkat((outside / "ro" / "kept.txt").c_str(), fd, "file-link"), 0);
  for (const char* entry : {"kept.txt", "folder-link", "file-link"}) {
    ASSERT_EQ(::fchownat(fd, entry, owner, owner, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(::fchmod(fd, 0), 0);
  ::close(fd);
}

// However deep the tree, the removal holds a few descriptors and names no
// path longer than the tree's own: 1200 levels with 16 descriptors to spare,
// and 30 levels whose deepest path is about 6000 bytes, past PATH_MAX.
TEST(RemoveTree, DeepTreesGoWithFewDescriptors) {
  struct Case {
    const char* name;
    std::string folder;
    int levels;
  };
  const Case cases[] = {{"1200 levels", "d", 1200}, {"a path past PATH_MAX", std::string(200, 'n'), 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path tree = tmp.path / "workspace";
    const fs::path outside = tmp.path / "outside";
    locked_dir(outside / "ro", 0555);
    const bool as_nobody = ::geteuid() == 0 && searchable_by_others(tmp.path.parent_path());
    if (as_nobody) give_to(tmp.path, kNobody);
    deep_tree(tree, c.folder, c.levels, outside, as_nobody ? kNobody : ::geteuid());

    EXPECT_EQ(remove_as_worker(tree, as_nobody, 16), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(mode_of(outside / "ro"), 0555u);
    EXPECT_TRUE(fs::exists(outside / "ro" / "kept.txt"));
    ::chmod((outside / "ro").c_str(), 0755);
    // What a failed removal leaves is too deep for TempDir's own clean-up.
    if (fs::exists(fs::symlink_status(tree))) {
      const std::string rm = "chmod -R u+rwx '" + tree.string() + "'; rm -rf '" + tree.string() + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
    }
  }
}

// A disk that takes no more data, whichever way the code reached the error
// and under whatever context; any other error is not one.
TEST(RefusesNewData, TellsAFullOrReadOnlyDiskFromOtherErrors) {
  struct Case {
    const char* name;
    Error error;
    bool refuses;
  };
  const Case cases[] = {
      {"full", fs_error(std::error_code(ENOSPC, std::generic_category())).context("write input in.txt"), true},
      {"over quota", fs_error(std::error_code(EDQUOT, std::system_category())), true},
      {"read-only", fs_error(std::make_error_code(std::errc::read_only_file_system)).context("a").context("b"), true},
      {"permission denied", fs_error(std::make_error_code(std::errc::permission_denied)), false},
      {"the same text without a code", Error("No space left on device"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuses_new_data(c.error), c.refuses);
  }
}
