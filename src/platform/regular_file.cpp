#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "util/blocking_fs.hpp"
#include "util/os_error.hpp"

namespace korvane {

namespace {

constexpr int kTempNameAttempts = 16;
// What a file the worker creates gets, less the umask.
constexpr mode_t kNewFileMode = 0644;
// What a replaced file hands on to the file that takes its place.
constexpr mode_t kPermissionBits = 0777;

Error not_regular(mode_t mode) {
  std::string text = S_ISDIR(mode) ? std::system_category().message(EISDIR) : kNotRegularFileText;
  return Error::typed(std::move(text), NotRegularFile{std::string(file_kind_name(file_type_of(mode)))});
}

// An open() that failed because of what the entry is, not because of where
// it is: a final link under O_NOFOLLOW, or a FIFO or socket that cannot be
// opened without a peer. Said as a refusal, like the descriptor check.
// `name` is taken in the folder `dir` (AT_FDCWD: as a path).
Error open_failure_at(int dir, const char* name, int code) {
  struct stat st {};
  if ((code == ELOOP || code == ENXIO || code == EOPNOTSUPP) &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return not_regular(st.st_mode);
  return errno_error(code);
}

Result<std::uint64_t> regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  return static_cast<std::uint64_t>(st.st_size);
}

// The permission bits of the file `name` in `dir`, opened as a write to it
// would be: without blocking, not through a final link, judged by the
// descriptor, and refused where the file may not be written. None when
// there is no entry of that name. Nothing is changed.
Result<std::optional<mode_t>> writable_file_mode(int dir, const char* name) {
  FileDescriptor fd(::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    if (code == ENOENT) return std::optional<mode_t>();
    return open_failure_at(dir, name, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  return std::optional<mode_t>(st.st_mode & kPermissionBits);
}

// Fills a new file and closes it. What the system reports late counts too:
// bytes that write() took but that cannot be stored (a network file system
// that stores them at write-back, a quota, a disk error) fail fsync or
// close, and only a file that passed both may take the old one's place.
// The sync also keeps a crash soon after from leaving the name on an empty
// file.
Status fill_new_file(FileDescriptor fd, std::optional<mode_t> mode, std::string_view content) {
  Status done;
  if (mode && ::fchmod(fd.get(), *mode) != 0) done = errno_error(errno);
  if (done.ok()) done = write_all(fd, content);
  if (done.ok() && ::fsync(fd.get()) != 0) done = errno_error(errno);
  const int closed = ::close(fd.release());
  if (done.ok() && closed != 0) done = errno_error(errno);
  return done;
}

}  // namespace

std::string temp_name() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  // A leading dot keeps it apart from every name the worker gives a file.
  std::string name = ".korvane-";
  std::uint64_t bits = rng();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xf];
  return name + ".part";
}

Result<TempFile> create_temp_file(int dir, const std::filesystem::path& folder, unsigned int mode) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path path = folder / temp_name();
    FileDescriptor fd(::openat(dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return errno_error(errno);
  }
  return errno_error(EEXIST);
}

std::filesystem::file_type file_type_of(unsigned int mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISSOCK(mode)) return file_type::socket;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISBLK(mode)) return file_type::block;
  return file_type::unknown;
}

std::string_view file_kind_name(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::regular: return "regular file";
    case file_type::directory: return "directory";
    case file_type::symlink: return "link";
    case file_type::fifo: return "FIFO";
    case file_type::socket: return "socket";
    case file_type::character: return "character device";
    case file_type::block: return "block device";
    default: return "special file";
  }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile> open_regular_for_reading(const std::filesystem::path& path, FinalLink final_link) {
  return open_regular_for_reading_at(AT_FDCWD, path.c_str(), final_link);
}

Result<OpenedFile> open_regular_for_reading_at(int dir, const char* name, FinalLink final_link) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  // It does not change how a regular file reads.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (final_link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  FileDescriptor fd(::openat(dir, name, flags));
  if (fd.get() < 0) return open_failure_at(dir, name, errno);
  KV_TRY(std::uint64_t size, regular_size(fd.get()));
  return OpenedFile{std::move(fd), size};
}

Result<std::string> read_rest(OpenedFile& file) {
  std::string out;
  out.reserve(static_cast<size_t>(file.size));
  char buf[65536];
  KV_CHECK(read_pieces(file, buf, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

Status read_pieces(OpenedFile& file, std::span<char> buffer, const std::function<bool(std::string_view)>& take) {
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0 || !take(std::string_view(buffer.data(), static_cast<size_t>(n)))) return {};
  }
}

Status write_all(const FileDescriptor& fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status replace_regular_file(const std::filesystem::path& path, std::string_view content) {
  const std::string name = path.filename().native();
  if (name.empty()) return errno_error(EISDIR);
  // One descriptor names the folder for every step: the file is judged, the
  // new one made, renamed and, on failure, removed in that same folder.
  // O_PATH: a folder that may be written but not listed still takes files.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  FileDescriptor dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno_error(errno);
  KV_TRY(std::optional<mode_t> mode, writable_file_mode(dir.get(), name.c_str()));
  KV_TRY(TempFile temp, create_temp_file(dir.get(), std::filesystem::path(), kNewFileMode));
  Status done = fill_new_file(std::move(temp.fd), mode, content);
  // The name itself is replaced: a link put there meanwhile is not followed,
  // and the other names of a hard-linked file keep the earlier content.
  if (done.ok() && ::renameat(dir.get(), temp.path.c_str(), dir.get(), name.c_str()) != 0) done = errno_error(errno);
  if (!done.ok()) ::unlinkat(dir.get(), temp.path.c_str(), 0);
  return done;
}

Status replace_file(const std::filesystem::path& path, std::string_view content) {
  KV_TRY(TempFile made, create_temp_file(AT_FDCWD, path.parent_path(), kNewFileMode));
  const std::filesystem::path& temp = made.path;
  Status written = write_all(made.fd, content);
  int closed = ::close(made.fd.release());
  if (written.ok() && closed != 0) written = errno_error(errno);
  // rename() replaces the entry itself: a link of that name is not followed.
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = errno_error(errno);
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

}  // namespace korvane
