// Input archive unpacking: recognising an archive by its name, choosing the
// folder it expands into, running the host's bsdtar under a file-size limit
// with the worker counting what it writes (stopped as soon as a limit is
// passed) and keeping everything but folders, regular files and links out,
// and checking what it wrote (folders kept usable, links removed, files,
// folders and links and their sizes bounded). Failures are plain errors; the
// built-in job preparation turns them into the owner-facing
// archive_unreadable failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/tar_stream.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// Searched in this order, so ".tar.gz" wins over ".tar". Lone compression
// suffixes (".gz" and the like) are not archives.
inline constexpr std::array<std::string_view, 10> ARCHIVE_SUFFIXES = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tbz2", ".txz", ".tar", ".zip", ".7z", ".rar"};

// `ulimit -f` counts in the 512-byte blocks that POSIX gives the shell's
// limit (dash counts them so).
inline constexpr std::uint64_t kUlimitBlock = 512;
inline constexpr std::string_view kDefaultUnpackFolder = "archive";

// The first of `suffixes` (ASCII texts) that the lower-cased name ends with.
std::optional<std::string_view> lowercase_suffix(std::string_view name, std::span<const std::string_view> suffixes);

// The first archive suffix that the lower-cased name ends with. Cutting that many
// bytes off the unchanged name gives the stem, which keeps its case.
std::optional<std::string_view> archive_suffix(std::string_view name);

// The folder an archive with this stem expands into: the trimmed stem (or
// "archive"), else "stem (2)", "stem (3)", ... for the first name whose
// metadata cannot be read. Creates nothing.
std::filesystem::path unique_unpack_path(const std::filesystem::path& folder, std::string_view stem);

// The unpacking is two bsdtar runs with the worker in between: the first
// reads the archive, whatever its format, and writes it as one tar stream;
// the worker follows that stream and passes it on to the second, which
// writes the files. So the worker knows every entry before it reaches the
// disk, can leave out what must not be made (a root worker's bsdtar would
// make device nodes) and can stop both as soon as a limit is passed. The scripts run by
// `sh -c`; the archive and the destination reach them only as $1, never as
// script text.
std::string convert_script();
// `file_size_limit` (bytes, whole blocks) is given to `ulimit -f`: no
// single extracted file can grow past it, whatever the archive claims.
std::string extract_script(std::uint64_t file_size_limit);

// The file-size limit of the unpacking: MAX_UNPACKED_FILE_BYTES, or the
// limit the worker already runs under (`in_force`, none when unlimited)
// when that is lower, in whole blocks. A shell may lower its limit but not
// raise it past the hard one (a service manager's LimitFSIZE sets both), so
// the limit is only ever lowered.
std::uint64_t unpack_file_size_limit(std::optional<std::uint64_t> in_force);

// Where an archive is unpacked, for what the unpacking says: the commands
// run in `workspace` and name the archive and the destination relative to
// it (so their complaints in the job's error show no absolute path), and
// the log lines carry the job. An empty workspace keeps the paths whole.
struct UnpackSite {
  std::filesystem::path workspace;
  std::string job_id;
};

// Expands `archive` into a new folder inside `folder` and checks the tree.
// Entries that are neither folders, regular files nor links are left out,
// each with a warning. The folder and whatever bsdtar wrote stay in place
// after a failure, with every folder in it usable and removable by the
// worker and no link in it, however the unpacking ended.
Task<Status> unpack_archive(std::filesystem::path archive, std::filesystem::path folder, std::string stem,
                            UnpackSite site, UnpackLimits limits = {});

// Gives the owner full access to `root` and every folder below it, whatever
// modes the archive stored. Best effort: it goes on past what it cannot fix.
void make_folders_usable(const std::filesystem::path& root);

// Deletes every link below `root` (the link, not its target). Best effort:
// it goes on past what it cannot read or delete.
void remove_links(const std::filesystem::path& root);

// Deletes every link below `root` (the link, not its target) and fails when
// what is below passes one of the limits, counted as the stream is: each
// folder and link as one more of them and one block of bytes.
Status check_unpacked_tree(const std::filesystem::path& root, UnpackLimits limits = {});

}  // namespace korvane
