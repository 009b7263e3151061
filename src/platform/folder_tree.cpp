#include "platform/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/blocking_fs.hpp"
#include "util/os_error.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// An open that failed because of what the entry is: said as a refusal that
// names it, like the checks of regular files.
Error folder_open_failure(int dir, const char* name, int code) {
  struct stat st {};
  if ((code == ELOOP || code == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    return Error::typed(std::system_category().message(ENOTDIR),
                        NotAFolder{std::string(file_kind_name(file_type_of(st.st_mode)))});
  return errno_error(code);
}

// With O_NOFOLLOW a link fails (ELOOP) instead of being taken for the
// folder it names.
Result<FileDescriptor> open_one(int dir, const char* name, FinalLink final_link) {
  const int flags = final_link == FinalLink::Refuse ? kFolderFlags | O_NOFOLLOW : kFolderFlags;
  FileDescriptor fd(::openat(dir, name, flags));
  if (fd.get() < 0) return folder_open_failure(dir, name, errno);
  return fd;
}

fs::file_type type_of_entry(int dir, const dirent& entry) {
  using fs::file_type;
  switch (entry.d_type) {
    case DT_REG: return file_type::regular;
    case DT_DIR: return file_type::directory;
    case DT_LNK: return file_type::symlink;
    case DT_FIFO: return file_type::fifo;
    case DT_SOCK: return file_type::socket;
    case DT_CHR: return file_type::character;
    case DT_BLK: return file_type::block;
    default: break;
  }
  // Not every file system reports the type with the name.
  struct stat st {};
  if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return file_type::not_found;
  return file_type_of(st.st_mode);
}

struct NamedType {
  std::string name;
  fs::file_type type;
};

// Hands the entries of the open folder `fd` (which it takes over), but for
// "." and "..", to `visit` until it returns false. One gone between the
// reading and its type is left out.
Status visit_entries(FileDescriptor fd, const std::function<bool(const std::string&, fs::file_type)>& visit) {
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return errno_error(errno);
  fd.release();
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::file_type type = type_of_entry(::dirfd(stream), *entry);
    if (type != fs::file_type::not_found && !visit(std::string(name), type)) break;
  }
  ::closedir(stream);
  if (failure != 0) return errno_error(failure);
  return {};
}

// The entries of the open folder `fd` (which it takes over), as listed.
Result<std::vector<NamedType>> read_entries(FileDescriptor fd) {
  std::vector<NamedType> entries;
  KV_CHECK(visit_entries(std::move(fd), [&](const std::string& name, fs::file_type type) {
    entries.push_back({name, type});
    return true;
  }));
  return entries;
}

}  // namespace

Result<OpenedFolder> open_folder(const fs::path& path, FinalLink final_link) {
  KV_TRY(FileDescriptor fd, open_one(AT_FDCWD, path.c_str(), final_link));
  return OpenedFolder{path, std::move(fd)};
}

Result<FileDescriptor> open_folder_at(int dir, const fs::path& below) {
  if (below.has_root_path()) return errno_error(EINVAL);
  // A fresh open of the folder itself, not a copy of its descriptor: a copy
  // would share the reading position.
  KV_TRY(FileDescriptor current, open_one(dir, ".", FinalLink::Refuse));
  for (const fs::path& part : below) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return errno_error(EINVAL);
    KV_TRY(current, open_one(current.get(), part.c_str(), FinalLink::Refuse));
  }
  return current;
}

Status list_folder(int dir, const std::function<bool(const std::string&, fs::file_type)>& visit) {
  KV_TRY(FileDescriptor reading, open_one(dir, ".", FinalLink::Refuse));
  return visit_entries(std::move(reading), visit);
}

Result<OpenedFile> open_regular_below(int dir, const fs::path& below, FinalLink final_link) {
  if (!below.has_filename() || below.filename() == "." || below.filename() == "..") return errno_error(EINVAL);
  KV_TRY(FileDescriptor folder, open_folder_at(dir, below.parent_path()));
  return open_regular_for_reading_at(folder.get(), below.filename().c_str(), final_link);
}

namespace {

// One folder of the walk's current descent: where it is, which folder it
// was (to know it again when the walk comes back up), and the folders in it
// still to enter.
struct WalkLevel {
  fs::path below;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> to_enter;
};

// Reads the open folder `fd` (at `below`), hands its entries to `visit` and
// returns its level.
Result<WalkLevel> read_level(int fd, fs::path below, const std::function<bool(const FolderEntry&)>& visit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  WalkLevel level{std::move(below), st.st_dev, st.st_ino, {}};
  // A fresh open of the folder itself for the reading: the stream takes its
  // descriptor over, and the walk goes on from `fd`.
  KV_TRY(FileDescriptor reading, open_one(fd, ".", FinalLink::Refuse));
  KV_TRY(std::vector<NamedType> entries, read_entries(std::move(reading)));
  for (NamedType& entry : entries) {
    const FolderEntry met{level.below / entry.name, entry.type};
    if (visit(met) && met.type == fs::file_type::directory) level.to_enter.push_back(std::move(entry.name));
  }
  return level;
}

}  // namespace

Status walk_folder(const OpenedFolder& top, const std::function<bool(const FolderEntry&)>& visit) {
  // One folder is held at a time, whatever the depth: the walk goes down by
  // name from the folder it holds and back up through "..", so each folder
  // is opened a fixed number of times. When ".." is not the folder the walk
  // came from (the one it left was moved meanwhile), that folder is opened
  // again from `top` by its names, never through a link.
  KV_TRY(FileDescriptor current, open_folder_at(top.fd.get(), fs::path()));
  std::vector<WalkLevel> levels;
  {
    KV_TRY(WalkLevel first, read_level(current.get(), fs::path(), visit));
    levels.push_back(std::move(first));
  }
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    if (!level.to_enter.empty()) {
      const std::string name = std::move(level.to_enter.back());
      level.to_enter.pop_back();
      Result<FileDescriptor> child = open_one(current.get(), name.c_str(), FinalLink::Refuse);
      if (!child) {
        // Made something else after it was listed: it holds nothing now.
        if (child.error().find<NotAFolder>()) continue;
        return std::move(child).error();
      }
      current = std::move(*child);
      KV_TRY(WalkLevel next, read_level(current.get(), level.below / name, visit));
      levels.push_back(std::move(next));
      continue;
    }
    levels.pop_back();
    // Back up to the folder above, which still has folders to enter or must
    // be left itself.
    while (!levels.empty()) {
      const WalkLevel& above = levels.back();
      Result<FileDescriptor> up = open_one(current.get(), "..", FinalLink::Follow);
      struct stat st {};
      if (up && ::fstat(up->get(), &st) == 0 && st.st_dev == above.dev && st.st_ino == above.ino) {
        current = std::move(*up);
        break;
      }
      Result<FileDescriptor> again = open_folder_at(top.fd.get(), above.below);
      if (again) {
        current = std::move(*again);
        break;
      }
      if (!again.error().find<NotAFolder>()) return std::move(again).error();
      levels.pop_back();  // no folder there any more: nothing left to enter in it
    }
  }
  return {};
}

}  // namespace korvane
