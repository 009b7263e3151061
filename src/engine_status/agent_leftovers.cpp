#include "engine_status/agent_leftovers.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine_status/codex_rollouts.hpp"
#include "engine_status/transcripts.hpp"
#include "platform/regular_file.hpp"
#include "platform/user.hpp"
#include "util/json/json.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGeminiOwnerFile = ".project_root";
// How far a file's time may lag the clock that the run's start was read
// from: a coarse file-system clock, a file server's own clock.
constexpr std::chrono::system_clock::duration kFileTimeSlack = std::chrono::hours(1);

// A variable the engines read with `||`: unset and empty are alike.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<fs::path> home_folder(const EngineHomes& homes, const char* name) {
  if (!given(homes.home)) return std::nullopt;
  return fs::path(*homes.home) / name;
}

// The path forms an agent may have been given for the directory: as passed
// and canonical, without repeats.
std::vector<fs::path> directory_forms(const fs::path& work_dir) {
  std::error_code ec;
  std::vector<fs::path> forms{fs::absolute(work_dir, ec).lexically_normal()};
  if (ec) forms[0] = work_dir.lexically_normal();
  // "/a/b/" and "/a/b" are one directory to the engines.
  if (!forms[0].has_filename() && forms[0].has_parent_path() && forms[0] != forms[0].root_path())
    forms[0] = forms[0].parent_path();
  fs::path canonical = fs::canonical(work_dir, ec);
  if (!ec && canonical != forms[0]) forms.push_back(canonical);
  return forms;
}

// Removes `entry` with what it holds; a link is removed itself, never
// followed (remove_all does not follow links below it either).
void remove_entry(const fs::path& entry) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    log::warn(kAgentEnvTarget, "could not remove agent files " + path_text(entry) + ": " + ec.message());
    return;
  }
  if (!fs::exists(st)) return;
  fs::remove_all(entry, ec);
  if (ec) {
    log::warn(kAgentEnvTarget, "could not remove agent files " + path_text(entry) + ": " + ec.message());
  } else {
    log::debug(kAgentEnvTarget, "removed agent files " + path_text(entry));
  }
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

void warn_unreadable(const fs::path& path, const std::string& why) {
  log::warn(kAgentEnvTarget, "could not look for agent files in " + path_text(path) + ": " + why);
}

void remove_claude_leftovers(const std::vector<fs::path>& forms, const std::vector<std::string>& session_ids,
                             const EngineHomes& homes) {
  // Every user can write to the temporary folder: one that is not this
  // user's own folder was not made by this user's Claude Code, which
  // refuses such a folder too.
  const fs::path temp = claude_temp_base(homes) / ("claude-" + std::to_string(platform::user_id()));
  if (platform::is_own_folder(temp)) {
    for (const auto& form : forms) remove_entry(temp / claude_project_dir_name(path_text(form)));
  }
  if (auto config = claude_config_dir(homes)) {
    for (const auto& id : session_ids) remove_entry(*config / "session-env" / id);
  }
}

// The earliest time a file that the run made can carry: when it began by
// the wall clock, or earlier when the wall clock was set back since (the
// steady clock tells how long the run has been), less the slack that file
// times may lag the clock by.
std::chrono::system_clock::time_point run_files_since(const RunStart& began) {
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::steady_clock::now() - began.steady);
  return std::min(began.wall, now - elapsed) - kFileTimeSlack;
}

void remove_codex_leftovers(const std::vector<std::string>& session_ids, const EngineHomes& homes,
                            const RunStart& began) {
  if (session_ids.empty()) return;
  const std::optional<fs::path> codex =
      given(homes.codex_home) ? std::optional<fs::path>(*homes.codex_home) : home_folder(homes, ".codex");
  if (codex) remove_codex_rollouts(*codex, session_ids, run_files_since(began));
}

// The owner a Gemini CLI project folder names in its marker file; none when
// the folder is a link or no folder, or has no readable marker.
std::optional<std::string> gemini_folder_owner(const fs::path& folder) {
  if (!is_real_folder(folder)) return std::nullopt;
  auto marker = open_regular_for_reading(folder / kGeminiOwnerFile, FinalLink::Refuse);
  if (!marker) return std::nullopt;
  auto text = read_rest(*marker);
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

void remove_gemini_leftovers(const std::vector<fs::path>& forms, const EngineHomes& homes) {
  const std::optional<fs::path> gemini = given(homes.gemini_cli_home)
                                             ? std::optional<fs::path>(fs::path(*homes.gemini_cli_home) / ".gemini")
                                             : home_folder(homes, ".gemini");
  if (!gemini) return;
  const fs::path registry_path = *gemini / "projects.json";
  auto registry = open_regular_for_reading(registry_path, FinalLink::Follow);
  if (!registry) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(registry_path, ec))) warn_unreadable(registry_path, registry.error().one_line());
    return;
  }
  auto text = read_rest(*registry);
  if (!text) {
    warn_unreadable(registry_path, text.error().one_line());
    return;
  }
  for (const auto& form : forms) {
    const std::string project = path_text(form);
    auto name = gemini_project_name(*text, project);
    if (!name) continue;
    // The registry may be older than the folders: a folder is taken only
    // when its own marker says it is this directory's.
    for (const char* base : {"tmp", "history"}) {
      const fs::path folder = *gemini / base / *name;
      if (gemini_folder_owner(folder) == project) remove_entry(folder);
    }
  }
}

}  // namespace

bool is_plain_session_id(std::string_view id) {
  if (id.empty() || id == ".") return false;
  if (id.find("..") != std::string_view::npos) return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> gemini_project_name(std::string_view registry_text, std::string_view project) {
  auto registry = parse_json_quick(registry_text);
  if (!registry) return std::nullopt;
  const Json* projects = json_get(*registry, "projects");
  if (!projects || !projects->is_object()) return std::nullopt;
  auto name = json_string(*projects, project);
  if (!name || name->empty()) return std::nullopt;
  const bool plain = std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return std::nullopt;
  return name;
}

fs::path claude_temp_base(const EngineHomes& homes) {
  for (const auto* dir : {&homes.claude_code_tmpdir, &homes.tmpdir, &homes.tmp, &homes.temp})
    if (given(*dir)) return fs::path(**dir);
  return fs::path("/tmp");
}

RunStart RunStart::now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

void remove_agent_leftovers(const fs::path& work_dir, const std::vector<std::string>& session_ids,
                            const EngineHomes& homes, const RunStart& began) {
  remove_claude_transcripts(work_dir, homes);
  std::vector<std::string> plain;
  for (const auto& id : session_ids)
    if (is_plain_session_id(id) && std::find(plain.begin(), plain.end(), id) == plain.end()) plain.push_back(id);
  const std::vector<fs::path> forms = directory_forms(work_dir);
  remove_claude_leftovers(forms, plain, homes);
  remove_codex_leftovers(plain, homes, began);
  remove_gemini_leftovers(forms, homes);
}

}  // namespace korvane
