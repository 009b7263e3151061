// What the notices of one prompt tell of how the agent's turn ended, beyond
// its stop reason. An engine may end a turn that failed with the stop reason
// end_turn and its error as the reply: Codex does so when its model requests
// fail (the provider down, out of quota, no key). And a refusal can end a
// turn as cancelled: Codex's only way to decline a permission is to stop.
// The prompt's owner notes every notice here and weighs the facts when the
// prompt has ended.
#pragma once

#include <optional>
#include <string>

#include "acp/agent_notice.hpp"
#include "util/error.hpp"
#include "util/json/json.hpp"

namespace korvane {

// The stop reason of a turn that the agent cancelled.
inline constexpr const char* kCancelledStopReason = "cancelled";
// The start of the error of a turn that the engine reported failed.
inline constexpr const char* kTurnFailedText = "the agent's turn failed";

// Whether a session update is the engine's report that its turn failed:
// Codex's session_info_update whose _meta.codex.threadStatus.type is
// "systemError". Its retries ("Reconnecting…", willRetry) are not.
bool reports_failed_turn(const Json& update);

// The facts of one prompt, noted from its notices in their order. A failed
// turn stays failed: one job runs one prompt, and no engine was seen to
// report its turn well again after a failure.
class TurnNotes {
 public:
  void note(const AgentNotice& notice);
  // The engine reported that the turn failed.
  bool failed() const { return failed_; }
  // The worker refused a permission (an outcome of a reject kind).
  bool refused_permission() const { return refused_; }

 private:
  bool failed_ = false;
  bool refused_ = false;
};

// The error of a turn the engine reported failed: kTurnFailedText followed by
// the agent's text of the turn (what says why), when it left one.
Error failed_turn_error(const std::optional<std::string>& agent_text);

}  // namespace korvane
