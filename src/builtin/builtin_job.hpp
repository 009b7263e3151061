// Preparing a job of the built-in CAD agent before its engine starts: the
// archives among the inputs are expanded, the DXF drawings found, the scratch
// folder `work` made and the built-in prompt filled. Also the file search
// shared with the job's outcome.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_tree.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

struct PreparedBuiltinJob {
  std::string prompt;
  std::vector<std::string> drawings;  // relative to the inputs folder, in search order
};

inline constexpr std::string_view kDrawingSuffixes[] = {".dxf"};

// Every file below `root` whose lower-cased name ends with one of the
// suffixes. Names beginning with "." and folders named "__MACOSX" (with all
// they hold) are skipped, links are neither listed nor followed, and only
// regular files are listed. Sorted by path component by component, in byte
// order; paths keep root's form.
Result<std::vector<std::filesystem::path>> walk_skipping_macosx(const std::filesystem::path& root,
                                                                std::span<const std::string_view> suffixes);
// The same below a folder already open, reached from its descriptor and
// never through a link (see walk_folder); the paths are relative to it.
Result<std::vector<std::filesystem::path>> walk_skipping_macosx_below(const OpenedFolder& root,
                                                                      std::span<const std::string_view> suffixes);

// Each path without the leading components of `base` (whole components
// only); a path outside base stays whole. Invalid UTF-8 becomes U+FFFD.
std::vector<std::string> relative_names(const std::vector<std::filesystem::path>& paths,
                                        const std::filesystem::path& base);

// `workspace` and `inputs` are absolute; the prompt names paths formed from
// them as they are. Coded failures: archive_unreadable, no_dxf_inputs; any
// file-system failure is returned as the system's error. `job_id` goes on
// the log lines of the unpacking.
Task<Result<PreparedBuiltinJob>> prepare_builtin_job(std::filesystem::path workspace, std::filesystem::path inputs,
                                                     JobOptions options, std::string job_id);

}  // namespace korvane
