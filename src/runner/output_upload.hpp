// The last phase of a job's run: every regular file the agent left below
// `outputs` uploaded to storage and recorded as an output artifact of the job.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "events/job_event_log.hpp"
#include "platform/folder_tree.hpp"
#include "supabase/client.hpp"
#include "util/async/async.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr size_t kMaxOutputFiles = 200;
inline constexpr const char* kDefaultMediaType = "application/octet-stream";

// The media type for a file name by its extension (the text after the last
// '.', none when that '.' starts the name), ignoring case;
// application/octet-stream when there is none or it is not known.
std::string mime_from_path(std::string_view file_name);

// "{job id}/output/{uuid}-{storage file name of the last component}".
std::string output_object_path(std::string_view job_id, std::string_view uuid, std::string_view relative_name);

// The job's `outputs` folder, opened once the agent is over, before its
// outcome is decided; everything read or written there afterwards goes
// through this descriptor. Only a folder directly in the workspace counts:
// a link put in its place (to a folder elsewhere, say) is not followed, and
// a link, file or other entry there means that the job has no outputs: one
// WARN line with the job's id, and none returned. A folder that is not there
// or cannot be opened fails with the system's message.
Result<std::optional<OpenedFolder>> open_job_outputs(const std::filesystem::path& outputs, const std::string& job_id);

// Uploads the regular files in byte order of their relative names, at most
// 200, each of at most 50 MiB (a larger one is reported with output_too_large
// and skipped; FIFOs, sockets and devices are skipped with a WARN line);
// records outputs_uploaded when at least one was uploaded. Returns
// the number uploaded. Tests lower `max_files` to keep their uploads few.
Task<Result<size_t>> upload_outputs(SupabaseClient& client, const std::string& job_id,
                                    const OpenedFolder& outputs, JobEventLog& events,
                                    size_t max_files = kMaxOutputFiles);

}  // namespace korvane
