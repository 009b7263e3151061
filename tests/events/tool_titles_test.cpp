#include "events/tool_titles.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "translator_cases.hpp"

using namespace korvane;
using namespace korvane::translator_cases;

// The titles are kept in a table of their own making; it must answer like a
// plain map through growth, replacement, empty and very long texts, and copies.
TEST(ToolTitleTable, AnswersLikeAPlainMap) {
  ToolTitles table;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::uint8_t> plain_marks;
  std::uint64_t seed = 0xD1B54A32D192ED03ULL;
  auto text = [&seed](size_t max) {
    const size_t n = next_random(seed) % max;
    std::string s(n, 'a');
    for (auto& c : s) c = static_cast<char>('a' + next_random(seed) % 26);
    return s;
  };
  for (int i = 0; i < 30000; ++i) {
    // A small id space, so titles are replaced often, also by equal ones.
    std::string id = i % 3 == 0 ? std::to_string(next_random(seed) % 500) : "call_" + std::to_string(i);
    if (i % 1000 == 7) id.clear();
    std::string title = next_random(seed) % 4 == 0 && plain.count(id) ? plain[id] : text(40);
    // Longer than a block of the table's storage, now and then.
    if (next_random(seed) % 500 == 0) title = text(70000) + text(70000);
    table.set(id, title);
    plain[id] = title;
    // Marks are added beside titles, and stay through replacement and growth.
    if (next_random(seed) % 3 == 0) {
      const auto mark = static_cast<std::uint8_t>(1u << (next_random(seed) % 2));
      table.add_marks(id, mark);
      plain_marks[id] |= mark;
    }
  }
  table.add_marks("marked, no title", 2);
  plain["marked, no title"] = "";
  plain_marks["marked, no title"] = 2;
  ASSERT_EQ(table.size(), plain.size());
  const ToolTitles copy = table;
  for (const auto& [id, title] : plain) {
    ASSERT_EQ(table.find(id), std::optional<std::string_view>(title)) << id;
    ASSERT_EQ(copy.find(id), std::optional<std::string_view>(title)) << id;
    ASSERT_EQ(table.marks(id), plain_marks.count(id) ? plain_marks[id] : 0) << id;
  }
  EXPECT_EQ(table.marks("call_x"), 0);
  for (const char* unseen : {"call_x", "call_30000", "-1"}) EXPECT_EQ(table.find(unseen), std::nullopt);
  EXPECT_EQ(ToolTitles().find(""), std::nullopt);
}
