#include "runner/job_runner.hpp"

namespace korvane {

Task<Result<JobOutcome>> run_job(std::filesystem::path, std::shared_ptr<SupabaseClient>, WorkerContext&, const Job&,
                                 EventTranslator&, CancellationToken) {
  co_return Error("the job runner is not available yet");
}

}  // namespace korvane
