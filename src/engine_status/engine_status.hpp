// Engine status: what the usage probe learns from an engine's agent (the
// operator's subscription and account, the usage limits, the offered
// reasoning efforts), its parameters for the backend's
// worker_report_engine_status call and its one-line summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace korvane {

struct Subscription {
  std::string kind;   // as the agent reports it; see kNoSubscription
  std::string label;  // for people
};

// The subscription kind by which an engine says it is not logged in.
inline constexpr const char* kNoSubscription = "none";

struct Account {
  std::optional<std::string> email;
  std::optional<std::string> organization;
};

struct UsageLimit {
  std::string id;  // "weekly", "five_hour", "weekly_model" or "other"
  std::string label;
  std::optional<std::string> model;  // only for "weekly_model"
  double used_percent = 0;           // as the agent wrote it, not clamped
  std::optional<std::string> resets_at;  // UTC, RFC 3339 with whole seconds and Z

  bool operator==(const UsageLimit&) const = default;
};

struct EffortOption {
  std::string value;  // never "default"
  std::string name;

  bool operator==(const EffortOption&) const = default;
};

// Every part is optional. `limits` absent means the agent was not asked (it
// did not offer its usage command in time); an empty list means it answered
// and no line matched. `efforts` is never an empty list.
struct EngineStatus {
  std::optional<Subscription> subscription;
  std::optional<std::vector<UsageLimit>> limits;
  std::optional<std::vector<EffortOption>> efforts;
  std::optional<std::string> effort_default;
  std::optional<Account> account;
};

// {"p_account": ..., "p_status": {...}}: the call's parameters without the
// engine id, which the publisher adds as "p_engine".
Json engine_status_params(const EngineStatus& status);

// True when the engine said it is not logged in to a subscription: `run`
// claims no job for it and `check` fails it. A status without a
// subscription says nothing either way.
bool reports_no_subscription(const EngineStatus& status);

// "{subscription label}; {limits}" for logs and the check command.
std::string engine_status_summary(const EngineStatus& status);

// used_percent as people read it: the shortest decimal that reads back as the
// same number, never in exponent form, without ".0" when whole (42, 7.5).
std::string format_percent(double value);

}  // namespace korvane
