/*
 * Feeds the _meta JSON of tool call updates into a list of CallOutput and checks what the list
 * then holds. keep_printed_output appends to that list in place, so the order of updates decides
 * both the joined text and the order of the calls.
 */
#include "events/printed_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace korvane;

namespace {

using Kept = std::vector<std::pair<std::string, std::string>>;
const PathHiding kNoPathsToHide;

Kept kept(const std::vector<CallOutput>& printed) {
  Kept out;
  for (const auto& o : printed) out.emplace_back(o.id, o.text.shown(kNoPathsToHide));
  return out;
}

std::string delta(const std::string& data) {
  // The data goes in as raw JSON text, so a string must bring its own quotes, while 7 or null
  // gives a delta whose data is not a string.
  return R"({"terminal_output_delta":{"data":)" + data + R"(,"terminal_id":"t"}})";
}

}  // namespace

TEST(PrintedOutput, EachCallsPiecesAreJoinedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> updates;  // call id, _meta
    Kept expected;
  } cases[] = {
      {"joined in order", {{"a", delta(R"("one\n")")}, {"a", delta(R"("two\n")")}}, {{"a", "one\ntwo\n"}}},
      {"each call apart, the one that printed last last",
       {{"a", delta(R"("x")")}, {"b", delta(R"("y")")}, {"a", delta(R"("z")")}},
       {{"b", "y"}, {"a", "xz"}}},
      {"what prints nothing",
       {{"a", R"({"terminal_exit":{"exit_code":0,"signal":null,"terminal_id":"a"}})"},
        {"a", R"({"terminal_info":{"cwd":"/w","terminal_id":"a"}})"},
        {"a", delta(R"("")")},
        {"a", delta("7")},
        {"a", delta("null")},
        {"a", R"({"terminal_output_delta":"x"})"},
        {"a", R"(["terminal_output_delta"])"},
        {"a", R"("x")"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallOutput> printed;
    for (const auto& [id, meta] : c.updates) keep_printed_output(printed, id, parse_json(meta).value(), kNoPathsToHide);
    EXPECT_EQ(kept(printed), c.expected);
  }
}

TEST(PrintedOutput, OnlyTheCallsThatPrintedLastAreKept) {
  std::vector<CallOutput> printed;
  const Json meta = parse_json(delta(R"("x")")).value();
  // The bound is inclusive: ids run from 0 to kKeptCallOutputs, one call more than is kept. Just
  // the oldest, "0", must go, which leaves "1" in front.
  for (size_t i = 0; i <= kKeptCallOutputs; ++i) keep_printed_output(printed, std::to_string(i), meta, kNoPathsToHide);
  ASSERT_EQ(printed.size(), kKeptCallOutputs);
  EXPECT_EQ(printed.front().id, "1");
  EXPECT_FALSE(take_call_output(printed, "0"));
}
