// Job events: the progress records a job's owner sees (what the worker did,
// what the agent does, what went wrong), their constructors, and the row form
// of the backend table `job_events`. Events are plain values; the translator
// buffers them and hides workspace paths before they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json/json.hpp"

namespace korvane {

struct JobEvent {
  std::string kind;
  std::optional<std::string> message;  // written as null when absent
  Json data = Json::object();          // coded events hold their code under "code"
};

namespace event_kind {
inline constexpr const char* kLog = "log";
inline constexpr const char* kError = "error";
inline constexpr const char* kPlan = "plan";
inline constexpr const char* kProgress = "progress";
inline constexpr const char* kToolCall = "tool_call";
inline constexpr const char* kToolResult = "tool_result";
inline constexpr const char* kAgentMessage = "agent_message";
inline constexpr const char* kAgentThought = "agent_thought";
}  // namespace event_kind

namespace event_code {
// kind "log"
inline constexpr const char* kInputsDownloaded = "inputs_downloaded";
inline constexpr const char* kDrawingsFound = "drawings_found";
inline constexpr const char* kFreecadStarting = "freecad_starting";
inline constexpr const char* kFreecadStarted = "freecad_started";
inline constexpr const char* kAgentStarted = "agent_started";
inline constexpr const char* kEffortSet = "effort_set";
inline constexpr const char* kEffortUnsupported = "effort_unsupported";
inline constexpr const char* kPermission = "permission";
inline constexpr const char* kFreecadCleaned = "freecad_cleaned";
inline constexpr const char* kModelsReady = "models_ready";
inline constexpr const char* kOutputsUploaded = "outputs_uploaded";
inline constexpr const char* kWorkspaceRemoved = "workspace_removed";
// kind "error" (the coded failures of a built-in job are in coded_error.hpp)
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kOutputTooLarge = "output_too_large";
// kind "progress"
inline constexpr const char* kStepTool = "step_tool";
inline constexpr const char* kStepRead = "step_read";
inline constexpr const char* kStepWrite = "step_write";
inline constexpr const char* kStepCompute = "step_compute";
inline constexpr const char* kStepWork = "step_work";
}  // namespace event_code

// Output files above this size are not uploaded (output_too_large).
inline constexpr std::uint64_t kMaxOutputFileBytes = 52'428'800;
inline bool output_file_too_large(std::uint64_t size) { return size > kMaxOutputFileBytes; }

// An event with a message and empty data.
JobEvent job_event(std::string kind, std::string message);
// Sets "code" in `data` when it is an object (replacing any value there);
// other data gets no code.
JobEvent job_event_with_code(std::string kind, const std::string& code, std::string message, Json data);
// A coded failure (also under added contexts) gives its message and params
// with its code; any other error its whole chain on one line and empty data.
JobEvent error_event(const Error& error);

// The `job_events` row: {"job_id", "kind", "message" (or null), "payload"}.
Json job_event_row(const JobEvent& event, const std::string& job_id);
// One row per event, in order, as a JSON array.
Json job_event_rows(const std::vector<JobEvent>& events, const std::string& job_id);
// Appends to_json_text(job_event_row(event, job_id), NulChar::kReplace) to
// `out` without building the row, so a batch can be kept as text as its
// events come: rows go to the backend's database, which stores no U+0000.
void append_job_event_row_text(std::string& out, const JobEvent& event, std::string_view job_id);
// The same text handed to `put` in pieces, a long message's a bounded piece
// at a time, made in `scratch`: a row then costs no copy of its message.
// The event is used up: a long message gives its pages back as its pieces
// go, since what `put` keeps of them counts as the worker's memory as much
// as the message did (a file's page cache too), and the two are not to be
// held whole at once.
void put_job_event_row_text(JobEvent event, std::string_view job_id, std::string& scratch,
                            const std::function<void(std::string_view)>& put);

// Milestones of a job's run. Lists of names are joined with ", ".
JobEvent inputs_downloaded_event(const std::vector<std::string>& names);
JobEvent drawings_found_event(const std::vector<std::string>& names);
JobEvent freecad_starting_event();
JobEvent freecad_started_event();
JobEvent agent_started_event(const std::string& agent_name, const std::string& engine_id);
JobEvent effort_set_event(const std::string& effort);
JobEvent effort_unsupported_event(const std::string& requested);
JobEvent permission_event(const std::string& outcome, const std::string& tool);
JobEvent freecad_cleaned_event(std::uint64_t count);
JobEvent models_ready_event(const std::vector<std::string>& paths);
JobEvent outputs_uploaded_event(std::uint64_t count);
JobEvent workspace_removed_event();
JobEvent timed_out_event(std::uint64_t seconds);
JobEvent output_too_large_event(const std::string& relative_path);

// The agent's display name for agent_started, from its initialize reply:
// agentInfo's title, else its name, else "ACP agent", followed by its version.
std::string agent_display_name(const Json& initialize_reply);

}  // namespace korvane
