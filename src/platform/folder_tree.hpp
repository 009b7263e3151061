// Reading a folder tree that an agent controls, by descriptor. A folder is
// opened once and everything below it is reached from that descriptor, one
// name at a time and never through a link: a folder swapped for a link after
// the worker looked at it is not entered, and a path that would climb out
// through a link is never formed. Synchronous; callers put these on the
// blocking pool or run them where blocking is allowed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/regular_file.hpp"
#include "util/result.hpp"

namespace korvane {

// Typed cause of a refusal: the entry is there but is no folder of its own
// (a link, even one to a folder, a regular file, a FIFO, ...). `kind` names
// it as NotRegularFile does.
struct NotAFolder {
  std::string kind;
};

// A folder open for reading, and the path it was opened by: what the worker
// reports of its entries is named from that path.
struct OpenedFolder {
  std::filesystem::path path;
  FileDescriptor fd;
};

// Opens the folder at `path`. With FinalLink::Refuse a link as the last
// component is not followed (the components before it are); then a link,
// or any entry that is no folder, fails with the system's text for a
// non-folder carrying NotAFolder. Other failures (none there, no access)
// are the system's text alone.
Result<OpenedFolder> open_folder(const std::filesystem::path& path, FinalLink final_link);

// Opens the folder `below` (relative, names only: no "..", no root) inside
// the open folder `dir`, one component at a time, none through a link; the
// empty path opens `dir` itself anew. Failures as in open_folder.
Result<FileDescriptor> open_folder_at(int dir, const std::filesystem::path& below);

// Hands each entry of the open folder `dir` (but "." and "..") to `visit`,
// with its own type (a link is a link), in the platform's order, until
// `visit` returns false. Nothing is held but the entry at hand, so a folder
// of any size costs no more than its reading. Fails with the system's error
// when the folder cannot be read.
Status list_folder(int dir, const std::function<bool(const std::string& name, std::filesystem::file_type type)>& visit);

// open_regular_for_reading for the file `below` inside the open folder `dir`:
// the folders on the way as in open_folder_at, the file itself as there.
Result<OpenedFile> open_regular_below(int dir, const std::filesystem::path& below, FinalLink final_link);

// One entry met by walk_folder: its path below the walked folder and its
// own type (a link is a link, whatever it points to).
struct FolderEntry {
  std::filesystem::path below;
  std::filesystem::file_type type;
};

// Hands every entry below `top`, at any depth, to `visit`, a folder before
// what it holds; a folder is entered only when `visit` returns true for it
// (what `visit` returns for other entries does not count). Entries come in
// the platform's order. A few descriptors are held whatever the depth, and
// each folder is opened a fixed number of times (the walk goes down by name
// and back up through its parent); a folder that is no longer a folder when
// its turn comes is passed over. Fails with the system's error of the first
// folder that cannot be opened or read.
Status walk_folder(const OpenedFolder& top, const std::function<bool(const FolderEntry&)>& visit);

}  // namespace korvane
