// Codex's rollouts of a run: the files in which Codex keeps each thread's
// text, <codex home>/sessions/YYYY/MM/DD/rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl.
// A session of the worker's has one of its own, and every thread it starts
// (the reviewer of its commands, one per reviewed command; threads that
// those start, at any depth) has one more, whose first line (its
// "session_meta" record) names the thread that started it.
//
// Neither the day folder nor the stamp tells when a rollout was made: both
// are the engine's local time, which may be another time zone's than the
// worker's and steps back at a daylight-saving change. So the run's
// rollouts are found by the file times the system gave them, which no time
// zone changes: a rollout made during the run, and the day folder it was
// made in, were last changed no earlier than the run began.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/string_finder.hpp"

namespace korvane {

// Whether `file_name` is Codex's rollout file of `session_id`.
bool is_codex_rollout_of(std::string_view file_name, std::string_view session_id);

// What the first line of a rollout says of a thread that another thread
// started: its id and its parent's.
struct CodexSubThread {
  std::string id;
  std::string parent;
};

// Reads a rollout from its start, as far as it takes to tell whether its
// first line is the record of a sub-thread: Codex writes the ids before the
// thread's instructions, so a sub-thread is told within its first few
// hundred bytes; any other rollout takes its first line whole.
class CodexFirstLine {
 public:
  CodexFirstLine();
  // The next bytes of the file; false once reading on can tell nothing more.
  bool take(std::string_view piece);
  // The file ended before the line did.
  void end_of_file();
  // The sub-thread the bytes taken tell of: none for a session of its own,
  // and for a line that is no such record.
  std::optional<CodexSubThread> sub_thread() const;
  // Whether the line has been told (it ended, or the record is known).
  bool told() const { return told_; }
  std::size_t bytes_taken() const { return taken_; }

 private:
  JsonStringFinder finder_;
  std::size_t taken_ = 0;
  bool told_ = false;
};

// What one removal reads at most. Past a bound on the walk it stops reading,
// warns, and removes the rollouts known by then; a rollout whose first line
// does not tell its thread within its own bound is left, with a warning.
// At the bounds it takes about a second (200,000 names listed take some
// 0.15 s, 1 GiB of first lines some 0.45 s); 5,000 rollouts of Codex's
// (20 KB first lines) are read in some 90 ms.
struct CodexRolloutLimits {
  std::size_t entries_listed = 200'000;           // names listed in the sessions tree
  std::size_t rollouts_read = 20'000;             // rollouts opened and read
  std::size_t first_line_bytes = 64u << 20;       // bytes read of one rollout
  std::size_t bytes_read = std::size_t{1} << 30;  // bytes read of all together
};

// Removes the rollouts of `session_ids` and of every thread they started,
// at any depth, from the sessions tree in `codex_home`, considering only
// what was changed at or after `since`. Only regular files go: a link, a
// FIFO or a folder named like a rollout stays, and no link is followed
// below `codex_home`/sessions. Never fails; what cannot be read or removed
// is logged at WARN.
void remove_codex_rollouts(const std::filesystem::path& codex_home, const std::vector<std::string>& session_ids,
                           std::chrono::system_clock::time_point since, const CodexRolloutLimits& limits = {});

}  // namespace korvane
