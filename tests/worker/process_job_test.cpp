// How a job's outcome is logged and reported to the backend.
#include "worker/process_job.hpp"

#include <gtest/gtest.h>

using namespace korvane;

// Each row feeds outcome_report one outcome and the abort flag, then checks the log level, the
// line and the report for the backend. The flag changes the result for JobCancelled alone: true
// gives a "failed" report carrying kShutDownError, false gives no report at all.
TEST(OutcomeReport, EachOutcomeHasItsLineAndFinish) {
  struct Case {
    const char* what;
    JobOutcome outcome;
    bool aborted;
    log::Level level;
    const char* line;
    // Empty means that nothing is to be reported to the backend, which is not the same as a report
    // whose summary and error are empty.
    std::optional<FinishReport> finish;
  };
  const Case cases[] = {
      {"succeeded", JobSucceeded{std::string("Done.")}, false, log::Level::Info, "succeeded",
       FinishReport{"succeeded", std::string("Done."), std::nullopt}},
      {"succeeded without text", JobSucceeded{std::nullopt}, false, log::Level::Info, "succeeded",
       FinishReport{"succeeded", std::nullopt, std::nullopt}},
      {"failed keeps its summary", JobFailed{"agent stopped early: max_tokens", std::string("Half.")}, false,
       log::Level::Warn, "failed: agent stopped early: max_tokens",
       FinishReport{"failed", std::string("Half."), std::string("agent stopped early: max_tokens")}},
      // The flag matters only for a cancelled run.
      {"failed while aborting", JobFailed{"boom", std::nullopt}, true, log::Level::Warn, "failed: boom",
       FinishReport{"failed", std::nullopt, std::string("boom")}},
      {"aborted", JobCancelled{}, true, log::Level::Warn, "aborted by worker shutdown",
       FinishReport{"failed", std::nullopt, std::string(kShutDownError)}},
      {"cancelled by its owner", JobCancelled{}, false, log::Level::Info, "cancelled by its owner", std::nullopt},
  };
  for (const auto& c : cases) {
    OutcomeReport r = outcome_report(c.outcome, c.aborted);
    EXPECT_EQ(r.level, c.level) << c.what;
    EXPECT_EQ(r.line, c.line) << c.what;
    // This must be an ASSERT: the checks below dereference both optionals, and going on after a
    // mismatch would read an empty one.
    ASSERT_EQ(r.finish.has_value(), c.finish.has_value()) << c.what;
    if (!c.finish) continue;
    EXPECT_EQ(r.finish->status, c.finish->status) << c.what;
    EXPECT_EQ(r.finish->summary, c.finish->summary) << c.what;
    EXPECT_EQ(r.finish->error, c.finish->error) << c.what;
  }
}
