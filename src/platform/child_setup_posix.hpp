// What every program the worker starts goes through between fork and exec.
//
// The worker has threads (the blocking pool, libcurl's resolver), and the
// forked copy may hold any lock one of them held, so the child side uses only
// async-signal-safe calls; everything it needs is prepared before the fork.
// A child gets its three standard streams and nothing else: whatever the
// worker has open (backend connections, log and settings files) is closed in
// the child, also a descriptor that some library opened without
// close-on-exec.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace korvane::platform::child_setup {

// Blocks every signal in the calling thread across a fork, so no handler of
// the worker runs in the copy (Asio's would write to the worker's own signal
// pipe). Returns the mask to restore in the parent.
sigset_t block_signals();
void restore_signals(const sigset_t& previous);

// A pipe whose ends are close-on-exec and numbered above 2, so dup2 onto the
// standard streams never meets one of its own ends; errno on failure.
int make_pipe(int fds[2]);

// The highest descriptor number a loop must reach where close_range is missing.
int descriptor_limit();

// The files execve tries for `program`, in order: the program itself when it
// names a path, else each directory of the worker's PATH joined with it
// (an empty entry meaning the current directory), as execvp would.
std::vector<std::string> exec_candidates(const std::string& program);

// ---- child side: async-signal-safe only ----

// Every signal back to its default action and nothing blocked; ignored
// signals would otherwise stay ignored in the new program.
void reset_signals();
// Closes every descriptor from 3 up except `keep` (the report pipe, which is
// close-on-exec and so ends with a successful exec).
void close_other_descriptors(int keep, int limit);
// The same for the `count` descriptors of `keep`, given in ascending order,
// each above 2.
void close_descriptors_except(const int* keep, int count, int limit);
// Sends errno to the parent through the report pipe and ends the child.
[[noreturn]] void report_and_exit(int report_fd, int err);
// Tries the candidates as execvp does (EACCES remembered, a missing file
// passed over) and reports the failure when none could be executed.
[[noreturn]] void exec_or_report(const std::vector<const char*>& candidates, char* const argv[], char* const envp[],
                                 int report_fd);

// ---- parent side ----

// The errno the child reported, or 0 once the pipe closes without a word
// (the exec succeeded).
int read_report(int report_fd);

}  // namespace korvane::platform::child_setup
