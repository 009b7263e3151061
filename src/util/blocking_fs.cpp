#include "util/blocking_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace korvane {

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

namespace {

namespace fs = std::filesystem;

// One file-system call on `path` that reports through an error code, on the pool.
template <class Call>
Task<Status> path_call(fs::path path, Call call) {
  return on_pool([path = std::move(path), call]() -> Status {
    std::error_code ec;
    call(path, ec);
    if (ec) return fs_error(ec);
    return {};
  });
}

Error errno_error(int err) { return fs_error(std::error_code(err, std::generic_category())); }

Status unlink_entry(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

Status remove_entry(int parent, const char* name, bool known_not_folder);

// Empties the folder open as `dir`, taking over the descriptor. The walk goes
// through descriptors, one per level, so an entry swapped for a link while it
// runs is never followed out of the tree.
Status remove_contents(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const int err = errno;
    ::close(dir);
    return errno_error(err);
  }
  Status result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = errno_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const bool known_not_folder = entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN;
    result = remove_entry(::dirfd(stream), entry->d_name, known_not_folder);
    if (!result.ok()) break;
  }
  ::closedir(stream);
  return result;
}

Status remove_entry(int parent, const char* name, bool known_not_folder) {
  if (known_not_folder) return unlink_entry(parent, name, 0);
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return unlink_entry(parent, name, 0);
  // The change of mode never goes through a link (the entry is refused when
  // it became one meanwhile), so nothing outside the tree is touched. When
  // it cannot be made, the steps below fail as they would have anyway.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmodat(parent, name, (st.st_mode & 0777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno);
  }
  KV_CHECK(remove_contents(dir));
  return unlink_entry(parent, name, AT_REMOVEDIR);
}

}  // namespace

Status remove_tree_now(const fs::path& path) { return remove_entry(AT_FDCWD, path.c_str(), false); }

Task<Status> remove_tree(fs::path path) {
  return on_pool([path = std::move(path)]() -> Status { return remove_tree_now(path); });
}

Task<Status> create_dirs(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::create_directories(p, ec); });
}

Task<Status> remove_file(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::remove(p, ec); });
}

}  // namespace korvane
