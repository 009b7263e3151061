#include "archive/tar_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace korvane {

namespace {

constexpr std::size_t kBlock = 512;
// Extended headers hold a few names and numbers; one far larger than this is
// not something the converting bsdtar writes.
constexpr std::uint64_t kMaxExtendedHeader = 1 << 20;
// Several such headers may stand before one entry, but not many.
constexpr std::uint64_t kMaxPendingHeaders = 2 * kMaxExtendedHeader;
// No file system here stores a longer name, so no folder of a longer name
// (nor anything below it) comes out of an archive.
constexpr std::size_t kMaxNameLength = 255;

constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kNameLength = 100;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kPrefixOffset = 345;
constexpr std::size_t kPrefixLength = 155;
constexpr std::string_view kUstarMagic{"ustar\0", 6};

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

// A text field up to its first NUL.
std::string_view text_field(std::string_view field) { return field.substr(0, field.find('\0')); }

// The name in the header block itself, with the ustar prefix when there is one.
std::string header_path(std::string_view block) {
  std::string name(text_field(block.substr(kNameOffset, kNameLength)));
  if (block.substr(kMagicOffset, kUstarMagic.size()) != kUstarMagic) return name;
  const std::string_view prefix = text_field(block.substr(kPrefixOffset, kPrefixLength));
  return prefix.empty() ? name : std::string(prefix) + "/" + name;
}

// As bsdtar would place it below the destination: without a leading "/"
// or "./".
std::string shown_path(std::string_view path) {
  for (;;) {
    if (path.starts_with("/")) path.remove_prefix(1);
    else if (path.starts_with("./")) path.remove_prefix(2);
    else break;
  }
  return std::string(path.substr(0, kMaxShownEntryPath));
}

std::string kind_of(char type) {
  switch (type) {
    case '3': return "character device";
    case '4': return "block device";
    case '6': return "FIFO";
    default: break;
  }
  const auto byte = static_cast<unsigned char>(type);
  char shown[8];
  if (byte > 0x20 && byte < 0x7f) std::snprintf(shown, sizeof shown, "'%c'", type);
  else std::snprintf(shown, sizeof shown, "0x%02x", byte);
  return std::string("special file (tar type ") + shown + ")";
}

// Sizes as an operator sets them ("100M" to a service manager is 100 MiB).
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kGiB = 1 << 30;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string unpack_limit_text(UnpackLimit limit, const UnpackLimits& limits) {
  switch (limit) {
    case UnpackLimit::FoldersAndLinks:
      return "the archive expands to more than " + std::to_string(limits.max_folders_and_links) + " folders and links";
    case UnpackLimit::FileSize:
      return "the archive holds a file of more than " + size_text(limits.max_file_bytes);
    case UnpackLimit::Files:
    case UnpackLimit::Bytes:
      break;
  }
  return "the archive expands to more than " + std::to_string(limits.max_files) + " files or 2 GiB";
}

TarStreamFilter::State TarStreamFilter::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty() && state_ == State::Reading) {
    if (ended_) {  // what follows the end (the rest of the last record) is no entry
      out.append(bytes);
      break;
    }
    if (left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      const std::string_view part = bytes.substr(0, n);
      if (data_ == Data::Pass) {
        out.append(part);
      } else if (data_ == Data::Keep) {
        pending_.append(part);
        if (kept_.size() < kept_size_)
          kept_.append(part.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(n, kept_size_ - kept_.size()))));
      }
      left_ -= n;
      bytes.remove_prefix(n);
      if (left_ == 0 && data_ == Data::Keep) on_kept_data();
      continue;
    }
    const std::size_t n = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (block_.size() == kBlock) {
      on_header(out);
      block_.clear();
    }
  }
  return state_;
}

void TarStreamFilter::on_header(std::string& out) {
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
    ended_ = true;
    pending_.clear();  // headers that describe no entry
    out.append(block_);
    return;
  }
  if (!checksum_matches(block_)) {
    state_ = State::Malformed;
    return;
  }
  const std::uint64_t size = numeric_field(std::string_view(block_).substr(kSizeOffset, kSizeLength));
  if (size == kNoNumber) {
    state_ = State::Malformed;
    return;
  }
  const char type = block_[kTypeOffset];
  switch (type) {
    case 'x':  // extended header
    case 'L':  // long name
    case 'K':  // long link target
      if (size > kMaxExtendedHeader || pending_.size() + kBlock + padded(size) > kMaxPendingHeaders) {
        state_ = State::Malformed;
        return;
      }
      pending_.append(block_);
      data_ = Data::Keep;
      kept_type_ = type;
      kept_size_ = size;
      kept_.clear();
      left_ = padded(size);
      if (left_ == 0) on_kept_data();
      return;
    case 'g':  // global header: holds for every entry after it and describes none
      out.append(block_);
      data_ = Data::Pass;
      left_ = padded(size);
      return;
    default:
      on_entry(out, type, size);
  }
}

void TarStreamFilter::on_entry(std::string& out, char type, std::uint64_t size) {
  if (next_size_) size = *next_size_;
  const std::string path = next_path_ ? *next_path_ : header_path(block_);
  next_size_.reset();
  next_path_.reset();

  bool keep = true;
  switch (type) {
    case '0':
    case '\0':
    case '7':  // contiguous file: a regular file to every reader
      if (size > limits_.max_file_bytes) return over(UnpackLimit::FileSize);
      count_folders(path, false);
      ++files_;
      count(size);
      break;
    case '1':  // hard link: one more name of a file
      count_folders(path, false);
      ++files_;
      count(size);
      break;
    case '2':
      count_folders(path, false);
      ++folders_and_links_;
      count(kUnpackEntryBlock);
      break;
    case '5':
      count_folders(path, true);
      break;
    default:
      // Counted like a file, so that the log of them stays bounded too.
      keep = false;
      ++files_;
      dropped_.push_back({shown_path(path), kind_of(type)});
  }
  if (files_ > limits_.max_files) return over(UnpackLimit::Files);
  if (folders_and_links_ > limits_.max_folders_and_links) return over(UnpackLimit::FoldersAndLinks);
  if (bytes_ > limits_.max_bytes) return over(UnpackLimit::Bytes);

  if (keep) {
    out.append(pending_);
    out.append(block_);
  }
  pending_.clear();
  data_ = keep ? Data::Pass : Data::Skip;
  left_ = padded(size);
}

void TarStreamFilter::on_kept_data() {
  if (kept_type_ == 'x') on_extended_header(kept_);
  if (kept_type_ == 'L') next_path_ = std::string(text_field(kept_));
  kept_.clear();
}

// Records of the form "<length> <key>=<value>\n"; the size and the path
// matter here.
void TarStreamFilter::on_extended_header(std::string_view rest) {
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
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "size") {
      const std::uint64_t size = decimal(value);
      if (size == kNoNumber) {
        state_ = State::Malformed;
        return;
      }
      next_size_ = size;
    } else if (key == "path") {
      next_path_ = std::string(value);
    }
  }
}

// bsdtar makes every folder on an entry's path, named or not; each distinct
// one counts once.
void TarStreamFilter::count_folders(std::string_view path, bool last_is_folder) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.push_back(name);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  if (!last_is_folder && !names.empty()) names.pop_back();

  std::uint64_t parent = 0;
  for (std::string_view name : names) {
    if (name.size() > kMaxNameLength) return;
    auto [at, added] = folders_.try_emplace({parent, std::string(name)}, folders_.size() + 1);
    if (added) {
      ++folders_and_links_;
      count(kUnpackEntryBlock);
      // Nothing more is needed to stop, and the map stays as small as the limit.
      if (folders_and_links_ > limits_.max_folders_and_links) return;
    }
    parent = at->second;
  }
}

void TarStreamFilter::count(std::uint64_t entry_bytes) {
  // Capped so that the sum cannot wrap; anything past the limit stops it.
  bytes_ += std::min(entry_bytes, limits_.max_bytes + 1);
}

void TarStreamFilter::over(UnpackLimit limit) {
  state_ = State::OverLimit;
  passed_ = limit;
}

}  // namespace korvane
