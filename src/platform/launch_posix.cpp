#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_setup_posix.hpp"
#include "platform/env.hpp"
#include "platform/path_lookup.hpp"
#include "platform/launch.hpp"
#include "util/os_error.hpp"

namespace korvane::platform {

Status spawn_detached(const std::vector<std::string>& argv,
                      const EnvPairs& env) {
  if (argv.empty()) return os_error(EINVAL);
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = resolve_on_path(program, env_value(env, "PATH"));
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

  const int limit = child_setup::descriptor_limit();

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it without a word.
  int report[2];
  if (int e = child_setup::make_pipe(report)) return os_error(e);

  sigset_t mask = child_setup::block_signals();
  pid_t middle = ::fork();
  if (middle == 0) {
    // The middle process exists only so the program is not our child: it
    // exits at once and the program is adopted by init, leaving no zombie.
    // FreeCAD is meant to outlive the worker, so no parent-death signal.
    ::close(report[0]);
    ::setsid();
    child_setup::reset_signals();
    pid_t grandchild = ::fork();
    if (grandchild < 0) child_setup::report_and_exit(report[1], errno);
    if (grandchild == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) child_setup::report_and_exit(report[1], errno);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // It would otherwise keep the worker's backend connections and files
      // open for as long as it runs.
      child_setup::close_other_descriptors(report[1], limit);
      ::execve(program.c_str(), argv_c.data(), envp_c.data());
      child_setup::report_and_exit(report[1], errno);
    }
    ::_exit(0);
  }
  int fork_error = errno;
  child_setup::restore_signals(mask);
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return os_error(fork_error);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = child_setup::read_report(report[0]);
  ::close(report[0]);
  if (err) return os_error(err);
  return {};
}

}  // namespace korvane::platform
