// The outcome contract of the built-in CAD agent: a job succeeds only with at
// least one STEP model in its outputs, and its results always include a
// report.md (the worker writes a short one from the agent's reply when the
// agent wrote none).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_tree.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr std::string_view kStepSuffixes[] = {".step", ".stp"};
inline constexpr std::string_view kReportFileName = "report.md";

// The worker's report: a heading, an empty line, the agent's final text and
// a closing line break.
std::string fallback_report(const std::optional<std::string>& summary);

// The STEP models below the open `outputs` folder (regular files that are
// not empty, none reached through a link), relative to it and sorted; none
// fails with the coded no_step_output and writes no report. Otherwise the
// worker's report is created in that folder unless an entry report.md of
// any kind is there; one that cannot be written fails with "write
// report.md" over the system's error and leaves no file. Synchronous.
Result<std::vector<std::string>> collect_step_outputs(const OpenedFolder& outputs,
                                                      const std::optional<std::string>& summary);

}  // namespace korvane
