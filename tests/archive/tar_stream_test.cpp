#include "archive/tar_stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace korvane;

namespace {

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// One ustar header block with a valid checksum; `size` is what the header
// announces, `data` what follows it.
std::string entry(const std::string& name, char type, const std::string& data, long long size = -1) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::snprintf(&h[100], 8, "%07o", 0644);
  char field[13];
  std::snprintf(field, sizeof field, "%011llo", size < 0 ? static_cast<long long>(data.size()) : size);
  h.replace(124, 11, field, 11);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, field, 7);
  return h + padded(data);
}

// An extended header whose one record gives the next entry's size; the
// record's leading number (two digits here) counts the record's own bytes.
std::string pax_size(const std::string& size) {
  const std::string rest = " size=" + size + "\n";
  return entry("PaxHeader/x", 'x', std::to_string(rest.size() + 2) + rest);
}

const std::string kEnd(1024, '\0');

TarStreamCounter::State feed_bytewise(TarStreamCounter& c, const std::string& stream) {
  for (char b : stream) c.feed(std::string_view(&b, 1));
  return c.state();
}

}  // namespace

TEST(TarStreamCounter, CountsWhatLandsOnDiskAsFiles) {
  const std::string stream = entry("dir/", '5', "") + entry("dir/a", '0', "hello") + entry("ln", '2', "") +
                             entry("hard", '1', "") + entry("fifo", '6', "") + entry("b", '\0', std::string(600, 'b')) +
                             kEnd + "trailing bytes after the end are not entries";
  for (bool bytewise : {false, true}) {
    TarStreamCounter c;
    auto state = bytewise ? feed_bytewise(c, stream) : c.feed(stream);
    EXPECT_EQ(state, TarStreamCounter::State::Reading);
    EXPECT_EQ(c.files(), 4u);  // a, hard, fifo, b: the tree check counts these too
    EXPECT_EQ(c.bytes(), 605u);
  }
}

TEST(TarStreamCounter, StopsAtTheHeaderThatPassesALimit) {
  struct Case {
    const char* what;
    UnpackLimits limits;
    std::string stream;
    std::size_t stop_at;  // bytes of the stream that go through before the stop
  };
  const std::string three = entry("a", '0', "xx") + entry("b", '0', "yy") + entry("c", '0', "zz");
  const Case cases[] = {
      {"file count", {2, 100}, three, 2 * 1024 + 512},
      {"byte total", {10, 5}, three, 2 * 1024 + 512},
      // Announced sizes count before any of the data arrives.
      {"one huge entry", {10, 1 << 20}, entry("big", '0', "", 3LL << 30), 512},
      // An extended header's size wins over the one in the entry's block.
      {"extended size", {10, 1 << 20}, pax_size("5000000000") + entry("big", '0', "", 0), 3 * 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarStreamCounter whole(c.limits);
    EXPECT_EQ(whole.feed(c.stream + kEnd), TarStreamCounter::State::OverLimit);

    TarStreamCounter bytewise(c.limits);
    std::size_t fed = 0;
    while (fed < c.stream.size() && bytewise.feed(std::string_view(&c.stream[fed], 1)) == TarStreamCounter::State::Reading)
      ++fed;
    EXPECT_EQ(fed + 1, c.stop_at);
  }
}

TEST(TarStreamCounter, ExactlyTheLimitsPass) {
  TarStreamCounter c({2, 4});
  EXPECT_EQ(c.feed(entry("a", '0', "xx") + entry("b", '0', "yy") + kEnd), TarStreamCounter::State::Reading);
}

TEST(TarStreamCounter, StreamItCannotFollowIsMalformed) {
  std::string bad_sum = entry("a", '0', "xx");
  bad_sum[0] = 'b';
  std::string bad_size = entry("a", '0', "xx");
  bad_size[130] = '9';
  const std::string bad_record = entry("PaxHeader/x", 'x', "99 size=1\n");
  for (const auto& stream : {bad_sum, bad_size, bad_record}) {
    TarStreamCounter c;
    EXPECT_EQ(c.feed(stream), TarStreamCounter::State::Malformed);
    EXPECT_EQ(c.feed(kEnd), TarStreamCounter::State::Malformed);
  }
}
