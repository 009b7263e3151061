#include "worker/job_wrapper.hpp"

namespace korvane {

EventTranslator job_event_translator(const Job& job, const std::filesystem::path& workspace,
                                     const std::filesystem::path&, std::shared_ptr<SupabaseClient> client,
                                     const std::optional<std::string>&) {
  EventTranslator t = new_event_translator(job.builtin_agent.has_value(), {workspace.string()});
  t.job = JobBinding{std::move(client), job.id, false};
  return t;
}

JobOutcome outcome_of_failed_run(const Error& error, bool cancelled, std::optional<std::string> summary) {
  if (cancelled) return JobCancelled{};
  return JobFailed{error.one_line(), std::move(summary)};
}

Task<JobOutcome> execute_job(std::shared_ptr<SupabaseClient>, WorkerContext&, Job, CancellationToken) {
  co_return JobFailed{"the job runner is not available yet", std::nullopt};
}

}  // namespace korvane
