#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/path_lookup.hpp"
#include "platform/launch.hpp"

namespace korvane::platform {

namespace {

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Writes the whole buffer, retrying interrupted writes; only async-signal-safe calls.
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

Status spawn_detached(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return os_error(EINVAL);
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = resolve_on_path(program);
    if (!found) return os_error(ENOENT);
    program = found->native();
  }

  // Everything the children need is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv_c, envp_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env_text) envp_c.push_back(const_cast<char*>(e.c_str()));
  envp_c.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return os_error(err);
  }
  if (middle == 0) {
    // The middle process exists only so the program is not our child: it
    // exits at once and the program is adopted by init, leaving no zombie.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      write_all(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild == 0) {
      // Ignored or blocked signals survive exec; FreeCAD gets the defaults.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(sig, SIG_DFL);
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
      ::execve(program.c_str(), argv_c.data(), envp_c.data());
      int err = errno;
      write_all(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof err) return os_error(err);
  return {};
}

}  // namespace korvane::platform
