#include "config/env_file.hpp"

namespace korvane {

// Placeholders until the settings-file reader lands.
EnvParse parse_env_text(std::string_view, const std::function<std::optional<std::string>(const std::string&)>&) {
  return {};
}

std::string quote_env_value(std::string_view value) { return std::string(value); }

void load_env_file(const std::filesystem::path&) {}

}  // namespace korvane
