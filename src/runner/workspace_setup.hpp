// The first two phases of a job's run: a clean workspace with empty `inputs`
// and `outputs`, then the job's input files downloaded into `inputs` under
// safe, unique local names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "events/job_event_log.hpp"
#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

struct JobWorkspace {
  std::filesystem::path inputs;   // joined to the workspace as given
  std::filesystem::path outputs;  // joined to the workspace as given
  std::filesystem::path canonical;  // the agent's working directory
};

// Removes an earlier workspace of the job (a failed removal is ignored),
// creates `inputs` and `outputs` and takes the canonical path. A failure
// names the workspace ("create workspace {}", "resolve workspace {}") over
// the system's message.
Task<Result<JobWorkspace>> prepare_workspace(std::filesystem::path workspace);

// Downloads every input artifact of the job, oldest first, one at a time;
// returns the local names in download order. Records inputs_downloaded when
// there was at least one.
Task<Result<std::vector<std::string>>> download_inputs(SupabaseClient& client, const Job& job,
                                                       std::filesystem::path inputs, JobEventLog& events);

}  // namespace korvane
