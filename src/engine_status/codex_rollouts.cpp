#include "engine_status/codex_rollouts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "engine_status/agent_leftovers.hpp"
#include "platform/folder_tree.hpp"
#include "platform/regular_file.hpp"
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
constexpr std::string_view kThreadRecordType = "session_meta";
// A thread id is a UUID; a string much longer is none.
constexpr std::size_t kThreadIdLimit = 256;
// A rollout's first line is some 20 KB; a sub-thread's ids are in its
// first few hundred bytes.
constexpr std::size_t kRolloutReadPiece = 16 * 1024;
// The members of the first line read, in the order of kFirstLinePaths.
enum FirstLineMember : std::size_t { kRecordType, kThreadId, kParentId };

std::vector<std::vector<std::string>> first_line_paths() {
  return {{"type"}, {"payload", "id"}, {"payload", "parent_thread_id"}};
}

// The stamp and the thread id a rollout's file name gives.
struct RolloutFileName {
  std::string_view stamp;
  std::string_view id;
};

std::optional<RolloutFileName> parse_rollout_file_name(std::string_view file_name) {
  if (!file_name.starts_with(kRolloutPrefix) || !file_name.ends_with(kRolloutSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(kRolloutPrefix.size());
  rest.remove_suffix(std::min(rest.size(), kRolloutSuffix.size()));
  if (rest.size() < kRolloutStampShape.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < kRolloutStampShape.size(); ++i) {
    const char shape = kRolloutStampShape[i];
    const bool fits = shape == '0' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == shape;
    if (!fits) return std::nullopt;
  }
  if (rest[kRolloutStampShape.size()] != '-') return std::nullopt;
  return RolloutFileName{rest.substr(0, kRolloutStampShape.size()), rest.substr(kRolloutStampShape.size() + 1)};
}

bool is_digits(std::string_view name, std::size_t count) {
  return name.size() == count && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::chrono::system_clock::time_point last_changed(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                        nanoseconds(st.st_mtim.tv_nsec)));
}

void warn_rollouts(const fs::path& where, const std::string& why) {
  log::warn(kAgentEnvTarget, "could not look for agent files in " + path_text(where) + ": " + why);
}

// A rollout met in the walk: its day folder below the sessions folder, its
// name, and for a sub-thread's the thread it names as parent.
struct MetRollout {
  fs::path day;
  std::string name;
  std::string id;
  std::string parent;
};

// One removal's walk of the sessions tree, with what it has spent of its
// bounds.
class RolloutSearch {
 public:
  RolloutSearch(fs::path sessions, const std::set<std::string>& own_ids, std::chrono::system_clock::time_point since,
                const CodexRolloutLimits& limits)
      : sessions_(std::move(sessions)), own_ids_(own_ids), since_(since), limits_(limits) {}

  void run() {
    Result<OpenedFolder> top = open_folder(sessions_, FinalLink::Follow);
    if (!top) {
      const std::error_code* code = top.error().find<std::error_code>();
      if (!code || *code != std::errc::no_such_file_or_directory) warn_rollouts(sessions_, top.error().one_line());
      return;
    }
    read_changed_days(top->fd.get());
    remove_sub_threads(top->fd.get());
  }

  // Lists the folder `dir` (shown as `shown`) within the bound on names.
  void list(int dir, const fs::path& shown, const std::function<void(const std::string&, fs::file_type)>& take) {
    Status listed = list_folder(dir, [&](const std::string& name, fs::file_type type) {
      if (++listed_ > limits_.entries_listed) {
        stop("more than " + std::to_string(limits_.entries_listed) + " names in the sessions tree; the rest are left");
        return false;
      }
      take(name, type);
      return true;
    });
    if (!listed) warn_rollouts(shown, listed.error().one_line());
  }

  void stop(const std::string& why) {
    if (!stopped_) warn_rollouts(sessions_, why);
    stopped_ = true;
  }

  // Reads the day folders (YYYY/MM/DD below the sessions folder, none a
  // link) in which an entry was made or removed since the run began, the
  // newest first: were a bound reached, the run's own days are read.
  void read_changed_days(int top) {
    auto folders = [&](int dir, const fs::path& below, std::size_t digits) {
      std::vector<std::string> names;
      list(dir, sessions_ / below, [&](const std::string& name, fs::file_type type) {
        if (type == fs::file_type::directory && is_digits(name, digits)) names.push_back(name);
      });
      std::sort(names.begin(), names.end(), std::greater<>());
      return names;
    };
    for (const std::string& year : folders(top, {}, 4)) {
      Result<FileDescriptor> year_fd = open_folder_at(top, year);
      if (!year_fd) continue;  // no folder of its own now
      for (const std::string& month : folders(year_fd->get(), year, 2)) {
        Result<FileDescriptor> month_fd = open_folder_at(year_fd->get(), month);
        if (!month_fd) continue;
        for (const std::string& day : folders(month_fd->get(), fs::path(year) / month, 2)) {
          if (stopped_) return;
          struct stat st {};
          if (::fstatat(month_fd->get(), day.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
              last_changed(st) >= since_)
            read_day(top, fs::path(year) / month / day);
        }
      }
    }
  }

  // Takes the day folder's own rollouts away and reads the first lines of
  // the others changed since the run began.
  void read_day(int top, const fs::path& day) {
    Result<FileDescriptor> day_fd = open_folder_at(top, day);
    if (!day_fd) return;
    std::vector<std::string> own, others;
    list(day_fd->get(), sessions_ / day, [&](const std::string& name, fs::file_type type) {
      auto named = parse_rollout_file_name(name);
      if (!named || type != fs::file_type::regular || !is_plain_session_id(named->id)) return;
      (own_ids_.count(std::string(named->id)) ? own : others).push_back(name);
    });
    for (const std::string& name : own) remove_rollout(day_fd->get(), day / name);
    for (const std::string& name : others) {
      if (stopped_) return;
      struct stat st {};
      if (::fstatat(day_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          last_changed(st) < since_)
        continue;
      if (++read_ > limits_.rollouts_read) {
        stop("more than " + std::to_string(limits_.rollouts_read) + " rollouts changed since the run began; the rest are left");
        return;
      }
      read_first_line(day_fd->get(), day, name);
    }
  }

  void read_first_line(int day_fd, const fs::path& day, const std::string& name) {
    auto file = open_regular_for_reading_at(day_fd, name.c_str(), FinalLink::Refuse);
    if (!file) return;  // gone, or no regular file now
    // What is read of this file, its first line and the rest of the last piece.
    const std::size_t budget = std::min(limits_.first_line_bytes, limits_.bytes_read - bytes_);
    std::size_t read_here = 0;
    CodexFirstLine line;
    buffer_.resize(kRolloutReadPiece);
    bool over = false;
    Status read = read_pieces(*file, buffer_, [&](std::string_view piece) {
      if (piece.size() > budget - read_here) {
        over = true;
        piece = piece.substr(0, budget - read_here);
      }
      read_here += piece.size();
      return line.take(piece) && !over;
    });
    if (read.ok() && !over) line.end_of_file();
    bytes_ += read_here;
    const fs::path shown = sessions_ / day / name;
    if (!read.ok()) {
      warn_rollouts(shown, read.error().one_line());
      return;
    }
    if (!line.told()) {
      if (bytes_ >= limits_.bytes_read) {
        stop("more than " + std::to_string(limits_.bytes_read) + " bytes of first lines read; the rest are left");
      } else {
        warn_rollouts(shown, "its first line is longer than " + std::to_string(limits_.first_line_bytes) + " bytes");
      }
      return;
    }
    auto thread = line.sub_thread();
    // The name must tell the same thread, or the file is no rollout of Codex's.
    if (thread && thread->id == parse_rollout_file_name(name)->id)
      sub_threads_.push_back({day, name, thread->id, thread->parent});
  }

  // Every sub-thread the sessions started, and the threads those started,
  // whatever the depth; a thread is taken once, so a loop of parents ends.
  void remove_sub_threads(int top) {
    std::multimap<std::string, const MetRollout*> children;
    for (const MetRollout& r : sub_threads_) children.emplace(r.parent, &r);
    std::vector<std::string> parents(own_ids_.begin(), own_ids_.end());
    std::set<std::string> taken(own_ids_.begin(), own_ids_.end());
    // The day folder last opened: a run's threads are mostly in one or two.
    fs::path open_day;
    Result<FileDescriptor> day_fd = Error("none");
    while (!parents.empty()) {
      const std::string parent = std::move(parents.back());
      parents.pop_back();
      auto [from, to] = children.equal_range(parent);
      for (auto it = from; it != to; ++it) {
        const MetRollout& child = *it->second;
        if (child.day != open_day) {
          day_fd = open_folder_at(top, child.day);
          open_day = child.day;
        }
        if (day_fd) remove_rollout(day_fd->get(), child.day / child.name);
        if (taken.insert(child.id).second) parents.push_back(child.id);
      }
    }
  }

  // Removes the regular file `below` (in the open folder `day_fd`); any other
  // entry there now stays. A folder is never removed: unlinkat refuses one.
  void remove_rollout(int day_fd, const fs::path& below) {
    const std::string name = below.filename().string();
    const fs::path shown = sessions_ / below;
    struct stat st {};
    if (::fstatat(day_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlinkat(day_fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT)
        log::warn(kAgentEnvTarget, "could not remove agent files " + path_text(shown) + ": " +
                                       std::system_category().message(errno));
      return;
    }
    log::debug(kAgentEnvTarget, "removed agent files " + path_text(shown));
  }

  const fs::path sessions_;
  const std::set<std::string>& own_ids_;
  const std::chrono::system_clock::time_point since_;
  const CodexRolloutLimits& limits_;
  std::size_t listed_ = 0, read_ = 0, bytes_ = 0;
  bool stopped_ = false;
  std::vector<char> buffer_;
  std::vector<MetRollout> sub_threads_;
};

}  // namespace

bool is_codex_rollout_of(std::string_view file_name, std::string_view session_id) {
  auto named = parse_rollout_file_name(file_name);
  return named && is_plain_session_id(session_id) && named->id == session_id;
}

CodexFirstLine::CodexFirstLine() : finder_(first_line_paths(), kThreadIdLimit) {}

bool CodexFirstLine::take(std::string_view piece) {
  if (told_) return false;
  const std::size_t end = piece.find('\n');
  const std::string_view part = piece.substr(0, end);
  taken_ += part.size();
  told_ = !finder_.take(part, end != std::string_view::npos);
  return !told_;
}

void CodexFirstLine::end_of_file() {
  if (!told_) finder_.take({}, true);
  told_ = true;
}

std::optional<CodexSubThread> CodexFirstLine::sub_thread() const {
  const auto& type = finder_.found(kRecordType);
  const auto& id = finder_.found(kThreadId);
  const auto& parent = finder_.found(kParentId);
  if (!told_ || type != kThreadRecordType || !id || !parent || !is_plain_session_id(*id) ||
      !is_plain_session_id(*parent) || *id == *parent)
    return std::nullopt;
  return CodexSubThread{*id, *parent};
}

void remove_codex_rollouts(const fs::path& codex_home, const std::vector<std::string>& session_ids,
                           std::chrono::system_clock::time_point since, const CodexRolloutLimits& limits) {
  std::set<std::string> own;
  for (const auto& id : session_ids)
    if (is_plain_session_id(id)) own.insert(id);
  if (own.empty()) return;
  RolloutSearch(codex_home / "sessions", own, since, limits).run();
}

}  // namespace korvane
