/*
 * Carries a program start across a fork and brings a failed exec's errno back to the parent as the
 * raw bytes of an int. Signals are blocked and the pipe, candidates and descriptor limit made
 * ready before the fork; the child then resets signals, closes descriptors and tries the
 * candidates. A successful exec closes the child's write end, which the parent reads as end of
 * file. For that end to come, the parent must have closed its own copy of the write end before it
 * calls read_report.
 */
#include "platform/child_setup_posix.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvane::platform::child_setup {

namespace {

// PATH as the C library's execvp assumes it when the variable is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
// Where the limit on open descriptors cannot be read.
constexpr int kFallbackDescriptorLimit = 65536;

// Takes over `fd`: the old number is closed whether or not the duplication worked, and errno still
// tells of the duplication. With 3 and 4 in use, descriptor 1 becomes 5.
int move_above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Gives up silently on an error, as the child has no other way to report.
void write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

sigset_t block_signals() {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  return previous;
}

void restore_signals(const sigset_t& previous) { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

int make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    fds[i] = move_above_stdio(fds[i]);
    // The failed end is already closed by move_above_stdio, so only the other one is left to
    // close. Both become -1 so that no stale number remains.
    if (fds[i] < 0) {
      int err = errno;
      if (fds[1 - i] >= 0) ::close(fds[1 - i]);
      fds[0] = fds[1] = -1;
      return err;
    }
  }
  return 0;
}

int descriptor_limit() {
  rlimit lim{};
  // A limit of 1024 is returned as it is; an unlimited one, or 1048576, gives 65536. This bounds
  // the closing loop and keeps the cast to int in range.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(kFallbackDescriptorLimit))
    return kFallbackDescriptorLimit;
  return static_cast<int>(lim.rlim_cur);
}

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : kDefaultPath;
  std::vector<std::string> out;
  size_t start = 0;
  // For "tool", a PATH of "/bin::/opt" gives "/bin/tool", "tool", "/opt/tool". A PATH set to the
  // empty text gives just "tool".
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void reset_signals() {
  // Ignoring a signal first drops what arrived while it was blocked (a
  // Ctrl-C sent to the worker's group before the child left it).
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // The C library's own signals refuse; that is fine.
    ::sigaction(sig, &ign, nullptr);
    ::sigaction(sig, &dfl, nullptr);
  }
  // Unblocking comes last: any earlier, a pending signal could still run a handler inherited from
  // the worker.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_other_descriptors(int keep, int limit) {
  if (keep < 3) {
    close_descriptors_except(nullptr, 0, limit);
  } else {
    close_descriptors_except(&keep, 1, limit);
  }
}

void close_descriptors_except(const int* keep, int count, int limit) {
  bool closed = true;
  unsigned from = 3;
  // Closes the gaps between kept descriptors: for {5, 9} that is 3 to 4, 6 to 8, then 10 and up.
  // Without ascending order `from` would move back and a kept descriptor could be closed. After a
  // failed call the loop below starts over from 3; closing a number twice there does no harm, as
  // nothing is opened in between.
  for (int i = 0; i < count && closed; ++i) {
    const auto k = static_cast<unsigned>(keep[i]);
    if (k > from) closed = ::close_range(from, k - 1, 0) == 0;
    from = k + 1;
  }
  if (closed && ::close_range(from, ~0U, 0) == 0) return;
  // Kernels before 5.9 have no close_range.
  for (int fd = 3; fd < limit; ++fd) {
    bool kept = false;
    for (int i = 0; i < count; ++i) kept = kept || fd == keep[i];
    if (!kept) ::close(fd);
  }
}

void report_and_exit(int report_fd, int err) {
  write_all(report_fd, &err, sizeof err);
  ::_exit(127);
}

void exec_or_report(const std::vector<const char*>& candidates, char* const argv[], char* const envp[],
                    int report_fd) {
  bool denied = false;
  int last = ENOENT;
  for (const char* file : candidates) {
    ::execve(file, argv, envp);
    last = errno;
    // execve returns only on failure. The listed errors concern this one candidate, so the next is
    // tried; another, such as E2BIG, is reported at once. If one candidate gives EACCES and a
    // later one ENOENT, EACCES is reported. An empty list reports ENOENT.
    switch (last) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        report_and_exit(report_fd, last);
    }
  }
  report_and_exit(report_fd, denied ? EACCES : last);
}

int read_report(int report_fd) {
  int err = 0;
  size_t got = 0;
  // A read may deliver part of the int, so the bytes are gathered until it is whole.
  while (got < sizeof err) {
    ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

}  // namespace korvane::platform::child_setup
