// Input archive unpacking: recognising an archive by its name, choosing the
// folder it expands into, running the host's bsdtar under a file-size limit
// and checking what it wrote (links removed, file count and total size
// bounded). Failures are plain errors; the built-in job preparation turns
// them into the owner-facing archive_unreadable failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

// Searched in this order, so ".tar.gz" wins over ".tar". Lone compression
// suffixes (".gz" and the like) are not archives.
inline constexpr std::array<std::string_view, 10> ARCHIVE_SUFFIXES = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tbz2", ".txz", ".tar", ".zip", ".7z", ".rar"};

inline constexpr std::uint64_t MAX_UNPACKED_FILES = 5000;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 2'147'483'648ULL;  // 2 GiB
// `ulimit -f` of the unpack command, in the shell's block units: no single
// extracted file can grow past it, whatever the archive claims.
inline constexpr std::uint64_t kUnpackFileSizeLimit = 1'048'576;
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

// The exact shell script run by `sh -c`; the archive and destination reach
// it only as $1 and $2, never as script text.
std::string unpack_script();

// Expands `archive` into a new folder inside `folder` and checks the tree.
// The folder and whatever bsdtar wrote stay in place after a failure.
Task<Status> unpack_archive(std::filesystem::path archive, std::filesystem::path folder, std::string stem);

// Deletes every link below `root` (the link, not its target) and fails when
// the regular files add up to more than MAX_UNPACKED_FILES files or
// MAX_UNPACKED_BYTES bytes.
Status check_unpacked_tree(const std::filesystem::path& root);

}  // namespace korvane
