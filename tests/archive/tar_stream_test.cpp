/*
 * Checks the filter that a tar stream runs through on its way to extraction. The helpers build
 * archives in memory, so a header can announce a size, type or checksum that an ordinary tool
 * would not write. Several tests feed a stream both whole and one byte at a time, because the
 * result must not depend on where the input is split. They then look at the bytes passed on, the
 * counts, the entries dropped and the state; once that is OverLimit or Malformed, more input does
 * not change it.
 */
#include "archive/tar_stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace korvane;

namespace {

// Tar data fills whole 512-byte blocks: 600 bytes grow to 1024, 512 stay as they are and none stay
// none.
std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// One ustar header block with a valid checksum; `size` is what the header
// announces, `data` what follows it.
std::string entry(const std::string& name, char type, const std::string& data, long long size = -1,
                  const std::string& prefix = "") {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::snprintf(&h[100], 8, "%07o", 0644);
  char field[13];
  // A negative `size` means the true length of `data`; 0 is taken as given, which lets an entry
  // announce 0 while an extended header says otherwise. Eleven octal digits hold sizes below 8
  // GiB.
  std::snprintf(field, sizeof field, "%011llo", size < 0 ? static_cast<long long>(data.size()) : size);
  h.replace(124, 11, field, 11);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(345, prefix.size(), prefix);
  // The checksum is summed with its own field read as eight spaces, so this comes after the other
  // fields are filled. The seven bytes written back are six octal digits and a NUL; the last space
  // stays.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, field, 7);
  return h + padded(data);
}

// An extended header with one record; the record's leading number counts
// the record's own bytes, itself included.
std::string pax(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  // The number's own digits add to the length. For size=5000000000 the rest is 17 bytes: 18 is
  // tried first, but two digits and 17 make 19, so the record begins with 19.
  std::size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  return entry("PaxHeader/x", 'x', std::to_string(length) + rest);
}

const std::string kEnd(1024, '\0');
using State = TarStreamFilter::State;

State feed_bytewise(TarStreamFilter& f, const std::string& stream, std::string& out) {
  for (char b : stream) f.feed(std::string_view(&b, 1), out);
  return f.state();
}

}  // namespace

TEST(TarStreamFilter, CountsWhatLandsOnDisk) {
  const std::string stream = entry("dir/", '5', "") + entry("dir/a", '0', "hello") + entry("ln", '2', "") +
                             entry("hard", '1', "") + entry("b", '\0', std::string(600, 'b')) + kEnd +
                             "trailing bytes after the end are not entries";
  for (bool bytewise : {false, true}) {
    TarStreamFilter f;
    std::string out;
    auto state = bytewise ? feed_bytewise(f, stream, out) : f.feed(stream, out);
    EXPECT_EQ(state, State::Reading);
    EXPECT_EQ(out, stream);
    EXPECT_EQ(f.files(), 3u);              // a, hard, b: the tree check counts these too
    EXPECT_EQ(f.folders_and_links(), 2u);  // dir and ln
    // The 605 is 5 from dir/a and 600 from b, without headers or padding; the hard link adds no
    // bytes, and dir and ln add a block each.
    EXPECT_EQ(f.bytes(), 605u + 2 * kUnpackEntryBlock);
  }
}

TEST(TarStreamFilter, DropsWhatIsNeitherFolderFileNorLinkWithItsExtendedHeaders) {
  // At 154 bytes too long for the 100-byte name field, so it can come only from the extended
  // header.
  const std::string long_name = std::string(150, 'd') + "/mem";
  const std::string kept = entry("a.dxf", '0', "drawing") + entry("sub/", '5', "") + pax("path", "sub/long.dxf") +
                           entry("ignored", '0', "kept too");
  const std::string after = entry("b.dxf", '0', "after");
  // The device's extended header names its path; passed on without the
  // device it would rename b.dxf.
  const std::string stream = kept + pax("path", long_name) + entry("short", '3', "") + entry("disk.dxf", '4', "") +
                             entry("pipe.dxf", '6', "", -1, "sub") + entry("odd", 'V', "label data") + after + kEnd;
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "at once");
    TarStreamFilter f;
    std::string out;
    auto state = bytewise ? feed_bytewise(f, stream, out) : f.feed(stream, out);
    EXPECT_EQ(state, State::Reading);
    EXPECT_EQ(out, kept + after + kEnd);
    const auto dropped = f.take_dropped();
    ASSERT_EQ(dropped.size(), 4u);
    EXPECT_EQ(dropped[0].path, long_name);
    EXPECT_EQ(dropped[0].kind, "character device");
    EXPECT_EQ(dropped[1].path, "disk.dxf");
    EXPECT_EQ(dropped[1].kind, "block device");
    EXPECT_EQ(dropped[2].path, "sub/pipe.dxf");
    EXPECT_EQ(dropped[2].kind, "FIFO");
    EXPECT_EQ(dropped[3].kind, "special file (tar type 'V')");
    EXPECT_TRUE(f.take_dropped().empty());
    // Dropped entries count as files, which bounds them; their folders do not
    // come into being.
    EXPECT_EQ(f.files(), 7u);
    // Only sub counts; the folder that the first dropped device would have needed does not.
    EXPECT_EQ(f.folders_and_links(), 1u);
  }
}

TEST(TarStreamFilter, EachFolderCountsOnceHoweverItIsNamed) {
  const std::string long_component(256, 'x');
  const std::string stream = entry("a/", '5', "") + entry("a/b/f", '0', "") + entry("./a/b/g", '0', "") +
                             entry("/a/c/", '5', "") + entry("a//c/h", '0', "") + entry("c/h", '0', "", -1, "a") +
                             // No file system makes a folder of such a name, nor anything below it.
                             pax("path", "a/" + long_component + "/deep/f") + entry("x", '0', "") + kEnd;
  TarStreamFilter f;
  std::string out;
  EXPECT_EQ(f.feed(stream, out), State::Reading);
  EXPECT_EQ(f.folders_and_links(), 3u);  // a, a/b, a/c
  // Files are not merged by path as folders are: a//c/h and c/h with the prefix a are the same
  // path, yet count twice.
  EXPECT_EQ(f.files(), 5u);
}

TEST(TarStreamFilter, StopsAtTheHeaderThatPassesALimit) {
  struct Case {
    const char* what;
    // In order: files, total bytes, folders and links, bytes of one file.
    UnpackLimits limits;
    std::string stream;
    std::size_t stop_at;  // bytes of the stream that go through before the stop
    UnpackLimit limit;
  };
  // Each entry takes 1024 bytes, a header and a block of data, so a stop at 2 * 1024 + 512 is the
  // end of the third header, before its data. With a byte limit of 5, the third entry's 2 bytes
  // make 6.
  const std::string three = entry("a", '0', "xx") + entry("b", '0', "yy") + entry("c", '0', "zz");
  const std::uint64_t kBig = MAX_UNPACKED_BYTES;
  const Case cases[] = {
      {"file count", {2, 100}, three, 2 * 1024 + 512, UnpackLimit::Files},
      {"byte total", {10, 5}, three, 2 * 1024 + 512, UnpackLimit::Bytes},
      // Announced sizes count before any of the data arrives.
      {"one huge entry", {10, 1 << 20, 10, 4 * kBig}, entry("big", '0', "", 3LL << 30), 512, UnpackLimit::Bytes},
      // An extended header's size wins over the one in the entry's block.
      {"extended size", {10, 1 << 20}, pax("size", "5000000000") + entry("big", '0', "", 0), 3 * 512,
       UnpackLimit::FileSize},
      {"file size", {10, kBig, 10, 3}, entry("a", '0', "xxx") + entry("b", '0', "yyyy"), 1024 + 512,
       UnpackLimit::FileSize},
      {"folder count", {10, kBig, 2}, entry("a/", '5', "") + entry("b/", '5', "") + entry("c/", '5', ""), 3 * 512,
       UnpackLimit::FoldersAndLinks},
      {"folders named only as parents", {10, kBig, 2}, entry("a/f", '0', "") + entry("b/c/f", '0', ""), 2 * 512,
       UnpackLimit::FoldersAndLinks},
      {"links", {10, kBig, 2}, entry("a", '2', "") + entry("b", '2', "") + entry("c", '2', ""), 3 * 512,
       UnpackLimit::FoldersAndLinks},
      // Each folder and link takes a block of the total, however empty.
      {"folder bytes", {10, 2 * kUnpackEntryBlock}, entry("a/", '5', "") + entry("b", '2', "") + entry("c/", '5', ""),
       3 * 512, UnpackLimit::Bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarStreamFilter whole(c.limits);
    std::string out;
    EXPECT_EQ(whole.feed(c.stream + kEnd, out), State::OverLimit);
    EXPECT_EQ(whole.passed(), c.limit);

    TarStreamFilter bytewise(c.limits);
    std::size_t fed = 0;
    while (fed < c.stream.size() && bytewise.feed(std::string_view(&c.stream[fed], 1), out) == State::Reading) ++fed;
    // `fed` is the index of the byte that caused the stop, as the loop leaves before counting it.
    EXPECT_EQ(fed + 1, c.stop_at);
    EXPECT_EQ(bytewise.feed(kEnd, out), State::OverLimit);
  }
}

TEST(TarStreamFilter, ExactlyTheLimitsPass) {
  // Two files, d/a and b, of 2 bytes each, and one folder and one link at a block each; d/a does
  // not count d again.
  TarStreamFilter f({2, 4 + 2 * kUnpackEntryBlock, 2, 2});
  std::string out;
  EXPECT_EQ(f.feed(entry("d/", '5', "") + entry("d/a", '0', "xx") + entry("l", '2', "") + entry("b", '0', "yy") + kEnd,
                   out),
            State::Reading);
  EXPECT_FALSE(f.passed());
}

TEST(TarStreamFilter, StreamItCannotFollowIsMalformed) {
  std::string bad_sum = entry("a", '0', "xx");
  bad_sum[0] = 'b';
  std::string bad_size = entry("a", '0', "xx");
  bad_size[130] = '9';
  // The record claims 99 bytes but has 10.
  const std::string bad_record = entry("PaxHeader/x", 'x', "99 size=1\n");
  // Announces an extended header of 2 MiB with no data behind it: the announcement alone is enough
  // to be refused.
  const std::string huge_extended = entry("PaxHeader/x", 'x', "", 2 << 20);
  for (const auto& stream : {bad_sum, bad_size, bad_record, huge_extended}) {
    TarStreamFilter f;
    std::string out;
    EXPECT_EQ(f.feed(stream, out), State::Malformed);
    EXPECT_EQ(f.feed(kEnd, out), State::Malformed);
  }
}
