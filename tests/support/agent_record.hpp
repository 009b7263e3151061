// The fake agent of the unit tests (tests/fixtures/fake_agent.py): its
// command line for a scenario, and reading what it recorded, one received
// JSON line per message.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace korvane::testing {

// The command that runs the fake agent on the scenario in `scenario_file`.
// The system interpreter starts much faster than a version-manager shim.
inline std::vector<std::string> fake_agent_argv(const std::filesystem::path& scenario_file) {
  const char* fixtures = std::getenv("KORVANE_FIXTURES");
  if (!fixtures) throw std::runtime_error("KORVANE_FIXTURES is not set; run through ctest");
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return {python, (std::filesystem::path(fixtures) / "fake_agent.py").string(), scenario_file.string()};
}

// Writes `scenario` to `scenario_file`, recording what the agent receives
// into `record`, and returns the command that runs it.
inline std::vector<std::string> fake_agent_command(Json scenario, const std::filesystem::path& scenario_file,
                                                   const std::filesystem::path& record) {
  scenario["record"] = record.string();
  std::ofstream(scenario_file) << scenario.dump();
  return fake_agent_argv(scenario_file);
}

inline std::vector<Json> read_agent_record(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(*parse_json(line));
  return out;
}

inline std::vector<std::string> methods_of(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(json_string(m, "method").value_or("?"));
  return out;
}

}  // namespace korvane::testing
