// The small process that stands between the worker and each program it
// starts, so that nothing the program starts outlives it.
//
// A program may start others that leave its process group and session
// (daemonising tools, Node's detached children), and the kernel's
// parent-death signal reaches only the program itself. So the worker forks a
// supervisor, which becomes a child subreaper: the kernel makes it the parent
// of every descendant whose own parent dies, whatever its group or session.
// The supervisor starts the program and then waits for one of two things:
// the program's exit, or its control pipe becoming readable, which happens
// when the worker asks for the end (a byte) and when the worker dies (the end
// of the pipe, also after SIGKILL). Either way it kills the program's group
// and every descendant left, reaps them, and exits with the program's status.
//
// No cgroup is needed (none is delegated on an ordinary host) and no PID
// namespace (those need privileges). A fork of the worker rather than a
// program of its own: nothing to install or find, and no second program to
// load while the agent starts. The program is started as posix_spawn does,
// borrowing the supervisor's memory until its exec instead of copying it;
// the supervisor then unmaps its copy of the worker's heap, so that the
// worker's later writes there cost no page copies. It runs in the forked copy
// of a multi-threaded process, so it uses async-signal-safe calls only, on
// buffers of its own stack.
#pragma once

#include <vector>

namespace korvane::platform::supervisor {

// Everything the supervisor needs, prepared before the fork.
struct Plan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The files execve tries for the program (see child_setup::exec_candidates).
  const std::vector<const char*>* candidates = nullptr;
  // The program's working directory; empty: the worker's.
  const char* cwd = "";
  // The program's ends of its three pipes.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Write end: the errno of a start that failed; closes without a word once
  // the program has been executed.
  int report_fd = -1;
  // Read end: readable when the worker asks for the end or is gone.
  int control_fd = -1;
  int descriptor_limit = 0;
  // The supervisor and all it starts go first when the kernel must end a
  // process for lack of memory.
  bool expendable = false;
};

// The supervisor itself: starts the program and never returns.
[[noreturn]] void run(const Plan& plan);

// SIGKILL to every child of `parent` (a process whose children nobody else
// reaps, so no pid found can be handed to another process meanwhile), as the
// kernel lists them, or found by a walk through /proc where it keeps no list
// or when `walk_proc` asks for it. Returns how many were found.
int kill_children(int parent, bool walk_proc);

}  // namespace korvane::platform::supervisor
