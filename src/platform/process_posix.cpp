#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/child_setup_posix.hpp"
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

// The process groups of children not yet reaped: while a child is unreaped
// its pid, and so its group id, cannot be handed to another process.
class ChildRegistry {
 public:
  void add(int pid) {
    std::lock_guard lk(m_);
    pids_.insert(pid);
  }
  void remove(int pid) {
    std::lock_guard lk(m_);
    pids_.erase(pid);
  }
  void kill_all() {
    std::lock_guard lk(m_);
    for (int pid : pids_) ::kill(-pid, SIGKILL);
  }

 private:
  std::mutex m_;
  std::set<int> pids_;
};

ChildRegistry& child_registry() {
  static ChildRegistry registry;
  return registry;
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
    child_registry().remove(pid);
    blocking_pool().post([pid] {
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

  Pipe in, out, err, report;
  for (Pipe* p : {&in, &out, &err, &report})
    if (int e = child_setup::make_pipe(p->fds)) return Error(system_text(e));

  // Everything the child needs is built here: after the fork it may only
  // make async-signal-safe calls.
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
  std::vector<std::string> candidates = child_setup::exec_candidates(plan.argv.front());
  std::vector<const char*> files;
  for (const auto& c : candidates) files.push_back(c.c_str());
  const std::string cwd = plan.cwd.string();
  const int limit = child_setup::descriptor_limit();
  const pid_t parent = ::getpid();

  sigset_t mask = child_setup::block_signals();
  pid_t pid = ::fork();
  if (pid == 0) {
    const int rep = report.fds[1];
    // Out of the worker's group first, while every signal is still blocked:
    // a Ctrl-C meant for the worker must not reach the child in between.
    if (::setpgid(0, 0) != 0) child_setup::report_and_exit(rep, errno);
    child_setup::reset_signals();
    // The kernel ends the agent when the worker dies, even by SIGKILL. It
    // fires when the forking thread ends, which is why agents are started
    // from the event-loop thread, which lives as long as the worker.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_setup::report_and_exit(rep, errno);
    // The worker may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(in.fds[0], 0) < 0 || ::dup2(out.fds[1], 1) < 0 || ::dup2(err.fds[1], 2) < 0)
      child_setup::report_and_exit(rep, errno);
    child_setup::close_other_descriptors(rep, limit);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_setup::report_and_exit(rep, errno);
    child_setup::exec_or_report(files, argv.data(), envp.data(), rep);
  }
  int fork_error = errno;
  child_setup::restore_signals(mask);
  if (pid < 0) return Error(system_text(fork_error));

  close_fd(report.fds[1]);
  close_fd(in.fds[0]);
  close_fd(out.fds[1]);
  close_fd(err.fds[1]);
  if (int e = child_setup::read_report(report.fds[0])) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error(system_text(e));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child_registry().add(pid);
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
    int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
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
  child_registry().remove(pid);
  co_await run_blocking([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

void kill_all_child_groups() { child_registry().kill_all(); }

}  // namespace korvane::platform
