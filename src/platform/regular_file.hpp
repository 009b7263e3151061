// Opening files in a workspace that an agent controls. The agent may leave
// anything there: a FIFO that no one ever writes to, a socket, a device, or a
// link swapped in after the worker looked. So a file the worker reads or
// writes for a job is opened without blocking, without following a final
// link where none may be followed, and judged by the opened descriptor,
// never by an earlier look at its path. Synchronous; callers put these on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kNotRegularFileText = "not a regular file";

// Typed cause of a refusal: the entry is there but is no regular file.
// `kind` names what it is instead ("FIFO", "socket", "link", ...).
struct NotRegularFile {
  std::string kind;
};

// What an entry of this type is, in the words of NotRegularFile::kind.
std::string_view file_kind_name(std::filesystem::file_type type);

// The type of an entry by its mode (st_mode).
std::filesystem::file_type file_type_of(unsigned int mode);

enum class FinalLink { Follow, Refuse };

// An open descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;  // as the descriptor reported it when opened
};

// Opens a regular file for reading. A directory fails with the system's
// text for it; any other kind of entry (and, with FinalLink::Refuse, a link
// as the last component) fails with kNotRegularFileText carrying
// NotRegularFile. Other failures are the system's text alone.
Result<OpenedFile> open_regular_for_reading(const std::filesystem::path& path, FinalLink final_link);
// The same for the entry `name` in the open folder `dir` (AT_FDCWD: `name`
// as a path).
Result<OpenedFile> open_regular_for_reading_at(int dir, const char* name, FinalLink final_link);

// Everything left to read from an opened file.
Result<std::string> read_rest(OpenedFile& file);

// Reads what is left of an opened file into `buffer`, one piece at a time,
// and hands each piece to `take` (a view into the buffer, valid during the
// call) until the file ends or `take` returns false. Holds nothing beyond
// the buffer, so a reader that keeps only some of the bytes can read a file
// of any size.
Status read_pieces(OpenedFile& file, std::span<char> buffer, const std::function<bool(std::string_view)>& take);

Status write_all(const FileDescriptor& fd, std::string_view content);

// A fresh name for a temporary file beside the one it is to become:
// unguessable, and starting with a dot, which no name the worker gives a
// job's file does.
std::string temp_name();

// A new file named by temp_name in `folder`, created exclusively (a clash
// of names takes another) and not through a link, with `mode` less the
// umask. `dir` is the open folder the name is taken in, or AT_FDCWD when
// `folder` is a path of its own; `path` is `folder` joined with the name.
struct TempFile {
  FileDescriptor fd;
  std::filesystem::path path;
};
Result<TempFile> create_temp_file(int dir, const std::filesystem::path& folder, unsigned int mode);

// Gives the regular file at `path` the content `content` whole, or leaves it
// as it was: an agent's write that runs out of space must not leave a cut
// file where the earlier one stood. The content goes to a new file beside it
// (a name no one can guess, created exclusively), which takes the file's
// name only once every byte is written and synced. The entry there is judged
// as a write to it would be: through a final link, a special file or a file
// that may not be written, the write is refused (as in
// open_regular_for_reading) and nothing is created. The new file keeps the
// permission bits of the one it replaces; where none was, it gets a new
// file's (0644 less the umask). On failure the new file is removed again.
Status replace_regular_file(const std::filesystem::path& path, std::string_view content);

// Puts `content` at `path` as a new file that takes the place of whatever
// entry has that name (a link is replaced, not written through). The new
// file is written beside it first, so a failed write leaves the old entry.
Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace korvane
