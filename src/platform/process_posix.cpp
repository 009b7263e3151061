#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child_setup_posix.hpp"
#include "platform/process.hpp"
#include "platform/supervisor_posix.hpp"
#include "util/async/blocking_pool.hpp"
#include "util/async/race.hpp"
#include "util/async/timers.hpp"

namespace korvane::platform {

namespace {

// How often the exit is polled where the kernel offers no pidfd.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);
// How long a supervisor that was asked to end everything may take before it
// is killed itself; it gives up on its own after a second.
constexpr auto kSupervisorBackstop = std::chrono::seconds(2);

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

// Asks a supervisor to end its program and everything the program started.
// The pipe holds far more than the bytes ever written to it; a full one has
// said so already.
void ask_to_end(int control_fd) {
  char end = 0;
  ssize_t ignored = ::write(control_fd, &end, 1);
  (void)ignored;
}

// True once `pid` has exited, waiting at most `limit`; for a thread of the
// blocking pool.
bool wait_for_exit(int pid, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (exited_without_reaping(pid)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kExitPollInterval).count()));
    }
  }
}

void reap(int pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// The supervisors not yet reaped, with their control pipes: while one is
// unreaped its pid cannot be handed to another process, and its pipe is
// still open, since the owner takes it out of here before closing it.
// Children are started, dropped and ended all on the event loop.
class ChildRegistry {
 public:
  void add(int pid, int control_fd) { control_.emplace(pid, control_fd); }
  void remove(int pid) { control_.erase(pid); }
  void end_all() {
    for (const auto& [pid, fd] : control_) ask_to_end(fd);
  }

 private:
  std::map<int, int> control_;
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
      control_fd_(std::exchange(o.control_fd_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      pipes_(std::exchange(o.pipes_, ChildPipes{})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    control_fd_ = std::exchange(o.control_fd_, -1);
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
  if (pid_ > 0 && !reaped_) {
    int pid = pid_;
    child_registry().remove(pid);
    // The end of the control pipe is the supervisor's signal to end it all.
    close_fd(control_fd_);
    int pidfd = std::exchange(pidfd_, -1);
    blocking_pool().post([pid, pidfd] {
      if (!wait_for_exit(pid, pidfd, kSupervisorBackstop)) ::kill(pid, SIGKILL);
      reap(pid);
      if (pidfd >= 0) ::close(pidfd);
    });
  }
  close_fd(control_fd_);
  close_fd(pidfd_);
  pid_ = -1;
  reaped_ = false;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& plan) {
  if (plan.argv.empty()) return Error("empty command");
  ignore_sigpipe_once();

  Pipe in, out, err, report, control;
  for (Pipe* p : {&in, &out, &err, &report, &control})
    if (int e = child_setup::make_pipe(p->fds)) return Error(system_text(e));

  // Everything the supervisor and the child need is built here: after the
  // fork only async-signal-safe calls are allowed.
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

  supervisor::Plan setup;
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.candidates = &files;
  setup.cwd = cwd.c_str();
  setup.stdin_fd = in.fds[0];
  setup.stdout_fd = out.fds[1];
  setup.stderr_fd = err.fds[1];
  setup.report_fd = report.fds[1];
  setup.control_fd = control.fds[0];
  setup.descriptor_limit = child_setup::descriptor_limit();
  setup.expendable = plan.expendable;

  sigset_t mask = child_setup::block_signals();
  pid_t pid = ::fork();
  if (pid == 0) supervisor::run(setup);
  int fork_error = errno;
  child_setup::restore_signals(mask);
  if (pid < 0) return Error(system_text(fork_error));

  close_fd(report.fds[1]);
  close_fd(in.fds[0]);
  close_fd(out.fds[1]);
  close_fd(err.fds[1]);
  close_fd(control.fds[0]);
  if (int e = child_setup::read_report(report.fds[0])) {
    // The supervisor ends as soon as it sees the failed child end.
    reap(pid);
    return Error(system_text(e));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.control_fd_ = std::exchange(control.fds[1], -1);
  ::fcntl(child.control_fd_, F_SETFL, ::fcntl(child.control_fd_, F_GETFL) | O_NONBLOCK);
  child_registry().add(pid, child.control_fd_);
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

namespace {

// A descriptor closed with whatever holds it, a coroutine frame included.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() { close_fd(fd); }
  int fd;
};

// The exit status of a supervisor that has exited, left unreaped; -1 when
// it cannot be read.
// Through its pidfd, when there is one, since a supervisor reaped meanwhile
// may have handed its pid on.
int exit_status_without_reaping(int pid, int pidfd) {
  siginfo_t info{};
  const bool by_fd = pidfd >= 0;
  if (::waitid(by_fd ? P_PIDFD : P_PID, static_cast<id_t>(by_fd ? pidfd : pid), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return -1;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // killed itself, as its program would be
}

Task<int> exit_of(int pid, OwnedFd pidfd) {
  if (pidfd.fd >= 0) {
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, std::exchange(pidfd.fd, -1));
    // Readable once the process has exited.
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_return exit_status_without_reaping(pid, sd.native_handle());
  }
  while (!exited_without_reaping(pid)) co_await sleep_for(kExitPollInterval);
  co_return exit_status_without_reaping(pid, -1);
}

}  // namespace

Task<void> ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) co_return;
  co_await exit_watch();
}

Task<int> ChildProcess::exit_watch() const {
  if (pid_ <= 0 || reaped_) return []() -> Task<int> { co_return -1; }();
  return exit_of(pid_, OwnedFd(pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1));
}

void ChildProcess::kill_group() {
  if (pid_ > 0 && !reaped_) ask_to_end(control_fd_);
}

Task<void> ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) co_return;
  kill_group();
  if (!co_await with_deadline(exited(), kSupervisorBackstop)) ::kill(pid_, SIGKILL);
  int pid = pid_;
  reaped_ = true;
  child_registry().remove(pid);
  co_await run_blocking([pid] { reap(pid); });
}

void kill_all_child_groups() { child_registry().end_all(); }

}  // namespace korvane::platform
