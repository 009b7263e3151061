// Following a tar stream as it passes through the worker: which entries it
// holds and how many bytes of file content it will write, known from each
// header before that entry's data goes on. Plain code over bytes; the
// unpacking feeds it the stream that one bsdtar writes for another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::uint64_t MAX_UNPACKED_FILES = 5000;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 2'147'483'648ULL;  // 2 GiB

// What one archive may expand to. Tests lower the limits so that they need
// not write gigabytes.
struct UnpackLimits {
  std::uint64_t max_files = MAX_UNPACKED_FILES;
  std::uint64_t max_bytes = MAX_UNPACKED_BYTES;
};

class TarStreamCounter {
 public:
  enum class State { Reading, OverLimit, Malformed };

  explicit TarStreamCounter(UnpackLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes of the stream. Once the state leaves Reading it
  // stays there and further bytes are ignored; the bytes that made it leave
  // must not be passed on.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // Entries that land on disk as something other than a folder or a link,
  // and the content bytes announced for them so far.
  std::uint64_t files() const { return files_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void on_header();
  void on_extended_header();

  UnpackLimits limits_;
  State state_ = State::Reading;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;

  std::string block_;           // the header being gathered (up to 512 bytes)
  std::uint64_t skip_ = 0;      // data and padding of the current entry still to pass
  bool collect_ = false;        // the skipped data is an extended header, kept in `extended_`
  std::uint64_t extended_size_ = 0;
  std::string extended_;
  bool size_override_ = false;  // the next entry's size comes from its extended header
  std::uint64_t override_size_ = 0;
  bool ended_ = false;          // the zero block that ends the archive was seen
};

}  // namespace korvane
