#include "platform/supervisor_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/child_setup_posix.hpp"

namespace korvane::platform::supervisor {

namespace {

// How long the supervisor goes on killing what is left before it gives up
// (a process stuck in the kernel, or one it may not signal) and exits; the
// worker's own backstop waits a little longer.
constexpr std::int64_t kEndLimitNs = 1'000'000'000;
// The pause between two rounds of killing: a killed process hands its
// children to the supervisor only once it has died.
constexpr long kRoundPauseNs = 1'000'000;
// Where the kernel offers no signalfd, how often the supervisor looks for
// ended children while the program runs.
constexpr int kFallbackPollMs = 50;
// The exit status when the program could not be reaped in time.
constexpr int kUnknownStatus = 128 + SIGKILL;
// The stack the program's side runs on until its exec.
constexpr size_t kStartStackSize = 64 * 1024;
// The oom_score_adj of an expendable supervisor, inherited by all it starts:
// the highest, so the kernel's out-of-memory killer picks them before the
// worker whatever their sizes. Raising it needs no privilege.
constexpr char kExpendableOomScoreAdj[] = "1000";
// What the supervisor is called in process lists.
constexpr const char* kProcessName = "korvane-guard";

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void pause_briefly() {
  timespec ts{0, kRoundPauseNs};
  ::nanosleep(&ts, nullptr);
}

// Appends the decimal digits of `n` (not negative) at `out`; returns the end.
char* put_number(char* out, long n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// The parent's pid in a /proc/<pid>/stat line, or -1. The name between the
// parentheses may hold anything, so the fields are counted from the last ')'.
long parent_in_stat(const char* line, long len) {
  long close = -1;
  for (long i = 0; i < len; ++i)
    if (line[i] == ')') close = i;
  // ") S 1234 ..."
  long i = close + 4;
  if (close < 0 || i >= len) return -1;
  long ppid = 0;
  bool any = false;
  for (; i < len && line[i] >= '0' && line[i] <= '9'; ++i) {
    ppid = ppid * 10 + (line[i] - '0');
    any = true;
  }
  return any ? ppid : -1;
}

// read(2), tried again when a signal interrupts it.
ssize_t read_retrying(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int kill_listed_children(int fd) {
  int found = 0;
  long pid = 0;
  bool in_number = false;
  char buf[512];
  for (;;) {
    ssize_t n = read_retrying(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++found;
  }
  return found;
}

struct DirEntry64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

int kill_children_found_in_proc(int parent) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char entries[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<DirEntry64*>(entries + at);
      at += e->reclen;
      long pid = 0;
      const char* c = e->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || c == e->name) continue;
      char path[48];
      char* end = put_text(put_number(put_text(path, "/proc/"), pid), "/stat");
      *end = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char line[512];
      ssize_t len = read_retrying(fd, line, sizeof line);
      ::close(fd);
      if (len > 0 && parent_in_stat(line, len) == parent) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
      }
    }
  }
  ::close(dir);
  return found;
}

int wait_status_to_exit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kUnknownStatus;
}

// Reaps the adopted descendants that have ended; true once the program has
// ended, which is left unreaped so that its process group id stays its own
// until the group has been killed.
bool reap_adopted(pid_t program) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // no child at all: the program is gone too
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == program) return true;
    siginfo_t ignored{};
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &ignored, WEXITED | WNOHANG);
  }
}

// Waits until the program has ended or the control pipe is readable.
void watch(pid_t program, int control_fd) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  // SIGCHLD stays blocked (the whole mask came blocked from the worker), so
  // it is only ever read here.
  int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    if (reap_adopted(program)) break;
    pollfd fds[2] = {{control_fd, POLLIN, 0}, {signals, POLLIN, 0}};
    int n = ::poll(fds, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : kFallbackPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) break;
    if (signals >= 0 && fds[1].revents != 0) {
      signalfd_siginfo drained[8];
      while (::read(signals, drained, sizeof drained) > 0) {
      }
    }
  }
  if (signals >= 0) ::close(signals);
}

// Kills the program's group and every descendant, and reaps them, until none
// is left or the time is up; returns the program's exit status.
int end_everything(pid_t program) {
  // The program is not reaped yet, so its group id is still its own.
  ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  const pid_t self = ::getpid();
  int exit_status = kUnknownStatus;
  const std::int64_t deadline = now_ns() + kEndLimitNs;
  for (;;) {
    kill_children(self, false);
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        if (pid == program) exit_status = wait_status_to_exit(status);
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      // Nothing left to reap or to kill: every descendant has ended.
      if (pid < 0) return exit_status;
      break;
    }
    if (now_ns() >= deadline) return exit_status;
    pause_briefly();
  }
}

struct StartArgs {
  const Plan* plan;
  pid_t supervisor;
};

// The program's side, from its clone to its exec.
int start_program(void* arg) {
  const Plan& plan = *static_cast<StartArgs*>(arg)->plan;
  const pid_t supervisor = static_cast<StartArgs*>(arg)->supervisor;
  const int rep = plan.report_fd;
  // A group of its own: the owner's Ctrl-C stays away, and a group kill
  // ends what the program left in it.
  if (::setpgid(0, 0) != 0) child_setup::report_and_exit(rep, errno);
  child_setup::reset_signals();
  // Should the supervisor itself be killed, the program goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_setup::report_and_exit(rep, errno);
  if (::getppid() != supervisor) ::_exit(127);
  child_setup::close_other_descriptors(rep, plan.descriptor_limit);
  if (plan.cwd[0] != '\0' && ::chdir(plan.cwd) != 0) child_setup::report_and_exit(rep, errno);
  child_setup::exec_or_report(*plan.candidates, plan.argv, plan.envp, rep);
}

// The supervisor's own standard streams, once the program holds the pipes:
// its copies would keep the program's output open after the program's tree
// is gone.
void let_go_of_the_pipes() {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null_fd >= 0) {
      ::dup2(null_fd, fd);
    } else {
      ::close(fd);
    }
  }
  if (null_fd > 2) ::close(null_fd);
}

// Unmaps this copy of the worker's malloc heap. Until then each page of it
// is shared with the worker, and the worker's first write to such a page
// copies it (a page fault that costs tens of microseconds on a virtual
// machine); the supervisor itself allocates nothing.
void let_go_of_the_heap() {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Each line: "start-end perms offset dev inode [name]", in hex up to the blank.
  static constexpr char kHeap[] = "[heap]";
  constexpr int kHeapLen = sizeof kHeap - 1;
  std::uintptr_t bounds[2] = {0, 0};
  int field = 0;
  char tail[kHeapLen] = {};
  int tail_len = 0;
  char buf[1024];
  for (;;) {
    ssize_t n = read_retrying(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        bool heap = tail_len == kHeapLen;
        for (int k = 0; heap && k < kHeapLen; ++k) heap = tail[k] == kHeap[k];
        if (heap && bounds[1] > bounds[0]) {
          ::munmap(reinterpret_cast<void*>(bounds[0]), bounds[1] - bounds[0]);
          ::close(fd);
          return;
        }
        bounds[0] = bounds[1] = 0;
        field = 0;
        tail_len = 0;
      } else if (field < 2) {
        if ((field == 0 && c == '-') || (field == 1 && c == ' ')) {
          ++field;
        } else {
          const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          bounds[field] = bounds[field] * 16 + static_cast<std::uintptr_t>(digit);
        }
      } else {
        if (tail_len == kHeapLen) {
          for (int k = 1; k < kHeapLen; ++k) tail[k - 1] = tail[k];
          --tail_len;
        }
        tail[tail_len++] = c;
      }
    }
  }
  ::close(fd);
}

// Best effort: without /proc the supervisor is merely not expendable.
void become_expendable() {
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, kExpendableOomScoreAdj, sizeof kExpendableOomScoreAdj - 1);
  (void)ignored;
  ::close(fd);
}

}  // namespace

int kill_children(int parent, bool walk_proc) {
  if (!walk_proc) {
    char path[80];
    char* end = put_text(path, "/proc/");
    end = put_text(put_number(end, parent), "/task/");
    end = put_text(put_number(end, parent), "/children");
    *end = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      int found = kill_listed_children(fd);
      ::close(fd);
      return found;
    }
  }
  return kill_children_found_in_proc(parent);
}

void run(const Plan& plan) {
  const int rep = plan.report_fd;
  // Out of the worker's group while every signal is still blocked: a Ctrl-C
  // meant for the worker must not reach it. Signals stay blocked for good,
  // so the worker's handlers never run here; the supervisor ends only
  // through its control pipe or SIGKILL. SIGCHLD must not be ignored, or
  // the kernel would reap the children it waits for.
  if (::setpgid(0, 0) != 0) child_setup::report_and_exit(rep, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_setup::report_and_exit(rep, errno);
  ::prctl(PR_SET_NAME, kProcessName);
  // Before the program starts, so that it inherits the score.
  if (plan.expendable) become_expendable();
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    child_setup::report_and_exit(rep, errno);
  int keep[2] = {rep < plan.control_fd ? rep : plan.control_fd, rep < plan.control_fd ? plan.control_fd : rep};
  child_setup::close_descriptors_except(keep, 2, plan.descriptor_limit);

  // The program's side borrows this memory until its exec, as posix_spawn
  // does: a second copy of the worker's page tables would cost milliseconds
  // on a busy host. It runs on a stack of its own and touches nothing else
  // but its own descriptors and signal actions.
  StartArgs args{&plan, ::getpid()};
  alignas(16) char stack[kStartStackSize];
  pid_t program = ::clone(start_program, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (program < 0) child_setup::report_and_exit(rep, errno);
  // The program has been executed: nothing on the heap is needed any more.
  let_go_of_the_heap();
  let_go_of_the_pipes();
  ::close(rep);
  // It would otherwise keep the directory the worker runs in busy.
  if (::chdir("/") != 0) {
  }

  watch(program, plan.control_fd);
  ::_exit(end_everything(program));
}

}  // namespace korvane::platform::supervisor
