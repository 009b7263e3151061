/*
 * Renders the worker's settings as text and puts them on disk by way of a temporary file renamed
 * over the target. prepare() does what can fail early, commit() writes and renames, and the
 * destructor undoes whatever was not committed. The descriptor, the temporary path, the list of
 * created folders and done_ carry the state between them. An object serves one successful commit,
 * since that closes the descriptor.
 */
#include "register/worker_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "config/env_file.hpp"
#include "platform/regular_file.hpp"
#include "util/json/json.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += quote_env_value(value);
  out += '\n';
}

}  // namespace

std::string render_worker_env(std::string_view server_url, std::string_view publishable_key,
                              const Registration& registration, std::string_view worker_name,
                              const std::vector<std::string>& engine_ids) {
  std::string engines;
  for (size_t i = 0; i < engine_ids.size(); ++i) {
    if (i) engines += ',';
    engines += engine_ids[i];
  }
  std::string out;
  out += "# Korvane worker settings, written by `korvane-worker register`.\n";
  out += "# Contains the worker's password: keep this file private.\n";
  line(out, "SUPABASE_URL", server_url);
  line(out, "SUPABASE_PUBLISHABLE_KEY", publishable_key);
  line(out, "KORVANE_WORKER_EMAIL", registration.email);
  line(out, "KORVANE_WORKER_PASSWORD", registration.password);
  line(out, "KORVANE_WORKER_NAME", worker_name);
  line(out, "KORVANE_ENGINES", engines);
  return out;
}

Status check_registration_values(const Registration& registration) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"email", &registration.email},
      {"password", &registration.password},
      {"name", registration.name ? &*registration.name : nullptr},
  };
  for (const auto& [field, value] : fields) {
    if (value && value->find('\0') != std::string::npos) {
      return Error(std::string("the registration's ") + field + " holds a NUL byte, which worker.env cannot hold");
    }
  }
  return {};
}

// The source is marked done, so its destructor neither closes the descriptor nor removes the file
// that now belongs to the new object.
PendingSettingsFile::PendingSettingsFile(PendingSettingsFile&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      created_dirs_(std::move(o.created_dirs_)),
      done_(o.done_) {
  o.fd_ = -1;
  o.done_ = true;
}

PendingSettingsFile::~PendingSettingsFile() { abandon(); }

// Does nothing after a successful commit or a move.
void PendingSettingsFile::abandon() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  // Innermost first, since rmdir removes empty folders only; one that has gained other entries
  // meanwhile stays.
  for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(it->c_str());
}

Result<PendingSettingsFile> PendingSettingsFile::prepare(const fs::path& target) {
  PendingSettingsFile p;
  p.target_ = target;
  std::string writing = "writing " + path_text(target);

  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    // Remember which folders this call creates, so that a failed
    // registration leaves the disk as it found it.
    std::vector<fs::path> missing;
    std::error_code ec;
    // Climbs from the parent to the first folder that exists, inserting at the front: for
    // a/b/c/worker.env with only a present, the list becomes a/b, a/b/c. A relative path ends the
    // climb at its empty parent.
    for (fs::path dir = parent; !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(dir, ec)) break;
      missing.insert(missing.begin(), dir);
      // The root is its own parent, so without this the loop could go on forever.
      if (dir == dir.parent_path()) break;
    }
    if (!fs::create_directories(parent, ec) && ec) {
      return Error(ec.message()).context("creating " + path_text(parent));
    }
    p.created_dirs_ = std::move(missing);
  }

  std::error_code ec;
  // Renaming a file onto a folder fails, which would otherwise show only in commit().
  if (fs::is_directory(target, ec)) return errno_error(EISDIR).context(writing);

  // The temporary file lives beside the target so that the final rename
  // stays within one file system. Its name is short whatever the target's:
  // one built from the target's name would not fit where that name already
  // takes the longest name the file system allows. Created private; the
  // mode is set again since a umask may have taken the owner's bits away.
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  Result<TempFile> made = create_temp_file(AT_FDCWD, dir, S_IRUSR | S_IWUSR);
  if (!made) return std::move(made).error().context(writing);
  p.fd_ = made->fd.release();
  p.temp_ = std::move(made->path);
  if (::fchmod(p.fd_, S_IRUSR | S_IWUSR) != 0) return errno_error(errno).context(writing);
  return p;
}

Status PendingSettingsFile::commit(std::string_view text) {
  std::string writing = "writing " + path_text(target_);
  size_t off = 0;
  // One write may take only part of the text: if 300 of 500 bytes go out, the next call starts at
  // 300 and asks for 200.
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).context(writing);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the target's name is not given to contents that have yet to
  // reach the disk.
  if (::fsync(fd_) != 0) return errno_error(errno).context(writing);
  int fd = fd_;
  // Cleared before the close, so that abandon() cannot close the same number again if this close
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return errno_error(errno).context(writing);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno_error(errno).context(writing);
  // Set only once the rename has succeeded; after any earlier return the destructor still removes
  // the temporary file.
  done_ = true;
  return {};
}

}  // namespace korvane
