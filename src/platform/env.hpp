// The process environment and a few facts about the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// Environment variables as (name, value), in the order the OS lists them.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace korvane

namespace korvane::platform {

// The variable's value, or none when unset. The empty text counts as set.
// For start-up, which reads the environment once (config/process_settings);
// what runs after it is handed the values it needs.
std::optional<std::string> get_env(const std::string& name);
// Sets a variable; only start-up, while the process has one thread, calls this.
void set_env(const std::string& name, const std::string& value);
// Every variable as (name, value), in the order the OS lists them.
EnvPairs env_snapshot();
// The first value of `name` in such a list, the one get_env would have
// found; none when it is not there.
std::optional<std::string> env_value(const EnvPairs& env,
                                     std::string_view name);
// This computer's host name with invalid UTF-8 replaced; "localhost" when
// the OS cannot tell.
std::string host_name();

}  // namespace korvane::platform
