// A file written piece by piece under a temporary name in the folder where
// it belongs, and given its own name only once it is whole: a transfer that
// breaks off leaves no partial file behind. Synchronous; callers put the
// opening and the final steps on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/regular_file.hpp"
#include "util/result.hpp"

namespace korvane {

class PartFile {
 public:
  // A new, empty file in `dir`, named by temp_name, so it never meets a
  // name the worker gives a job's file.
  static Result<std::unique_ptr<PartFile>> create(const std::filesystem::path& dir);
  // Removes the file unless it was put in place.
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status append(std::string_view piece);
  // Closes the file and renames it to `path`, which it replaces whatever
  // entry is there (a link is replaced, never written through).
  Status put_in_place(const std::filesystem::path& path);
  // Closes and removes the file; nothing is left of it.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  PartFile(std::filesystem::path temp, FileDescriptor fd) : temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path temp_;
  FileDescriptor fd_;
  bool done_ = false;
};

}  // namespace korvane
