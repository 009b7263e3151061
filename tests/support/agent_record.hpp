// Reading what the fake agent recorded: one received JSON line per message.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace korvane::testing {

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
