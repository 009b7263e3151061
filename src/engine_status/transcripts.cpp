#include "engine_status/transcripts.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "util/json/json.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {


}  // namespace

std::optional<std::filesystem::path> claude_config_dir(const EngineHomes& homes) {
  if (homes.claude_config_dir) return std::filesystem::path(*homes.claude_config_dir);
  if (homes.home) return std::filesystem::path(*homes.home) / ".claude";
  return std::nullopt;
}

std::string claude_project_dir_name(std::string_view path_text) {
  std::string out;
  out.reserve(path_text.size());
  for (size_t i = 0; i < path_text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path_text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xc0) != 0x80) {
      // The first byte of a character; continuation bytes add nothing.
      out.push_back('-');
    }
  }
  return out;
}

void remove_claude_transcripts(const std::filesystem::path& work_dir, const EngineHomes& homes) {
  auto config = claude_config_dir(homes);
  if (!config) return;
  const std::filesystem::path store = *config / "projects";

  std::vector<std::filesystem::path> forms{work_dir};
  std::error_code ec;
  auto canonical = std::filesystem::canonical(work_dir, ec);
  if (!ec) forms.push_back(canonical);

  for (const auto& form : forms) {
    auto folder = store / claude_project_dir_name(path_text(form));
    std::error_code status_ec;
    if (!std::filesystem::is_directory(folder, status_ec)) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(folder, remove_ec);
    std::string shown = path_text(folder);
    if (remove_ec) {
      log::warn(kAgentEnvTarget, "could not remove transcripts " + shown + ": " + remove_ec.message());
    } else {
      log::debug(kAgentEnvTarget, "removed transcripts " + shown);
    }
  }
}

}  // namespace korvane
