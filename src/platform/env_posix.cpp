/*
 * Reads and sets environment variables through the C library and asks the OS for the host name.
 * Values are returned as copies, because a later setenv may invalidate what getenv pointed to.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/env.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

extern char** environ;

namespace korvane::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

EnvPairs env_snapshot() {
  EnvPairs out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The first '=' splits, so "A=b=c" gives A and "b=c"; entries with no name before it are
    // skipped.
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> env_value(const EnvPairs& env,
                                     std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name) return value;
  return std::nullopt;
}

std::string host_name() {
  // The zeroed last byte is kept from gethostname, so a truncated name still ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return utf8_lossy(buf);
}

}  // namespace korvane::platform
