// The middle phase of a job's run: what kind of job it is, its prompt, its
// engine and MCP servers, FreeCAD for a built-in job, and the agent started
// with an open session and the thinking effort the job asks for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "acp/engines.hpp"
#include "builtin/builtin_agents.hpp"
#include "events/job_event_log.hpp"
#include "runner/agent_prompt.hpp"
#include "runner/prompt_run.hpp"
#include "runner/runner_context.hpp"
#include "runner/workspace_setup.hpp"
#include "supabase/records.hpp"
#include "util/async/cancellation.hpp"
#include "util/result.hpp"

namespace korvane {

// The built-in agent the job names, or nullptr for a job with its own
// instructions. A name this worker does not know (the empty one included)
// fails, whatever the worker's allow-list says.
Result<const BuiltinAgent*> job_builtin_agent(const Job& job);

struct JobPlan {
  const BuiltinAgent* builtin = nullptr;
  JobOptions options;
  std::string prompt;
  Engine engine;
  std::vector<Json> mcp_servers;
};

// Kind, options, prompt (recording drawings_found for a built-in job),
// engine and MCP servers, in this order.
Task<Result<JobPlan>> plan_job(const RunnerContext& context, const Job& job, const JobWorkspace& workspace,
                               const std::vector<std::string>& input_names, JobEventLog& events);

// The agent's name and version for agent_started, from its initialize reply.
std::string agent_label(const Json& initialize_reply);

// The agent started in the canonical workspace, initialized, its session
// opened (agent_started) and its effort set. A failure after the start ends
// the agent as a failed prompt does. A start request that hangs is given up
// at its own limit (StartLimits), once the job time-out has passed, or the
// cancel grace after the job was cancelled, whichever comes first. The
// session's id goes to `session_ids` as soon as it is open.
Task<Result<AgentRun>> start_agent(const RunnerContext& context, const JobPlan& plan, const JobWorkspace& workspace,
                                   const PromptSetup& setup, JobEventLog& events, CancellationToken job_token,
                                   std::vector<std::string>& session_ids);

}  // namespace korvane
