#include "runner/job_runner.hpp"

#include "events/coded_error.hpp"
#include "runner/agent_start.hpp"
#include "runner/output_upload.hpp"
#include "runner/prompt_run.hpp"
#include "runner/workspace_setup.hpp"

namespace korvane {

namespace {

// The job's outcome from what the decision left and the upload completed.
JobOutcome assemble_outcome(Decision decision) {
  if (!decision.pending_failure) return JobSucceeded{std::move(decision.summary)};
  return JobFailed{job_failure_text(*decision.pending_failure), std::move(decision.summary)};
}

}  // namespace

Task<Result<JobOutcome>> run_job(std::filesystem::path workspace, std::shared_ptr<SupabaseClient> client,
                                 RunnerContext& context, const Job& job, JobEventLog& events,
                                 CancellationToken job_token, std::vector<std::string>& session_ids) {
  KV_CO_TRY(JobWorkspace ws, co_await prepare_workspace(workspace));
  KV_CO_TRY(std::vector<std::string> input_names, co_await download_inputs(*client, job, ws.inputs, events));
  KV_CO_TRY(JobPlan plan, co_await plan_job(context, job, ws, input_names, events));

  PromptSetup setup;
  setup.job_id = job.id;
  setup.prompt = std::move(plan.prompt);
  setup.builtin = plan.builtin != nullptr;
  setup.timeout = context.job_timeout;
  setup.timings = context.prompt_timings;
  setup.freecad = &context.host_tools.freecad;
  if (setup.builtin) {
    KV_CO_TRY(setup.baseline, co_await prepare_freecad_for_job(context.host_tools.freecad, events));
  }

  KV_CO_TRY(AgentRun agent, co_await start_agent(context, plan, ws, setup, events, job_token, session_ids));
  KV_CO_TRY(PromptEnd end, co_await run_prompt(std::move(agent), setup, events, job_token));
  if (end.cause == StopCause::Cancelled) co_return JobOutcome{JobCancelled{}};

  // Opened once, after the agent was closed: the outcome and the upload
  // read only this folder and the report goes into it, so what may still
  // change `outputs` then (FreeCAD outlives the agent) leads them nowhere else.
  KV_CO_TRY(std::optional<OpenedFolder> outputs, open_job_outputs(ws.outputs, job.id));
  Decision decision = co_await decide_outcome(end, setup, outputs, events);
  if (outputs) KV_CO_CHECK(co_await upload_outputs(*client, job.id, *outputs, events));
  co_return assemble_outcome(std::move(decision));
}

}  // namespace korvane
