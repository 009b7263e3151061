// A child process with three pipes, started in a process group of its own.
//
// Agents are often launchers (npx, node wrappers) that leave grandchildren
// behind; putting each child at the head of a fresh group lets the owner end
// the whole tree, and keeps a terminal's Ctrl-C (sent to the foreground group)
// away from it. The child gets exactly the environment it is given and only
// its three standard streams, and the kernel kills it should the worker die
// without ending it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane::platform {

struct SpawnSpec {
  // The program (looked up on PATH when it has no "/") and its arguments.
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  // The whole environment of the child; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

// The parent's ends of the child's standard streams, non-blocking, owned by
// whoever takes them (-1 once taken).
struct ChildPipes {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that is still owned here is killed with its whole group and
  // reaped in the background.
  ~ChildProcess();

  // Starts the child. The error's message is the system's text for the
  // failure (program missing, directory missing, access denied). Call it
  // from a thread that lives as long as the worker (the event-loop thread):
  // the kernel's parent-death signal fires when the starting thread ends.
  static Result<ChildProcess> spawn(const SpawnSpec& plan);

  int pid() const { return pid_; }
  // The stream ends; each may be taken once.
  ChildPipes take_pipes();

  // Completes once the child has exited (it is not reaped yet, so its
  // process group cannot be recycled while we still signal it). Cancellable.
  Task<void> exited();
  // True once the child has exited.
  bool has_exited();
  // Sends SIGKILL to every process of the child's group.
  void kill_group();
  // Kills what is left of the group and reaps the child; waits on the
  // blocking pool.
  Task<void> kill_and_reap();

 private:
  void release();
  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  ChildPipes pipes_;
};

// SIGKILL to the group of every child that is still owned or not yet reaped,
// for the moment the worker ends at once and can no longer close them one by
// one.
void kill_all_child_groups();

}  // namespace korvane::platform
