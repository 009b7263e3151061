// An append-only store of bytes that keeps a bounded part in memory and
// moves the rest to an unlinked temporary file, so a long text (a large batch
// of job events) costs little memory and leaves nothing on disk however the
// process ends, SIGKILL included: the file has no name while it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "util/result.hpp"

namespace korvane {

// How much of a spill buffer stays in memory before it moves to the file.
inline constexpr std::size_t kSpillMemoryBound = 64 * 1024;

// The temporary folder when TMPDIR does not name one.
inline constexpr const char* kDefaultTempDir = "/tmp";

// The TMPDIR value `tmpdir` when set and not empty, else kDefaultTempDir.
std::filesystem::path temp_directory(const std::optional<std::string>& tmpdir);

// A file in `dir` that no name refers to, opened for reading and writing,
// close-on-exec: O_TMPFILE where the file system has it, else a new name
// from mkostemp removed at once. `named_only` skips O_TMPFILE.
Result<int> open_unlinked_temp_file(const std::filesystem::path& dir, bool named_only = false);

class SpillBuffer final : public HttpBodySource {
 public:
  explicit SpillBuffer(std::size_t memory_bound = kSpillMemoryBound, std::filesystem::path dir = kDefaultTempDir);
  ~SpillBuffer() override;
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  // Keeps the bytes. Once the memory part reaches the bound it is moved to
  // the file; when that fails the bytes stay in memory, the failure is
  // returned this once, and no later move is tried.
  Status append(std::string_view bytes);

  std::uint64_t size() const override { return file_size_ + tail_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) const override;

  // Bytes held in the file, and in memory.
  std::uint64_t spilled_bytes() const { return file_size_; }
  std::size_t memory_bytes() const { return tail_.size(); }

 private:
  Status spill(std::string_view more);
  Status write_at_end(std::string_view bytes, std::uint64_t at);

  std::size_t bound_;
  std::filesystem::path dir_;
  std::string tail_;  // the bytes after the file's
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  bool spill_failed_ = false;
};

}  // namespace korvane
