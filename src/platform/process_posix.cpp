#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process.hpp"

namespace korvane::platform {

namespace {

// How often the exit is polled where the kernel offers no pidfd.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);

std::string system_text(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writing to a pipe whose reader has gone must fail with EPIPE instead of
// ending the worker.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

bool exited_without_reaping(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      pipes_(std::exchange(o.pipes_, ChildPipes{})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    pipes_ = std::exchange(o.pipes_, ChildPipes{});
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(pipes_.stdin_fd);
  close_fd(pipes_.stdout_fd);
  close_fd(pipes_.stderr_fd);
  close_fd(pidfd_);
  if (pid_ > 0 && !reaped_) {
    int pid = pid_;
    ::kill(-pid, SIGKILL);
    asio::post(blocking_pool(), [pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
  }
  pid_ = -1;
  reaped_ = false;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& plan) {
  if (plan.argv.empty()) return Error("empty command");
  ignore_sigpipe_once();

  Pipe in, out, err;
  if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)
    return Error(system_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_text;
  env_text.reserve(plan.env.size());
  for (const auto& [k, v] : plan.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = plan.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(system_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.pipes_.stdin_fd = std::exchange(in.fds[1], -1);
  child.pipes_.stdout_fd = std::exchange(out.fds[0], -1);
  child.pipes_.stderr_fd = std::exchange(err.fds[0], -1);
  for (int fd : {child.pipes_.stdin_fd, child.pipes_.stdout_fd, child.pipes_.stderr_fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return child;
}

ChildPipes ChildProcess::take_pipes() { return std::exchange(pipes_, ChildPipes{}); }

bool ChildProcess::has_exited() {
  if (pid_ <= 0 || reaped_) return true;
  return exited_without_reaping(pid_);
}

Task<void> ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) co_return;
  auto ex = co_await asio::this_coro::executor;
  if (pidfd_ >= 0) {
    int fd = ::dup(pidfd_);
    if (fd >= 0) {
      asio::posix::stream_descriptor sd(ex, fd);
      // Readable once the process has exited.
      co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      co_return;
    }
  }
  while (!exited_without_reaping(pid_)) co_await sleep_for(kExitPollInterval);
}

void ChildProcess::kill_group() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

Task<void> ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) co_return;
  kill_group();
  int pid = pid_;
  reaped_ = true;
  co_await run_blocking([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace korvane::platform
