/*
 * Appends each title as a record to byte blocks and finds it through an open-addressing hash table
 * of 32-bit places. Writers go through slot_to_fill, which grows the table before probing; readers
 * return early while there is no table. Marks lie in a vector parallel to the slots, so the two
 * must be resized and refilled together.
 */
#include "events/tool_titles.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace korvane {

namespace {

// Records are written as: the id's length, the title's length (each a
// base-128 number, 7 bits a byte, low bits first), the id, the title.
constexpr size_t kTitleBlockBytes = size_t{1} << 16;
constexpr size_t kMaxTitleBlocks = size_t{1} << 16;

// For example, 300 becomes 0xAC 0x02: its low seven bits with the high bit set, then 300 >> 7 = 2.
void put_length(std::string& out, size_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7F));
  out += static_cast<char>(n);
}

size_t read_length(std::string_view block, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(block[at++]);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

size_t length_size(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

}  // namespace

ToolTitles::Entry ToolTitles::entry_at(std::uint32_t place) const {
  const std::string& block = blocks_[place >> 16];
  size_t at = place & 0xFFFF;
  const size_t id_size = read_length(block, at);
  const size_t title_size = read_length(block, at);
  const std::string_view bytes(block);
  return {bytes.substr(at, id_size), bytes.substr(at + id_size, title_size)};
}

std::uint32_t ToolTitles::append(std::string_view id, std::string_view title) {
  const size_t record = length_size(id.size()) + length_size(title.size()) + id.size() + title.size();
  if (blocks_.empty() || blocks_.back().size() + record > kTitleBlockBytes) {
    if (blocks_.size() == kMaxTitleBlocks) throw std::length_error("too many tool titles");
    // A record larger than a block gets one to itself. Reserving up front means appends never
    // reallocate the bytes, so views from entry_at stay valid.
    blocks_.emplace_back().reserve(std::max(record, kTitleBlockBytes));
  }
  std::string& block = blocks_.back();
  // Block number high, offset low. A record takes at least two bytes, so the offset stays below
  // 0xFFFF and place + 1 cannot wrap to 0, the empty slot.
  const auto place = static_cast<std::uint32_t>(((blocks_.size() - 1) << 16) | block.size());
  put_length(block, id.size());
  put_length(block, title.size());
  block.append(id);
  block.append(title);
  return place;
}

// Needs a power-of-two table for the mask and at least one empty slot, or probing for an absent id
// would never end.
size_t ToolTitles::slot_for(std::string_view id) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || entry_at(slots_[i] - 1).id == id) return i;
  }
}

void ToolTitles::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  std::vector<std::uint8_t> old_marks = std::move(marks_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), 0);
  marks_.assign(slots_.size(), 0);
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i] == 0) continue;
    // The wider mask can send an id elsewhere, so each is hashed again from its record.
    const size_t at = slot_for(entry_at(old[i] - 1).id);
    slots_[at] = old[i];
    marks_[at] = old_marks[i];
  }
}

// With 16 slots, a call made when 12 entries exist doubles the table, since 4 * 13 exceeds 48.
size_t ToolTitles::slot_to_fill(std::string_view id) {
  // At most three quarters full, so probes stay short.
  if (4 * (count_ + 1) > 3 * slots_.size()) grow();
  return slot_for(id);
}

void ToolTitles::set(std::string_view id, std::string_view title) {
  const size_t i = slot_to_fill(id);
  if (slots_[i] != 0) {
    if (entry_at(slots_[i] - 1).title == title) return;
  } else {
    ++count_;
  }
  // The earlier record stays in its block, no longer referenced; the id's marks are kept.
  slots_[i] = append(id, title) + 1;
}

std::string_view ToolTitles::add_marks(std::string_view id, std::uint8_t marks) {
  const size_t i = slot_to_fill(id);
  if (slots_[i] == 0) {
    ++count_;
    slots_[i] = append(id, {}) + 1;
  }
  marks_[i] |= marks;
  return entry_at(slots_[i] - 1).title;
}

std::uint8_t ToolTitles::marks(std::string_view id) const {
  if (slots_.empty()) return 0;
  const size_t i = slot_for(id);
  return slots_[i] == 0 ? 0 : marks_[i];
}

std::optional<std::string_view> ToolTitles::find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t slot = slots_[slot_for(id)];
  if (slot == 0) return std::nullopt;
  return entry_at(slot - 1).title;
}

}  // namespace korvane
