// Removal of Claude Code's session transcripts for a working directory.
// Claude Code keeps one folder per working directory under
// $CLAUDE_CONFIG_DIR/projects (or ~/.claude/projects); the worker deletes the
// folder of every directory it ran an agent in, whatever engine ran there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/process_settings.hpp"

namespace korvane {

// Claude Code's configuration folder: $CLAUDE_CONFIG_DIR, else ~/.claude;
// none when neither variable is set.
std::optional<std::filesystem::path> claude_config_dir(const EngineHomes& homes);

// The folder name Claude Code derives from a path: ASCII letters and digits
// stay, every other character (one per code point, not per byte) becomes "-".
std::string claude_project_dir_name(std::string_view path_text);

// Removes the transcript folder of `work_dir` under the path as given and
// under its canonical form. Never fails; a folder that cannot be removed is
// logged and left.
void remove_claude_transcripts(const std::filesystem::path& work_dir, const EngineHomes& homes);

}  // namespace korvane
