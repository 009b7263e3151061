#include "util/blocking_fs.hpp"
#include "util/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane {

bool refuses_new_data(const Error& error) {
  const std::error_code* ec = error.find<std::error_code>();
  // Both categories hold errno values here; EDQUOT has no portable
  // condition to compare with.
  if (ec == nullptr || (ec->category() != std::generic_category() && ec->category() != std::system_category())) {
    return false;
  }
  const int value = ec->value();
  return value == ENOSPC || value == EDQUOT || value == EROFS;
}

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


Status unlink_entry(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder on the way down from the tree's top: who it is, to check the way
// back up, and its name in the folder above (empty for the top).
struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;
};

// Opens the folder `name` in `parent` after making it readable, writable and
// searchable for its owner. The change of mode never goes through a link
// (the entry is refused when it became one meanwhile), so nothing outside
// the tree is touched; when it cannot be made, the steps after it fail as
// they would have anyway.
int open_folder(int parent, const char* name, mode_t mode) {
  if ((mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(parent, name, (mode & 0777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  return ::openat(parent, name, kFolderOpenFlags);
}

// The open folder being emptied, as a directory stream that owns its
// descriptor; closed with the object.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { close(); }

  // Takes over `fd`, also when it fails.
  Status adopt(int fd) {
    close();
    stream_ = ::fdopendir(fd);
    if (stream_ != nullptr) return {};
    const int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  void close() {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = nullptr;
  }
  int fd() const { return ::dirfd(stream_); }
  DIR* stream() const { return stream_; }

 private:
  DIR* stream_ = nullptr;
};

struct Subfolder {
  std::string name;
  mode_t mode;
};

// Reads on from where the stream stands, removing every entry that is no
// folder, and stops at the first folder: that one, or none when the reading
// came to the end.
Result<std::optional<Subfolder>> next_subfolder(const OpenFolder& folder) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.stream());
    if (entry == nullptr) {
      if (errno != 0) return errno_error(errno);
      return std::optional<Subfolder>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
      KV_CHECK(unlink_entry(folder.fd(), entry->d_name, 0));
      continue;
    }
    struct stat st {};
    if (::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_error(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      KV_CHECK(unlink_entry(folder.fd(), entry->d_name, 0));
      continue;
    }
    return std::optional<Subfolder>(Subfolder{std::string(name), st.st_mode});
  }
}

// Empties the folder at `path` (already known to be one, of mode `mode`)
// and removes it. The walk holds one folder open at a time, whatever the
// depth: it goes down through the descriptor of the folder above, which it
// then closes, and back up through "..", checked against the folder it came
// from, so a folder moved out of the tree meanwhile is never emptied in its
// new place. Names are taken one level at a time, so no path grows with the
// depth, and an entry swapped for a link is never followed.
Status remove_folder_tree(const fs::path& path, mode_t mode) {
  OpenFolder current;
  const int top = open_folder(AT_FDCWD, path.c_str(), mode);
  if (top < 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno);
  }
  KV_CHECK(current.adopt(top));
  std::vector<Level> levels;
  struct stat st {};
  if (::fstat(current.fd(), &st) != 0) return errno_error(errno);
  levels.push_back({st.st_dev, st.st_ino, {}});

  for (;;) {
    KV_TRY(std::optional<Subfolder> sub, next_subfolder(current));
    if (sub) {
      const int child = open_folder(current.fd(), sub->name.c_str(), sub->mode);
      if (child < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile; read on
        return errno_error(errno);
      }
      KV_CHECK(current.adopt(child));
      if (::fstat(current.fd(), &st) != 0) return errno_error(errno);
      levels.push_back({st.st_dev, st.st_ino, std::move(sub->name)});
      continue;
    }
    // The current folder is empty now.
    if (levels.size() == 1) {
      current.close();
      return unlink_entry(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
    }
    const int up = ::openat(current.fd(), "..", kFolderOpenFlags);
    if (up < 0) return errno_error(errno);
    KV_CHECK(current.adopt(up));
    const Level done = std::move(levels.back());
    levels.pop_back();
    if (::fstat(current.fd(), &st) != 0) return errno_error(errno);
    if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
      return Error("folder " + done.name + " was moved out of the tree while it was being removed");
    }
    KV_CHECK(unlink_entry(current.fd(), done.name.c_str(), AT_REMOVEDIR));
    // The folder is read again from its start: what was removed is gone,
    // and what is left starts the next descent.
  }
}

}  // namespace

Status remove_tree_now(const fs::path& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return unlink_entry(AT_FDCWD, path.c_str(), 0);
  return remove_folder_tree(path, st.st_mode);
}

Task<Status> remove_tree(fs::path path) {
  return on_pool([path = std::move(path)]() -> Status { return remove_tree_now(path); });
}

Task<Status> create_dirs(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::create_directories(p, ec); });
}

Task<Status> remove_file(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::remove(p, ec); });
}

Task<Status> probe_writable(fs::path dir) {
  return on_pool([dir = std::move(dir)]() -> Status {
    const fs::path probe = dir / kWriteProbeName;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error(errno);
    // Some bytes, not an empty file: a full disk often still has room for
    // one more name but none for data.
    constexpr std::string_view kContent = "korvane-worker write probe\n";
    Status written;
    const ssize_t n = ::write(fd, kContent.data(), kContent.size());
    // A short write is what a disk gives that runs full in its middle.
    if (n < 0) {
      written = errno_error(errno);
    } else if (static_cast<size_t>(n) != kContent.size()) {
      written = errno_error(ENOSPC);
    }
    if (::close(fd) != 0 && written.ok()) written = errno_error(errno);
    Status removed = unlink_entry(AT_FDCWD, probe.c_str(), 0);
    KV_CHECK(written);
    return removed;
  });
}

}  // namespace korvane
