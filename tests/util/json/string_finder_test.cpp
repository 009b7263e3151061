/*
 * Checks a finder that takes JSON text in pieces and picks out string members at given paths,
 * stopping as soon as the answer is settled. find_in feeds one text to a fresh finder and gathers
 * the results, with the number of bytes handed over, in a Reading. The test runs each case with
 * several piece sizes, since the results must not depend on where the text is cut.
 */
#include "util/json/string_finder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvane;

namespace {

struct Reading {
  std::optional<std::string> type, id, parent;
  bool failed = false;
  size_t read = 0;  // bytes handed over before the finder wanted no more
};

// The text handed over in pieces of `piece` bytes, the last one marked.
Reading find_in(const std::string& text, size_t piece) {
  // The order of the paths gives the indexes for found(). The bound of 16 is what the 17-character
  // id in the cases passes.
  JsonStringFinder finder({{"type"}, {"payload", "id"}, {"payload", "parent"}}, 16);
  Reading r;
  // The loop ends only when take() returns false, which it must do at the latest on the piece
  // marked last. An empty text still gets one call, with an empty piece that is marked last.
  for (size_t at = 0;;) {
    const size_t n = std::min(piece, text.size() - at);
    r.read = at + n;
    if (!finder.take(std::string_view(text).substr(at, n), at + n == text.size())) break;
    at += n;
  }
  r.type = finder.found(0);
  r.id = finder.found(1);
  r.parent = finder.found(2);
  r.failed = finder.failed();
  return r;
}

}  // namespace

TEST(JsonStringFinder, FindsTheMembersAndReadsNoFurtherThanItNeeds) {
  const std::string tail(5000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> type, id, parent;
    // Not finding a member is no failure; a text that breaks off, or whose top value is no object,
    // is.
    bool failed;
    // Where the finder must have stopped by: 0 for the text's end.
    size_t stops_by;
  } cases[] = {
      {"all found: the rest is never read",
       R"({"type":"t","payload":{"id":"a","parent":"b","text":")" + tail + "\"}}", "t", "a", "b", false, 45},
      {"absent from its object: known when the object closes",
       R"({"type":"t","payload":{"id":"a","n":1},"rest":")" + tail + "\"}", "t", "a", std::nullopt, false, 40},
      {"escapes taken as what they stand for", R"({"type":"t","payload":{"id":"a\u0062","parent":"\"q\""}})",
       "t", "ab", "\"q\"", false, 0},
      {"the first of repeated members", R"({"type":"t","type":"u","payload":{"id":"a","id":"c","parent":"b"}})",
       "t", "a", "b", false, 0},
      {"a member deeper down is not the one asked for",
       R"({"type":"t","payload":{"inner":{"id":"x","parent":"y"},"id":"a"}})", "t", "a", std::nullopt, false, 0},
      {"not in an array", R"({"type":"t","payload":[{"id":"x","parent":"y"}]})", "t", std::nullopt, std::nullopt,
       false, 0},
      {"no string: a number, an object, null", R"({"type":7,"payload":{"id":{"s":"x"},"parent":null}})",
       std::nullopt, std::nullopt, std::nullopt, false, 0},
      {"a string past the bound is none", R"({"type":"t","payload":{"id":"0123456789abcdefg","parent":"b"}})", "t",
       std::nullopt, "b", false, 0},
      {"a key past the bound matches nothing",
       R"({"type":"t","payload":{"parent_of_the_parent_and_more":"q","id":"a"}})", "t", "a", std::nullopt, false, 0},
      {"what came before a fault stays found", R"({"type":"t","payload":{"id":"a",)", "t", "a", std::nullopt,
       true, 0},
      {"cut short", R"({"type":"t","payload":{"id":"a")", "t", "a", std::nullopt, true, 0},
      {"an array", R"([{"type":"t"}])", std::nullopt, std::nullopt, std::nullopt, true, 0},
      {"a string", R"("type")", std::nullopt, std::nullopt, std::nullopt, true, 0},
      {"a number", "12", std::nullopt, std::nullopt, std::nullopt, true, 0},
      {"no JSON", "type: t", std::nullopt, std::nullopt, std::nullopt, true, 0},
      {"nested past the limit", R"({"type":"t","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "t",
       std::nullopt, std::nullopt, true, 0},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.text.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Reading r = find_in(c.text, piece);
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.parent, c.parent);
      EXPECT_EQ(r.failed, c.failed);
      // The finder can only stop between pieces, hence the allowance of one piece. In the first
      // case parent's closing quote is byte 44, so pieces of 7 may end at 49, within 45 + 7.
      if (c.stops_by != 0 && piece < c.text.size()) {
        EXPECT_LE(r.read, c.stops_by + piece);
      }
    }
  }
}
