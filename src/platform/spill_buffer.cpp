/*
 * Holds appended bytes as a file part followed by an in-memory tail; file_size_ is both the length
 * of the file part and the offset where the tail starts. append grows the tail until it would
 * reach the bound, then spill writes the tail and the new bytes to the file and empties the tail.
 * read_at answers from one side of that boundary per call.
 */
#include "platform/spill_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"

namespace korvane {

std::filesystem::path temp_directory(const std::optional<std::string>& tmpdir) {
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  return kDefaultTempDir;
}

Result<int> open_unlinked_temp_file(const std::filesystem::path& dir, bool named_only) {
#ifdef O_TMPFILE
  if (!named_only) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
#endif
  // Also reached when the O_TMPFILE open fails. mkostemp writes the chosen name over the X's, so
  // the string must be writable, and unlink then gets the real name.
  std::string name = (dir / "korvane-spill-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("cannot create a temporary file in " + dir.string());
  ::unlink(name.c_str());
  return fd;
}

SpillBuffer::SpillBuffer(std::size_t memory_bound, std::filesystem::path dir)
    : bound_(memory_bound), dir_(std::move(dir)) {}

SpillBuffer::~SpillBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpillBuffer::append(std::string_view bytes) {
  // With a bound of 10 and 6 bytes held, 3 more stay in memory, but 4 more send all 10 to the
  // file.
  if (spill_failed_ || tail_.size() + bytes.size() < bound_) {
    // Room for the whole memory part at once: growing it by doubling would
    // hold up to three times the bound while it moves.
    if (tail_.capacity() < bound_ && !spill_failed_) tail_.reserve(bound_);
    tail_.append(bytes);
    return {};
  }
  Status moved = spill(bytes);
  if (!moved.ok()) {
    spill_failed_ = true;
    // A failed spill leaves tail_ and file_size_ as they were, so appending here keeps every byte
    // in order.
    tail_.append(bytes);
  }
  return moved;
}

Status SpillBuffer::write_at_end(std::string_view bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno).context("cannot write a temporary file");
    if (n == 0) return Error("cannot write a temporary file: no progress");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The memory part and `more` go to the file. The file only ever grows by
// whole writes that succeeded: bytes of a failed write past file_size_ are
// never read and are overwritten later.
Status SpillBuffer::spill(std::string_view more) {
  if (fd_ < 0) {
    auto opened = open_unlinked_temp_file(dir_);
    if (!opened.ok()) return std::move(opened).error();
    fd_ = opened.value();
  }
  KV_CHECK(write_at_end(tail_, file_size_));
  KV_CHECK(write_at_end(more, file_size_ + tail_.size()));
  file_size_ += tail_.size() + more.size();
  tail_.clear();
  return {};
}

Result<std::size_t> SpillBuffer::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  if (offset >= size() || n == 0) return std::size_t{0};
  if (offset >= file_size_) {
    std::size_t from = static_cast<std::size_t>(offset - file_size_);
    std::size_t count = std::min(n, tail_.size() - from);
    std::memcpy(out, tail_.data() + from, count);
    return count;
  }
  // Stops at the end of the file part: with 100 bytes in the file and 20 in memory, 50 asked for
  // at offset 90 yield at most 10, and the caller must ask again for the rest.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_size_ - offset));
  for (;;) {
    ssize_t got = ::pread(fd_, out, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno).context("cannot read a temporary file");
    if (got == 0) return Error("cannot read a temporary file: it ended early");
    return static_cast<std::size_t>(got);
  }
}

}  // namespace korvane
