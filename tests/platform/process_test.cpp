/*
 * Starts real shell children through platform::ChildProcess and checks how they are set up,
 * watched and ended, reading the results from their pipes and from /proc. Tests that start such a
 * child take its pipes with take_pipes and close those descriptors themselves. The helpers poll
 * because a read may find no data yet and because the processes whose end is checked were not
 * started by the test directly. One test forks its own small tree and calls the supervisor's
 * kill_children on it.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "platform/supervisor_posix.hpp"
#include "util/async/block_on.hpp"
#include "util/async/race.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Reads until every holder of the write end has closed it, so a process left behind by the child
// would keep this waiting. EAGAIN means only that nothing has arrived yet; another error ends the
// loop with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      ::usleep(1000);
    } else {
      return out;
    }
  }
}

// Gone once it no longer exists or is a zombie waiting for its reaper.
bool gone(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char buf[512] = {};
  // Reading one byte less than the buffer holds leaves its last byte zero, so the text is
  // terminated.
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat = buf;
  // Nothing to read once it ended after the open: the read fails with ESRCH.
  const auto close = stat.rfind(')');
  // In a line such as "42 (sh) Z 1" the state letter stands two characters after the closing
  // parenthesis. The last one is looked for because the program's name may contain a parenthesis
  // itself.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The pids belong to processes that a child started, so waitpid cannot be used on them and /proc
// is asked instead. The check comes before the deadline is looked at, so it is made at least once.
bool all_gone_within(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (int pid : pids) all = all && gone(pid);
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
}

// Takes one byte at a time so that nothing after the newline is consumed and the next call finds
// the next line whole. At the end of the output it returns what it has, which is an empty string
// if nothing was left.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1 && c == '\n') return line;
    if (n == 1) line += c;
    if (n < 0) ::usleep(1000);
    if (n == 0) return line;
  }
}

}  // namespace

TEST(ChildProcess, GetsExactlyTheGivenEnvironmentAndDirectory) {
  // The directory is resolved first, since a temporary directory reached through a symbolic link
  // would otherwise differ from what pwd prints.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto child = platform::ChildProcess::spawn(
      {{"sh", "-c", "pwd; env | sort"}, dir, {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}}});
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  auto pipes = child->take_pipes();
  ::close(pipes.stdin_fd);
  std::string out = read_all(pipes.stdout_fd);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  // sh adds PWD (and may add SHLVL, _) of its own; nothing comes from this process.
  EXPECT_TRUE(out.starts_with(dir.string() + "\n")) << out;
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  // HOME was not passed on, so finding it would mean that this process's own environment had come
  // through.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  block_on(child->kill_and_reap());
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  auto missing = platform::ChildProcess::spawn({{"korvane-no-such-program"}, "/", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "No such file or directory");
  // /bin/true can be started, so this error comes from the directory. A failed change of directory
  // is thus reported by spawn itself and not as an exit of the child.
  auto no_dir = platform::ChildProcess::spawn({{"/bin/true"}, "/nonexistent-dir", {}});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().one_line(), "No such file or directory");
}

TEST(ChildProcess, ExitIsSeenAndKillEndsTheWholeGroup) {
  // The child starts a grandchild and reports its pid, then keeps running.
  auto child = platform::ChildProcess::spawn(
      {{"/bin/sh", "-c", "sleep 600 & echo $!; exec sleep 600"}, "/", {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child.ok());
  auto pipes = child->take_pipes();
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(pipes.stdout_fd, &c, 1);
    if (n == 1 && c == '\n') break;
    if (n == 1) line += c;
    if (n < 0) ::usleep(1000);
    if (n == 0) break;
  }
  // The background sleep is the grandchild. The shell then becomes a sleep itself through exec, so
  // the child goes on running under the same pid.
  int grandchild = std::stoi(line);
  EXPECT_FALSE(child->has_exited());
  block_on([&]() -> Task<void> {
    // The timer has to win this race, as the child is still running. The exited() that loses is
    // cancelled, and the later call must still see the exit.
    auto early = co_await (child->exited() || sleep_for(100ms));
    EXPECT_EQ(early.index(), 1u);
    child->kill_group();
    auto late = co_await (child->exited() || sleep_for(5s));
    EXPECT_EQ(late.index(), 0u);
    co_await child->kill_and_reap();
  }());
  EXPECT_TRUE(all_gone_within({grandchild}, 2s));
  for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd}) ::close(fd);
}

TEST(ChildProcess, WhatTheChildStartedEndsWithItHoweverItEnds) {
  // Three sleeps: in the child's group, in a session of their own, and in a
  // session of their own whose parent has gone, holding the child's output.
  // The child then waits for its input to end.
  const std::string script =
      "sleep 600 </dev/null >/dev/null 2>&1 & echo $!; "
      "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; "
      "(setsid sleep 600 </dev/null 2>/dev/null & echo $!); "
      "read line";
  // ChildExits lets the shell end by itself, KillGroup and KillAndReap end it by a call, and
  // Dropped assigns an empty ChildProcess over the running one. The two sleeps with their own
  // sessions are outside the child's group, so a signal to that group alone would miss them.
  enum class End { ChildExits, KillGroup, KillAndReap, Dropped };
  for (End end : {End::ChildExits, End::KillGroup, End::KillAndReap, End::Dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto child = platform::ChildProcess::spawn({{"/bin/sh", "-c", script}, "/", {{"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    auto pipes = child->take_pipes();
    std::vector<int> started;
    // All three pids are read before anything is ended. In a script, a background setsid is not a
    // group leader, so it turns into the sleep without forking and $! is the pid of the sleep.
    for (int i = 0; i < 3; ++i) started.push_back(std::stoi(read_line(pipes.stdout_fd)));
    switch (end) {
      case End::ChildExits:
        ::close(std::exchange(pipes.stdin_fd, -1));
        // With its input closed, the script's read returns and the shell exits. The -1 left in
        // stdin_fd keeps the loop at the end from closing that number again.
        EXPECT_TRUE(block_on(with_deadline(child->exited(), 2s)));
        break;
      case End::KillGroup:
        child->kill_group();
        EXPECT_TRUE(block_on(with_deadline(child->exited(), 2s)));
        break;
      case End::KillAndReap:
        block_on(child->kill_and_reap());
        break;
      case End::Dropped:
        *child = platform::ChildProcess();
        break;
    }
    // Checked before the kill_and_reap below, so the sleeps must have been ended by the way under
    // test and not by the cleanup.
    EXPECT_TRUE(all_gone_within(started, 2s));
    // Its output ends with them.
    EXPECT_EQ(read_line(pipes.stdout_fd), "");
    // For KillAndReap this is a second call, and for Dropped it is made on an empty object; both
    // have to return.
    block_on(child->kill_and_reap());
    for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd})
      if (fd >= 0) ::close(fd);
  }
}

TEST(ChildProcess, ExitStatusIsTheChilds) {
  struct Case {
    const char* script;
    int status;
  };
  // A death by signal is reported as 128 plus its number: 143 for SIGTERM (15) and 137 for SIGKILL
  // (9).
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + SIGTERM},
                        Case{"kill -KILL $$", 128 + SIGKILL}}) {
    auto child = platform::ChildProcess::spawn({{"/bin/sh", "-c", c.script}, "/", {}});
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    EXPECT_EQ(block_on(child->exit_watch()), c.status) << c.script;
    // The process at pid() must itself show a normal exit with that status, even where the script
    // was killed by a signal. WNOWAIT leaves it unreaped, so kill_and_reap still finds it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED) << c.script;
    EXPECT_EQ(info.si_status, c.status) << c.script;
    auto pipes = child->take_pipes();
    for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd}) ::close(fd);
    block_on(child->kill_and_reap());
  }
}

TEST(Supervisor, ChildrenAreFoundWithAndWithoutTheKernelsList) {
  // The same tree is built twice, so both ways of finding children have to give the same result.
  for (bool walk_proc : {false, true}) {
    SCOPED_TRACE(walk_proc);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A parent of two children that never reaps them, as the supervisor does
    // not while it kills.
    pid_t parent = ::fork();
    if (parent == 0) {
      for (int i = 0; i < 2; ++i) {
        pid_t kid = ::fork();
        if (kid == 0) {
          for (;;) ::pause();
        }
        ssize_t ignored = ::write(report[1], &kid, sizeof kid);
        (void)ignored;
      }
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::vector<int> kids(2);
    // These reads block until the parent has reported both pids, so both children exist before the
    // kill.
    for (int& kid : kids) ASSERT_EQ(::read(report[0], &kid, sizeof kid), static_cast<ssize_t>(sizeof kid));
    ::close(report[0]);
    // The result is the number of children found. They stay zombies because their parent does not
    // reap them, and gone() accepts that state.
    EXPECT_EQ(platform::supervisor::kill_children(parent, walk_proc), 2);
    EXPECT_TRUE(all_gone_within(kids, 2s));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
  }
}

namespace {

// A descriptor of this process without close-on-exec, as a library might
// leave one; numbered high so no child opens the same number by chance.
struct LeakyDescriptor {
  static constexpr int kNumber = 47;
  // A descriptor made by dup2 does not have close-on-exec set, whatever the flags of the one it
  // copies.
  LeakyDescriptor() { ::dup2(STDERR_FILENO, kNumber); }
  ~LeakyDescriptor() { ::close(kNumber); }
  // The child's verdict on it, as a shell line.
  static std::string probe() {
    return "if [ -e /proc/$$/fd/" + std::to_string(kNumber) + " ]; then echo leaked; else echo clean; fi";
  }
};

// Closing the input first lets a child that waits for it end. The output is read to its end before
// kill_and_reap, which could otherwise cut it short.
std::string output_of(platform::ChildProcess& child) {
  auto pipes = child.take_pipes();
  ::close(pipes.stdin_fd);
  std::string out = read_all(pipes.stdout_fd);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  block_on(child.kill_and_reap());
  return out;
}

}  // namespace

TEST(ChildProcess, GetsNoDescriptorOfTheWorkerButItsStandardStreams) {
  LeakyDescriptor leaky;
  auto child = platform::ChildProcess::spawn({{"/bin/sh", "-c", LeakyDescriptor::probe()}, "/", {}});
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  EXPECT_EQ(output_of(*child), "clean\n");
}

TEST(ChildProcess, ProgramIsLookedUpOnPathAsExecvpDoes) {
  korvane::testing::TempDir dirs;
  auto script = [&](const std::string& dir, const std::string& text, std::filesystem::perms perms) {
    dirs.file(dir + "/prog", "#!/bin/sh\necho " + text + "\n", perms);
  };
  const auto runnable = std::filesystem::perms::owner_all;
  // With no execute bit set for anyone, starting the file is refused.
  const auto not_runnable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  script("denied", "denied", not_runnable);
  script("first", "first", runnable);
  script("second", "second", runnable);
  std::filesystem::create_directories(dirs.path / "empty");
  auto in = [&](const std::string& dir) { return (dirs.path / dir).string(); };

  struct Case {
    std::string path;
    std::string outcome;  // the output, or the start error
  };
  const Case cases[] = {
      {in("empty") + ":" + in("first") + ":" + in("second"), "first\n"},
      // A file that may not be run is passed over, and named only when
      // nothing else is found.
      {in("denied") + ":" + in("second"), "second\n"},
      {in("denied") + ":" + in("empty"), "Permission denied"},
      {in("empty"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The worker's own PATH decides, as it did for posix_spawnp.
    auto child = [&] {
      // PATH is changed only around the spawn. The child's own PATH is a different one without the
      // test's directories, so finding prog there shows that the search used this process's PATH.
      korvane::testing::ScopedEnv path("PATH", c.path);
      return platform::ChildProcess::spawn({{"prog"}, "/", {{"PATH", "/usr/bin:/bin"}}});
    }();
    std::string outcome = child.ok() ? output_of(*child) : child.error().one_line();
    EXPECT_EQ(outcome, c.outcome) << c.path;
  }
}
