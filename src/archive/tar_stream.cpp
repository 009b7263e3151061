#include "archive/tar_stream.hpp"

#include <algorithm>
#include <limits>

namespace korvane {

namespace {

constexpr std::size_t kBlock = 512;
// Extended headers hold a few names and numbers; one far larger than this is
// not something the converting bsdtar writes.
constexpr std::uint64_t kMaxExtendedHeader = 1 << 20;

constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;

constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();

// An octal field (leading blanks allowed, ended by a blank or NUL), or the
// base-256 form that marks its first byte with the high bit. kNoNumber when
// it is neither; values too large to hold saturate.
std::uint64_t numeric_field(std::string_view field) {
  const auto first = static_cast<unsigned char>(field.front());
  if (first & 0x80) {
    std::uint64_t value = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value > (kNoNumber >> 8)) return kNoNumber - 1;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  if (i < field.size() && field[i] != ' ' && field[i] != '\0') return kNoNumber;
  return any ? value : 0;
}

std::uint64_t decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return kNoNumber;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kNoNumber;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool checksum_matches(std::string_view block) {
  const std::uint64_t stored = numeric_field(block.substr(kChecksumOffset, kChecksumLength));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return stored == sum;
}

std::uint64_t padded(std::uint64_t size) {
  const std::uint64_t rest = size % kBlock;
  return rest == 0 ? size : size + (kBlock - rest);
}

}  // namespace

TarStreamCounter::State TarStreamCounter::feed(std::string_view bytes) {
  while (!bytes.empty() && state_ == State::Reading && !ended_) {
    if (skip_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
      if (collect_ && extended_.size() < extended_size_) {
        const std::size_t wanted = static_cast<std::size_t>(extended_size_ - extended_.size());
        extended_.append(bytes.substr(0, std::min(n, wanted)));
      }
      skip_ -= n;
      bytes.remove_prefix(n);
      if (skip_ == 0 && collect_) on_extended_header();
      continue;
    }
    const std::size_t n = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (block_.size() == kBlock) {
      on_header();
      block_.clear();
    }
  }
  return state_;
}

void TarStreamCounter::on_header() {
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
    ended_ = true;
    return;
  }
  if (!checksum_matches(block_)) {
    state_ = State::Malformed;
    return;
  }
  std::uint64_t size = numeric_field(std::string_view(block_).substr(kSizeOffset, kSizeLength));
  if (size == kNoNumber) {
    state_ = State::Malformed;
    return;
  }
  const char type = block_[kTypeOffset];
  if (type == 'x') {
    if (size > kMaxExtendedHeader) {
      state_ = State::Malformed;
      return;
    }
    extended_.clear();
    extended_size_ = size;
    collect_ = size > 0;
    skip_ = padded(size);
    if (!collect_) on_extended_header();
    return;
  }
  if (type == 'g' || type == 'L' || type == 'K') {  // global and long-name headers describe no entry
    skip_ = padded(size);
    return;
  }
  if (size_override_) size = override_size_;
  size_override_ = false;
  skip_ = padded(size);
  if (type != '5' && type != '2') {
    ++files_;
    // Capped so that the sum cannot wrap; anything past the limit stops it.
    bytes_ += std::min(size, limits_.max_bytes + 1);
  }
  if (files_ > limits_.max_files || bytes_ > limits_.max_bytes) state_ = State::OverLimit;
}

// Records of the form "<length> <key>=<value>\n"; only the size matters here.
void TarStreamCounter::on_extended_header() {
  collect_ = false;
  std::string_view rest = extended_;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::uint64_t length = blank == std::string_view::npos ? kNoNumber : decimal(rest.substr(0, blank));
    if (length == kNoNumber || length <= blank + 1 || length > rest.size() || rest[length - 1] != '\n') {
      state_ = State::Malformed;
      return;
    }
    std::string_view record = rest.substr(blank + 1, length - blank - 2);
    rest.remove_prefix(length);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) {
      state_ = State::Malformed;
      return;
    }
    if (record.substr(0, eq) == "size") {
      override_size_ = decimal(record.substr(eq + 1));
      if (override_size_ == kNoNumber) {
        state_ = State::Malformed;
        return;
      }
      size_override_ = true;
    }
  }
  extended_.clear();
}

}  // namespace korvane
