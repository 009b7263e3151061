// A child process with three pipes, and everything it starts.
//
// Agents are often launchers (npx, node wrappers) that leave grandchildren
// behind, some of them in sessions of their own. Each child therefore runs
// under a supervisor of its own (supervisor_posix.hpp), which is what the
// worker holds: it stands for the child, its exit is the child's exit once
// every descendant has ended, and it ends the whole tree when asked, when
// the child exits and when the worker dies, even by SIGKILL. The child heads
// a process group of its own, which keeps a terminal's Ctrl-C (sent to the
// foreground group) away from it; it gets exactly the environment it is
// given and only its three standard streams.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane::platform {

struct SpawnSpec {
  // The program (looked up on PATH when it has no "/") and its arguments.
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  // The whole environment of the child; nothing is inherited.
  EnvPairs env;
  // Under memory pressure the kernel ends the child, and all it starts,
  // before the worker: what runs out of memory then fails alone instead of
  // taking the worker and its job's end with it.
  bool expendable = false;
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
  // A child that is still owned here is ended with all it started and
  // reaped in the background.
  ~ChildProcess();

  // Starts the child. The error's message is the system's text for the
  // failure (program missing, directory missing, access denied).
  static Result<ChildProcess> spawn(const SpawnSpec& plan);

  // The supervisor's pid; its exit status is the child's (128 + the signal
  // for a child killed by one).
  int pid() const { return pid_; }
  // The stream ends; each may be taken once.
  ChildPipes take_pipes();

  // Completes once the child and every process it started have ended (the
  // supervisor is not reaped yet, so its pid stays its own). Cancellable.
  Task<void> exited();
  // The same wait, holding nothing of this object: a task of its own may
  // keep it after the object has moved or gone. Gives the child's exit
  // status (128 + the signal for one killed by a signal), -1 when it cannot
  // be read.
  Task<int> exit_watch() const;
  // True once the child and all it started have ended.
  bool has_exited();
  // Ends the child and every process it started, at once; exited() then
  // follows within a second.
  void kill_group();
  // Ends the child and all it started and reaps the supervisor, which is
  // killed itself should it not be done within 2 s; waits on the blocking
  // pool.
  Task<void> kill_and_reap();

 private:
  void release();
  int pid_ = -1;
  int pidfd_ = -1;
  // The worker's end of the supervisor's control pipe.
  int control_fd_ = -1;
  bool reaped_ = false;
  ChildPipes pipes_;
};

// Ends every child that is still owned or not yet reaped, with all it
// started, for the moment the worker ends at once and can no longer close
// them one by one. Returns without waiting.
void kill_all_child_groups();

}  // namespace korvane::platform
