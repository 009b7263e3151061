#include "archive/unpack.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/command.hpp"
#include "util/blocking_fs.hpp"
#include "util/json/json.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The suffixes searched for are ASCII without a 'k', and the only characters
// outside ASCII whose lower case is ASCII are the Kelvin sign (to 'k') and
// U+0130 (to 'i' plus a combining dot, so never a whole ASCII tail); folding
// ASCII letters alone therefore matches a full Unicode lower-casing here.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr const char* kRunContext = "run bsdtar (install libarchive's bsdtar to unpack archives)";

}  // namespace

std::optional<std::string_view> lowercase_suffix(std::string_view name, std::span<const std::string_view> suffixes) {
  const std::string lower = ascii_lower(name);
  for (std::string_view suffix : suffixes)
    if (ends_with(lower, suffix)) return suffix;
  return std::nullopt;
}

std::optional<std::string_view> archive_suffix(std::string_view name) {
  return lowercase_suffix(name, ARCHIVE_SUFFIXES);
}

fs::path unique_unpack_path(const fs::path& folder, std::string_view stem) {
  std::string base = utf8_lossy(trim_white_space(stem));
  if (base.empty()) base = std::string(kDefaultUnpackFolder);
  fs::path candidate = folder / base;
  for (std::uint64_t n = 2;; ++n) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (ec) return candidate;
    candidate = folder / (base + " (" + std::to_string(n) + ")");
  }
}

std::string convert_script() { return "exec bsdtar -c -f - --format=pax @\"$1\""; }

// Modes and ownership stored in the archive are not restored: unpacked files
// belong to the worker, and folders get their access back below.
std::string extract_script(std::uint64_t file_size_limit) {
  return "ulimit -f " + std::to_string(file_size_limit / kUlimitBlock) +
         " && exec bsdtar -x --no-same-owner --no-same-permissions -f - -C \"$1\"";
}

std::uint64_t unpack_file_size_limit(std::optional<std::uint64_t> in_force) {
  const std::uint64_t limit = in_force ? std::min(*in_force, MAX_UNPACKED_FILE_BYTES) : MAX_UNPACKED_FILE_BYTES;
  return limit / kUlimitBlock * kUlimitBlock;
}

namespace {

// The converting run's complaint is the cause when it failed; the writing
// run then only saw a cut-off stream.
Status command_status(const PipedRun& run) {
  if (run.producer.exited_zero && run.consumer.exited_zero) return {};
  const std::string& err = run.producer.exited_zero ? run.consumer.err : run.producer.err;
  return Error("could not unpack the archive: " + std::string(trim_white_space(utf8_lossy(err))));
}

// `path` as the commands get it: relative to the workspace they run in when
// it lies there, else whole.
fs::path as_given(const fs::path& path, const fs::path& workspace) {
  if (workspace.empty()) return path;
  fs::path relative = path.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return path;
  // Never read as an option, whatever the name.
  return path_text(relative).starts_with("-") ? fs::path(".") / relative : relative;
}

void warn_dropped(const UnpackSite& site, const fs::path& dest, const DroppedEntry& entry) {
  const fs::path shown_dest = as_given(dest, site.workspace);
  const std::string shown = path_text(shown_dest) + "/" + utf8_lossy(entry.path);
  log::warn(kRunnerTarget, "not unpacking " + shown + ": not a regular file, folder or link (" + entry.kind + ")",
            {{"job", site.job_id}});
}

// What bsdtar wrote, as every way out of the unpacking leaves it (a stop at
// a limit, a failed command or check, a cancellation): folders usable, so
// that the workspace removal goes through them, and no link left below, as
// the tree check would have deleted each. The check deletes and counts the
// links it meets; one that passed leaves none to find.
class WrittenTree {
 public:
  explicit WrittenTree(fs::path root) : root_(std::move(root)) {}
  WrittenTree(const WrittenTree&) = delete;
  WrittenTree& operator=(const WrittenTree&) = delete;
  ~WrittenTree() {
    try {
      if (!usable_) make_folders_usable(root_);
      if (!checked_) remove_links(root_);
    } catch (...) {
      // Also run while a cancellation unwinds: nothing may escape from here.
    }
  }

  void make_usable() {
    make_folders_usable(root_);
    usable_ = true;
  }

  Status check(const UnpackLimits& limits) {
    Status checked = check_unpacked_tree(root_, limits);
    checked_ = checked.ok();
    return checked;
  }

 private:
  fs::path root_;
  bool usable_ = false;
  bool checked_ = false;
};

}  // namespace

Task<Status> unpack_archive(fs::path archive, fs::path folder, std::string stem, UnpackSite site,
                            UnpackLimits limits) {
  const fs::path dest = unique_unpack_path(folder, stem);
  // An entry past the file-size limit is stopped at its header, with a
  // reason, before bsdtar would die of the limit part-way through it.
  const std::uint64_t file_size_limit = unpack_file_size_limit(file_size_limit_in_force());
  limits.max_file_bytes = std::min(limits.max_file_bytes, file_size_limit);

  Status created = co_await create_dirs(dest);
  if (!created) co_return std::move(created).error();
  WrittenTree written(dest);

  auto filter = std::make_shared<TarStreamFilter>(limits);
  PipeFilter pass = [filter, site, dest](std::string_view chunk, std::string& out) {
    const bool reading = filter->feed(chunk, out) == TarStreamFilter::State::Reading;
    for (const DroppedEntry& entry : filter->take_dropped()) warn_dropped(site, dest, entry);
    return reading;
  };
  std::vector<std::string> convert = {"sh", "-c", convert_script(), "sh", as_given(archive, site.workspace).native()};
  std::vector<std::string> extract = {"sh", "-c", extract_script(file_size_limit), "sh",
                                      as_given(dest, site.workspace).native()};
  Result<PipedRun> ran = co_await run_piped(std::move(convert), std::move(extract), std::move(pass), site.workspace);
  // Before the tree check can enter every folder; after a failure the
  // workspace removal must be able to go through whatever was written.
  written.make_usable();
  if (!ran) co_return std::move(ran).error().context(kRunContext);
  if (filter->state() == TarStreamFilter::State::OverLimit)
    co_return Error(unpack_limit_text(*filter->passed(), limits));
  if (filter->state() == TarStreamFilter::State::Malformed)
    co_return Error("could not unpack the archive: unexpected data from bsdtar");
  Status ok = command_status(*ran);
  if (!ok) co_return ok;

  co_return written.check(limits);
}

void make_folders_usable(const fs::path& root) {
  constexpr fs::perms kOwnerAll = fs::perms::owner_all;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::file_status st = fs::symlink_status(current, ec);
    if (ec || !fs::is_directory(st)) continue;
    if ((st.permissions() & kOwnerAll) != kOwnerAll) fs::permissions(current, kOwnerAll, fs::perm_options::add, ec);
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (fs::is_directory(it->symlink_status(entry_ec))) stack.push_back(it->path());
    }
  }
}

void remove_links(const fs::path& root) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      fs::file_status st = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_symlink(st)) {
        fs::remove(it->path(), entry_ec);
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
      }
    }
  }
}

Status check_unpacked_tree(const fs::path& root, UnpackLimits limits) {
  std::vector<fs::path> stack{root};
  std::uint64_t files = 0;
  std::uint64_t folders_and_links = 0;
  std::uint64_t bytes = 0;
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return Error(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      fs::file_status st = it->symlink_status(ec);
      if (ec) return Error(ec.message());
      if (fs::is_symlink(st)) {
        // remove() on a link deletes the link itself, never its target.
        fs::remove(it->path(), ec);
        if (ec) return Error(ec.message());
        ++folders_and_links;
        bytes += kUnpackEntryBlock;
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
        ++folders_and_links;
        bytes += kUnpackEntryBlock;
      } else {
        ++files;
        if (fs::is_regular_file(st)) {
          std::uintmax_t size = it->file_size(ec);
          if (ec) return Error(ec.message());
          if (size > limits.max_file_bytes) return Error(unpack_limit_text(UnpackLimit::FileSize, limits));
          bytes += size;
        }
      }
    }
    if (ec) return Error(ec.message());
    if (files > limits.max_files) return Error(unpack_limit_text(UnpackLimit::Files, limits));
    if (folders_and_links > limits.max_folders_and_links)
      return Error(unpack_limit_text(UnpackLimit::FoldersAndLinks, limits));
    if (bytes > limits.max_bytes) return Error(unpack_limit_text(UnpackLimit::Bytes, limits));
  }
  return {};
}

}  // namespace korvane
