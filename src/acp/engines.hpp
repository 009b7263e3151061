// The engine list: the configured engine ids, each with the command that
// starts its agent (a built-in preset or an operator's override from
// KORVANE_ENGINE_COMMAND_<ID>), and the choice of an engine for a job.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace korvane {

struct Engine {
  std::string id;
  // The agent's program and its arguments; never empty.
  std::vector<std::string> command;
};

inline constexpr size_t kMaxEngines = 16;
inline constexpr size_t kMaxEngineIdLength = 64;
inline constexpr const char* kEngineCommandVarPrefix = "KORVANE_ENGINE_COMMAND_";

// The ordered engine list from the configured ids (first occurrence wins,
// blank ids skipped). Fails on the first bad id, on an empty list and on
// more than 16 engines; the override variables are looked up in `environment`
// (the worker's).
Result<std::vector<Engine>> build_engines(const std::vector<std::string>& ids,
                                          const EnvPairs& environment);

// The override variable's suffix for an id: letters upper-cased, digits
// kept, anything else '_'.
std::string engine_env_suffix(const std::string& id);

// True when `program` is found as a regular file in a directory of the PATH
// value `path_var` (none: PATH unset).
bool program_on_path(const std::string& program, const std::optional<std::string>& path_var);

// The known engines whose program is on that PATH, in table order, or just
// "claude-code" when none is.
std::vector<std::string> default_engine_ids(const std::optional<std::string>& path_var);

// The engines whose last successful usage probe reported no subscription;
// the worker loop updates it, the claim and the engine choice read it.
class UnsubscribedEngines {
 public:
  void insert(const std::string& id);
  void erase(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  friend std::vector<Engine> logged_in_engines(const std::vector<Engine>&, const UnsubscribedEngines&);
  std::set<std::string> ids_;
};

// The configured engines that are logged in, in configuration order.
std::vector<Engine> logged_in_engines(const std::vector<Engine>& engines, const UnsubscribedEngines& unsubscribed);

// The engine a job runs on: the one it names (exactly; logged in or not),
// else the first logged-in engine.
Result<Engine> engine_for_job(const std::vector<Engine>& engines, const UnsubscribedEngines& unsubscribed,
                              const std::optional<std::string>& job_engine);

}  // namespace korvane
