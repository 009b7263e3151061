#include "engine_status/agent_leftovers.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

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

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kRolloutSuffix = ".jsonl";
// YYYY-MM-DDThh-mm-ss
constexpr std::string_view kRolloutStampShape = "0000-00-00T00-00-00";
constexpr const char* kGeminiOwnerFile = ".project_root";
// A rollout's first line is some 20 KB, nearly all of it Codex's own
// instructions; a longer one than this is not read on.
constexpr size_t kRolloutHeadLimit = size_t{1} << 20;
constexpr size_t kRolloutReadPiece = 64 * 1024;
// Rollouts read for the threads of one run's sessions; the rest are left.
constexpr size_t kRolloutsLookedInto = 256;
// Threads that threads started are followed this many generations deep.
constexpr int kSubThreadDepth = 4;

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

// The real folders in `dir` whose names are `digits` ASCII digits; a
// missing `dir` has none.
std::vector<fs::path> dated_folders(const fs::path& dir, size_t digits) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) warn_unreadable(dir, ec.message());
    return found;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool numbered = name.size() == digits && std::all_of(name.begin(), name.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    std::error_code type_ec;
    if (numbered && it->is_directory(type_ec) && !it->is_symlink(type_ec)) found.push_back(it->path());
  }
  if (ec) warn_unreadable(dir, ec.message());
  return found;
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

// The stamp and the thread id a rollout's file name gives.
struct RolloutName {
  std::string_view stamp;  // YYYY-MM-DDThh-mm-ss, which sorts as time does
  std::string_view id;
};

std::optional<RolloutName> read_rollout_name(std::string_view file_name) {
  if (!file_name.starts_with(kRolloutPrefix) || !file_name.ends_with(kRolloutSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(kRolloutPrefix.size());
  rest.remove_suffix(std::min(rest.size(), kRolloutSuffix.size()));
  if (rest.size() < kRolloutStampShape.size() + 1) return std::nullopt;
  for (size_t i = 0; i < kRolloutStampShape.size(); ++i) {
    const char shape = kRolloutStampShape[i];
    const bool fits = shape == '0' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == shape;
    if (!fits) return std::nullopt;
  }
  if (rest[kRolloutStampShape.size()] != '-') return std::nullopt;
  return RolloutName{rest.substr(0, kRolloutStampShape.size()), rest.substr(kRolloutStampShape.size() + 1)};
}

// A day folder of the sessions tree, and its date as "YYYY/MM/DD".
struct DayFolder {
  fs::path path;
  std::string date;
};

// Every day folder of the sessions tree, unsorted.
std::vector<DayFolder> codex_day_folders(const fs::path& sessions) {
  std::vector<DayFolder> days;
  for (const auto& year : dated_folders(sessions, 4))
    for (const auto& month : dated_folders(year, 2))
      for (const auto& day : dated_folders(month, 2))
        days.push_back({day, year.filename().string() + "/" + month.filename().string() + "/" + day.filename().string()});
  return days;
}

// Today's date as the day folders write it. Codex names them by local time
// or by UTC, whichever it takes, so the later of the two.
std::string latest_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  tzset();
  std::string latest;
  for (const std::tm* t : {localtime_r(&now, &local), gmtime_r(&now, &utc)}) {
    if (!t) continue;
    char date[32];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday);
    latest = std::max(latest, std::string(date));
  }
  return latest;
}

// The first line of a rollout that is a regular file (a link is not
// followed, a FIFO not waited on), when it ends within kRolloutHeadLimit
// bytes. `buffer` is the reader's, reused from file to file.
std::optional<std::string> rollout_first_line(const fs::path& path, std::vector<char>& buffer) {
  auto file = open_regular_for_reading(path, FinalLink::Refuse);
  if (!file) return std::nullopt;
  std::string line;
  bool ended = false;
  Status read = read_pieces(*file, buffer, [&](std::string_view piece) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (line.size() + part.size() > kRolloutHeadLimit) return false;
    line.append(part);
    ended = end != std::string_view::npos;
    return !ended;
  });
  if (!read.ok() || !ended) return std::nullopt;
  return line;
}

// A sub-thread's rollout, found by its first line.
struct SubThreadRollout {
  fs::path path;
  CodexSubThread thread;
  bool taken = false;
};

// The sub-threads among the rollouts the sessions' run could have made:
// those in the day folders from the earliest session's to today, named
// since that session began. At most kRolloutsLookedInto are read.
std::vector<SubThreadRollout> sub_thread_rollouts(const fs::path& sessions, const std::vector<DayFolder>& days,
                                                  const std::string& first_date, const std::string& first_stamp) {
  std::vector<SubThreadRollout> found;
  std::vector<char> buffer(kRolloutReadPiece);
  const std::string last_date = latest_date_now();
  size_t looked_into = 0;
  for (const auto& day : days) {
    if (day.date < first_date || day.date > last_date) continue;
    std::error_code ec;
    fs::directory_iterator it(day.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      auto named = read_rollout_name(name);
      if (!named || named->stamp < first_stamp || !is_plain_session_id(named->id)) continue;
      if (++looked_into > kRolloutsLookedInto) {
        warn_unreadable(sessions, "more than " + std::to_string(kRolloutsLookedInto) + " rollouts since the session began");
        return found;
      }
      auto line = rollout_first_line(it->path(), buffer);
      if (!line) continue;
      auto thread = codex_sub_thread(*line);
      // The name must tell the same thread, or the file is no rollout of Codex's.
      if (thread && thread->id == named->id) found.push_back({it->path(), std::move(*thread)});
    }
    if (ec) warn_unreadable(day.path, ec.message());
  }
  return found;
}

void remove_codex_leftovers(const std::vector<std::string>& session_ids, const EngineHomes& homes) {
  if (session_ids.empty()) return;
  const std::optional<fs::path> codex =
      given(homes.codex_home) ? std::optional<fs::path>(*homes.codex_home) : home_folder(homes, ".codex");
  if (!codex) return;
  const fs::path sessions = *codex / "sessions";
  const std::vector<DayFolder> days = codex_day_folders(sessions);
  // The day folder is the date when the session's first prompt came,
  // which the worker cannot know for sure (time zones, a job past
  // midnight), so every day is looked through for the sessions' own.
  std::optional<std::pair<std::string, std::string>> first;  // date, stamp
  for (const auto& day : days) {
    std::error_code ec;
    fs::directory_iterator it(day.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const auto& id : session_ids) {
        if (!is_codex_rollout_of(name, id)) continue;
        const std::pair<std::string, std::string> began{day.date, std::string(read_rollout_name(name)->stamp)};
        if (!first || began < *first) first = began;
        remove_entry(it->path());
      }
    }
    if (ec) warn_unreadable(day.path, ec.message());
  }
  // The threads a session started began after it, on that day or later;
  // threads of those threads are followed, a few generations deep.
  if (!first) return;
  std::vector<SubThreadRollout> rollouts = sub_thread_rollouts(sessions, days, first->first, first->second);
  std::vector<std::string> generation = session_ids;
  for (int depth = 0; depth < kSubThreadDepth && !generation.empty(); ++depth) {
    std::vector<std::string> next;
    for (auto& rollout : rollouts) {
      if (rollout.taken || std::find(generation.begin(), generation.end(), rollout.thread.parent) == generation.end())
        continue;
      rollout.taken = true;
      remove_entry(rollout.path);
      next.push_back(rollout.thread.id);
    }
    generation = std::move(next);
  }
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

bool is_codex_rollout_of(std::string_view file_name, std::string_view session_id) {
  auto named = read_rollout_name(file_name);
  return named && is_plain_session_id(session_id) && named->id == session_id;
}

std::optional<CodexSubThread> codex_sub_thread(std::string_view first_line) {
  auto record = parse_json(first_line);
  if (!record || json_string(*record, "type") != "session_meta") return std::nullopt;
  const Json* meta = json_get(*record, "payload");
  if (!meta) return std::nullopt;
  auto id = json_string(*meta, "id");
  auto parent = json_string(*meta, "parent_thread_id");
  if (!id || !parent || !is_plain_session_id(*id) || !is_plain_session_id(*parent) || *id == *parent)
    return std::nullopt;
  return CodexSubThread{std::move(*id), std::move(*parent)};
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

void remove_agent_leftovers(const fs::path& work_dir, const std::vector<std::string>& session_ids,
                            const EngineHomes& homes) {
  remove_claude_transcripts(work_dir, homes);
  std::vector<std::string> plain;
  for (const auto& id : session_ids)
    if (is_plain_session_id(id) && std::find(plain.begin(), plain.end(), id) == plain.end()) plain.push_back(id);
  const std::vector<fs::path> forms = directory_forms(work_dir);
  remove_claude_leftovers(forms, plain, homes);
  remove_codex_leftovers(plain, homes);
  remove_gemini_leftovers(forms, homes);
}

}  // namespace korvane
