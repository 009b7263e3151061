// The prompt run of a job and the decision that follows it. The prompt is
// driven by acp/prompt_driver.hpp; what the job does meanwhile is here: the
// agent's notices go to the job's events, written on every event tick, and
// the job's cancellation or time-out sends session/cancel and starts the
// grace period after which the agent is given up on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "acp/turn_notes.hpp"
#include "builtin/freecad_steps.hpp"
#include "events/job_event_log.hpp"
#include "freecad/client.hpp"
#include "platform/folder_tree.hpp"
#include "util/async/cancellation.hpp"
#include "util/result.hpp"

namespace korvane {

// Timings of a job's prompt run. The defaults are the worker's; tests shorten
// them to keep their waits small.
struct PromptTimings {
  // How often the events collected while the agent works are written.
  std::chrono::steady_clock::duration event_tick = std::chrono::milliseconds(1500);
  // How long an agent asked to stop (session/cancel) gets to answer.
  std::chrono::steady_clock::duration cancel_grace = std::chrono::seconds(20);
};

inline constexpr const char* kGraceExpiredWarning = "agent ignored session/cancel, killing it";
// What the loop ends with when the agent never answered session/cancel.
inline constexpr const char* kGraceStopReason = kCancelledStopReason;
// The failure of a turn that the agent cancelled by itself after the worker
// refused it a permission: no one asked it to stop.
inline constexpr const char* kStoppedAfterRefusalText = "agent stopped after a permission was refused";
// The output of the failed result a tool call still going at the end gets.
inline constexpr const char* kTimedOutCallText = "Did not finish: the job timed out.";
inline constexpr const char* kAgentFailedCallText = "Did not finish: the agent failed.";
inline constexpr const char* kTurnEndedCallText = "Did not finish: the agent ended its turn.";

// The agent's side of a job once its session is open.
struct AgentRun {
  AcpConnection conn;
  std::string session_id;
};

// What the prompt run of a job needs besides the agent.
struct PromptSetup {
  std::string job_id;
  std::string prompt;
  bool builtin = false;
  std::chrono::seconds timeout{3600};
  PromptTimings timings;
  const FreecadClient* freecad = nullptr;
  DocumentBaseline baseline;  // built-in jobs whose documents could be listed
};

enum class StopCause { None, Cancelled, TimedOut };

// How the prompt run ended when the agent's session did not fail.
struct PromptEnd {
  StopCause cause = StopCause::None;
  std::string stop_reason;
  std::optional<std::string> summary;
  TurnNotes turn;
};

// Ends an agent whose session failed: the failure and the agent's last
// stderr lines logged, the agent closed, FreeCAD's leftovers closed when
// there is a baseline. Returns the error unchanged.
Task<Error> end_failed_agent(AcpConnection conn, Error error, const PromptSetup& setup, JobEventLog& events);

// Sends the prompt and waits for its end, then closes the agent and, for a
// built-in job with a baseline, FreeCAD's leftover documents, and flushes the
// events. A failed session returns its error.
Task<Result<PromptEnd>> run_prompt(AgentRun agent, const PromptSetup& setup, JobEventLog& events,
                                   CancellationToken job_token);

// What goes on to the upload: the summary and the failure the job will end
// with, if any. Only for a run that was not cancelled (a cancelled job
// uploads nothing). `outputs` is the job's folder as open_job_outputs
// opened it, none when it is no folder of the workspace: then a built-in
// job has no model.
struct Decision {
  std::optional<std::string> summary;
  std::optional<Error> pending_failure;
};
Task<Decision> decide_outcome(const PromptEnd& end, const PromptSetup& setup,
                              const std::optional<OpenedFolder>& outputs, JobEventLog& events);

}  // namespace korvane
