// Following a tar stream as it passes through the worker: which entries it
// holds, what they will take on disk, known from each header before that
// entry's data goes on, and which of them may go on at all. Plain code over
// bytes; the unpacking feeds it the stream that one bsdtar writes for another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::uint64_t MAX_UNPACKED_FILES = 5000;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 2'147'483'648ULL;  // 2 GiB
// Folders and links take an inode and a block each however little they
// hold; without a bound of their own an archive of empty folders fills the
// disk with nothing counted.
inline constexpr std::uint64_t MAX_UNPACKED_FOLDERS_AND_LINKS = 5000;
inline constexpr std::uint64_t MAX_UNPACKED_FILE_BYTES = 1'073'741'824ULL;  // 1 GiB
// What a folder or a link counts towards the byte total: one block of the
// usual file systems.
inline constexpr std::uint64_t kUnpackEntryBlock = 4096;

// What one archive may expand to. Tests lower the limits so that they need
// not write gigabytes.
struct UnpackLimits {
  std::uint64_t max_files = MAX_UNPACKED_FILES;
  std::uint64_t max_bytes = MAX_UNPACKED_BYTES;
  std::uint64_t max_folders_and_links = MAX_UNPACKED_FOLDERS_AND_LINKS;
  std::uint64_t max_file_bytes = MAX_UNPACKED_FILE_BYTES;
};

// Which limit an archive passed. Files and bytes share one text for the
// job's owner, the others have their own.
enum class UnpackLimit { Files, Bytes, FoldersAndLinks, FileSize };

// The error text for the job's owner. The file size is 1 GiB unless the
// worker runs under a lower file-size limit.
std::string unpack_limit_text(UnpackLimit limit, const UnpackLimits& limits);

// An entry kept out of the unpacking: its path as the archive names it (at
// most kMaxShownEntryPath bytes of it) and what it is.
struct DroppedEntry {
  std::string path;
  std::string kind;  // "character device", "block device", "FIFO", ...
};

inline constexpr std::size_t kMaxShownEntryPath = 4096;

class TarStreamFilter {
 public:
  enum class State { Reading, OverLimit, Malformed };

  explicit TarStreamFilter(UnpackLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes of the stream and appends to `out` what may go on:
  // everything but the entries that are neither folders, regular files nor
  // links (devices, FIFOs and whatever else a tar header can name), which
  // are dropped together with the extended headers that describe them. Once
  // the state leaves Reading it stays there and further bytes are ignored;
  // nothing appended by the call that made it leave may be passed on.
  State feed(std::string_view bytes, std::string& out);
  State state() const { return state_; }
  // Set once the state is OverLimit.
  std::optional<UnpackLimit> passed() const { return passed_; }

  // The entries dropped since the last call.
  std::vector<DroppedEntry> take_dropped() { return std::exchange(dropped_, {}); }

  // Entries that land on disk as files (hard links and dropped entries
  // included), the distinct folders (also those only named as the parent of
  // an entry) plus the symbolic links, and the bytes all of these count.
  std::uint64_t files() const { return files_; }
  std::uint64_t folders_and_links() const { return folders_and_links_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  enum class Data { Pass, Skip, Keep };

  void on_header(std::string& out);
  void on_entry(std::string& out, char type, std::uint64_t size);
  void on_kept_data();
  void on_extended_header(std::string_view records);
  void count_folders(std::string_view path, bool last_is_folder);
  void count(std::uint64_t entry_bytes);
  void over(UnpackLimit limit);

  UnpackLimits limits_;
  State state_ = State::Reading;
  std::optional<UnpackLimit> passed_;
  std::uint64_t files_ = 0;
  std::uint64_t folders_and_links_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<DroppedEntry> dropped_;
  // Folders seen so far, as (parent's number, name) -> number, the root
  // being 0: one short name per folder, however deep it lies.
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> folders_;

  std::string block_;       // the header being gathered (up to 512 bytes)
  std::uint64_t left_ = 0;  // data and padding of the current record still to come
  Data data_ = Data::Pass;
  // Extended and long-name headers wait here, as they came, until the entry
  // they describe shows whether it goes on.
  std::string pending_;
  char kept_type_ = 0;           // the kind of header whose data is being kept
  std::uint64_t kept_size_ = 0;  // and that data's size without padding
  std::string kept_;
  std::optional<std::uint64_t> next_size_;  // from an extended header
  std::optional<std::string> next_path_;    // from an extended or long-name header
  bool ended_ = false;                      // the zero block that ends the archive was seen
};

}  // namespace korvane
