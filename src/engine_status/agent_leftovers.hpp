// What the agent engines leave on disk of a run in a directory of the
// worker's making, besides Claude Code's transcripts: each holds the job's
// prompt, commands and files, one more per job on a host that runs for
// weeks. Only what belongs to that directory or to a session opened in it
// alone is removed; what engines share between runs (OpenCode's database,
// Gemini CLI's projects.json, settings files) stays.
//
//   Claude Code  <temp>/claude-<uid>/<directory as in projects>/  (command
//                output, a folder per session), where <temp> is
//                $CLAUDE_CODE_TMPDIR, else $TMPDIR, $TMP, $TEMP, else /tmp;
//                <config>/session-env/<session id>/
//   Codex        <codex home>/sessions/YYYY/MM/DD/
//                rollout-YYYY-MM-DDThh-mm-ss-<session id>.jsonl, where
//                <codex home> is $CODEX_HOME, else ~/.codex, and beside it
//                the rollouts of the threads Codex starts for the session
//                (the reviewer of its commands), which hold the session's
//                text too; see codex_rollouts.hpp
//   Gemini CLI   <gemini>/tmp/<name>/ and <gemini>/history/<name>/, <name>
//                being the one projects.json gives the directory and the
//                folder's .project_root naming the directory; <gemini> is
//                $GEMINI_CLI_HOME/.gemini, else ~/.gemini
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/process_settings.hpp"

namespace korvane {

// A session id comes from the agent: it keys a folder only when it can name
// no other one (not empty, no separator, no NUL, no "..", not ".").
bool is_plain_session_id(std::string_view id);

// The folder name Gemini CLI's registry (the text of projects.json) gives
// `project`, when it is one Gemini CLI itself accepts (lower-case ASCII
// letters, digits and "-").
std::optional<std::string> gemini_project_name(std::string_view registry_text, std::string_view project);

// The folder below which Claude Code makes its per-user temporary folder.
std::filesystem::path claude_temp_base(const EngineHomes& homes);

// When the agents of a run began, read before the first of them starts:
// what they made is told by file times, which follow the wall clock, and the
// steady clock tells how far the wall clock was set since.
struct RunStart {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  static RunStart now();
};

// Removes Claude Code's transcripts of `work_dir` and everything listed
// above that belongs to `work_dir` (in the form given and its canonical
// form) or to one of `session_ids`, of a run that began at `began`. Never
// fails: what is not there is passed over in silence, what cannot be
// removed or looked through is logged at WARN and left. No link is followed
// out of the engines' folders.
void remove_agent_leftovers(const std::filesystem::path& work_dir, const std::vector<std::string>& session_ids,
                            const EngineHomes& homes, const RunStart& began);

}  // namespace korvane
