// The FreeCAD steps around a job of the built-in CAD agent: before the agent
// starts, make sure FreeCAD answers (starting it when the worker knows how)
// and note the documents already open; after the agent has been closed,
// close the documents it left open, so the next job finds FreeCAD as this
// one did. FreeCAD started here keeps running after the job.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "events/job_event_log.hpp"
#include "freecad/client.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr std::chrono::seconds kFreecadStartTimeout{120};
inline constexpr std::chrono::milliseconds kFreecadPollInterval{1000};
// Found in an execute_code reply once white space is removed.
inline constexpr std::string_view kExecuteFailureMarker = "<name>success</name><value><boolean>0</boolean>";

// The documents open before the agent ran; none when they could not be listed.
using DocumentBaseline = std::optional<std::vector<std::string>>;

// Fails only with the coded freecad_unavailable; the reason is logged.
Task<Result<DocumentBaseline>> prepare_freecad_for_job(const FreecadClient& freecad, JobEventLog& events);

// Never fails; problems are logged and the job goes on.
Task<void> close_freecad_leftovers(const FreecadClient& freecad, std::vector<std::string> baseline,
                                   JobEventLog& events);

// Succeeds at once when FreeCAD answers; otherwise starts the launch target
// and pings every poll interval until it answers or the time-out (counted
// from the start) has passed.
Task<Status> ensure_freecad_running(const FreecadClient& freecad, std::chrono::steady_clock::duration timeout,
                                    std::chrono::steady_clock::duration poll_interval = kFreecadPollInterval);

// The Python run by execute_code; it closes only names still open then.
std::string freecad_cleanup_code(const std::vector<std::string>& names);

Task<Status> freecad_close_documents(const FreecadClient& freecad, std::vector<std::string> names);

// The names of `current`, in order and with repeats, not equal to any of `known`.
std::vector<std::string> drop_known_names(const std::vector<std::string>& current,
                                          const std::vector<std::string>& known);

// ["Body", "Sketch"] with backslash escapes, as names appear in log lines.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace korvane
