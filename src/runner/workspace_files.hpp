// Rules for files inside a job workspace: safe and unique file names,
// listings. Plain functions with
// no state of their own; nothing here logs, failures go back to the caller.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_tree.hpp"
#include "util/result.hpp"

namespace korvane {

// One file found by list_files: where it is, and its path below the listed
// directory with "/" between components (invalid UTF-8 replaced by U+FFFD).
struct ListingEntry {
  std::filesystem::path path;
  std::string relative;
  std::filesystem::path below;  // the path below the listed directory, as the system names it
};

// An entry that list_files passed over because it is neither a regular file
// nor a directory nor a link: a FIFO, a socket or a device. Named so that the
// caller can say what it left out.
struct SkippedEntry {
  std::string relative;
  std::string kind;  // as NotRegularFile names it
};

struct Listing {
  std::vector<ListingEntry> files;
  std::vector<SkippedEntry> skipped;
};

// Every regular file below `dir` at any depth, sorted by relative path in
// byte order; other special files go to `skipped`, in the same order. Links
// are neither listed nor followed (the directory itself may be one);
// directories are entered but not listed. Fails with the system's error for
// the first directory or entry that cannot be read, never with a partial list.
Result<Listing> list_files(const std::filesystem::path& dir);
// The same below a directory already open: every folder below it is reached
// from its descriptor, none through a link (see walk_folder).
Result<Listing> list_files(const OpenedFolder& dir);

// A single, non-empty local file name for a name the backend gave: its last
// path component, control characters and ':' replaced by '_', white space
// trimmed, leading dots removed, "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// `name` itself when `used` does not hold it yet, else the first free
// "stem (n).ext" for n = 2, 3, ...; the returned name is added to `used`.
std::string unique_name(std::string_view name, std::set<std::string>& used);

// A non-empty name of ASCII letters, digits, '-', '_' and '.' for the last
// component of a storage object path.
std::string storage_file_name(std::string_view name);

}  // namespace korvane
