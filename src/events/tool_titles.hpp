// Tool call id -> title, and a few marks of the caller's (what became of
// the call), kept for the whole job, so it is compact: the texts sit back to
// back in blocks that never move, and the index holds one 32-bit place and
// one byte of marks per entry. A title is replaced, never removed; marks are
// only added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class ToolTitles {
 public:
  void set(std::string_view id, std::string_view title);
  std::optional<std::string_view> find(std::string_view id) const;
  // Adds marks (bits) to the id's and gives its title; an id without a
  // title gets the empty one.
  std::string_view add_marks(std::string_view id, std::uint8_t marks);
  // The id's marks; 0 for an id never marked.
  std::uint8_t marks(std::string_view id) const;
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::string_view id;
    std::string_view title;
  };
  Entry entry_at(std::uint32_t place) const;
  std::uint32_t append(std::string_view id, std::string_view title);
  // The slot holding `id`, or the empty slot where it would go.
  std::size_t slot_for(std::string_view id) const;
  // slot_for, after making room for one more entry.
  std::size_t slot_to_fill(std::string_view id);
  void grow();

  std::vector<std::string> blocks_;
  std::vector<std::uint32_t> slots_;  // place + 1; 0 is an empty slot
  std::vector<std::uint8_t> marks_;   // each slot's marks
  std::size_t count_ = 0;
};

}  // namespace korvane
