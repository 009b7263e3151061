// What the notices of one prompt tell of how the agent's turn ended, beyond
// its stop reason. An engine may end a turn that failed with the stop reason
// end_turn and its error as the reply: Codex does so when its model requests
// fail (the provider down, out of quota, no key): a thread status
// "systemError", then the sentence that says why, then end_turn. And a
// refusal can end a turn as cancelled: Codex's only way to decline a
// permission is to stop. The prompt's owner notes every notice of the turn
// here and weighs the facts when the prompt has ended.
#pragma once

#include <cstddef>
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
// The most characters of what the engine said of a failure that its error
// carries: the reason, not a transcript. The cut is made where the text is
// shown, once its paths are hidden.
inline constexpr std::size_t kFailedTurnTextLimit = 2000;

// What a session update says of the session's thread, where it says so:
// Codex's session_info_update with a text _meta.codex.threadStatus.type,
// "systemError" when its turn failed, "active" while it works. Its retries
// ("Reconnecting…", willRetry) say nothing of it.
enum class ThreadStatus { Failed, Working, Other };
std::optional<ThreadStatus> thread_status(const Json& update);

// The facts of one prompt of the session `session_id`, noted from its
// notices in their order. The turn has failed while the session's last
// thread status that said failed or working said failed: a thread that is
// working again after a failure recovered (an idle thread did not). A
// status of another session decides nothing here; one that names no session
// is taken as this session's.
class TurnNotes {
 public:
  TurnNotes() = default;
  explicit TurnNotes(std::string session_id) : session_id_(std::move(session_id)) {}

  void note(const AgentNotice& notice);
  // The engine reported that the turn failed.
  bool failed() const { return failed_; }
  // What the agent replied after the failure was reported (what says why),
  // trimmed and repaired, as far as it is kept; none when nothing.
  std::optional<std::string> failure_text() const;
  // The agent said more of the failure than is kept.
  bool failure_cut_short() const { return failure_cut_short_; }
  // The worker refused a permission (see notice::Permission).
  bool refused_permission() const { return refused_; }

 private:
  void keep_failure_text(std::string_view text);

  std::string session_id_;
  bool failed_ = false;
  bool refused_ = false;
  std::string failure_text_;  // from its first character that is not white space
  bool failure_cut_short_ = false;
};

// The error of a turn the engine reported failed: kTurnFailedText followed by
// what the engine said of the failure, when it said something.
Error failed_turn_error(const std::optional<std::string>& failure_text);

}  // namespace korvane
