// The spill buffer: bytes read back the same wherever they are held, a file
// that never has a name and goes with its buffer, and a move to the file
// that fails without losing anything.
#include "platform/spill_buffer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/open_files.hpp"
#include "../support/temp_dir.hpp"

using namespace korvane;
using korvane::testing::open_files_in;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

namespace {

// Tells whether a folder has entries. An open file whose name was removed has none, so it has to
// be looked for with open_files_in.
bool empty_dir(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

// Reads the buffer from start to end in requests of at most chunk bytes. A failure comes back as
// text in place of the data, so the caller's comparison fails and shows the reason.
std::string read_all(const SpillBuffer& buffer, size_t chunk) {
  std::string out;
  std::vector<char> piece(chunk);
  while (out.size() < buffer.size()) {
    auto got = buffer.read_at(out.size(), piece.data(), chunk);
    if (!got.ok()) return "(read failed: " + got.error().one_line() + ")";
    // Zero bytes before the end would keep the loop going for ever, so it counts as an early end.
    // A short but non-empty read is fine, as the next offset follows what has arrived.
    if (got.value() == 0) return "(ended early at " + std::to_string(out.size()) + ")";
    out.append(piece.data(), got.value());
  }
  return out;
}

TEST(SpillBuffer, ReadsBackWhatWasAppendedWhereverItIsHeld) {
  // In the last row "abcd" reaches the bound of 4 exactly and must already move, while "ef" can
  // stay in memory. Empty pieces and NUL bytes are included because both must come back unchanged.
  struct Case {
    const char* name;
    size_t bound;
    std::vector<std::string> pieces;
    bool spills;
  } cases[] = {
      {"all in memory", 1 << 20, {"[", "{\"a\":1}", ",", "{\"b\":2}", "]"}, false},
      {"every piece moves", 1, {"ab", "", "c", std::string(5000, 'x'), "d"}, true},
      {"file then tail", 16, {std::string(20, 'a'), "tail", std::string(3, '\0'), "z"}, true},
      {"exactly at the bound", 4, {"abcd", "ef"}, true},
  };
  TempDir dir("korvane-spill");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpillBuffer buffer(c.bound, dir.path);
    std::string expected;
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(buffer.append(p).ok());
      expected += p;
      // Strictly less: reaching the bound is enough to move. With a bound of 1, nothing may be
      // left in memory after an append.
      EXPECT_LT(buffer.memory_bytes(), std::max<size_t>(c.bound, 1));
    }
    EXPECT_EQ(buffer.size(), expected.size());
    EXPECT_EQ(buffer.spilled_bytes() > 0, c.spills);
    // Small odd sizes make reads straddle the border between file and memory: with 20 bytes in the
    // file, a read of 3 at offset 18 needs both. The largest asks for more than there is.
    for (size_t chunk : {1, 3, 7, 65536}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(read_all(buffer, chunk), expected);
    }
    char byte = 0;
    // Reading exactly at the end is a success with zero bytes, not an error.
    auto past = buffer.read_at(expected.size(), &byte, 1);
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past.value(), 0u);
  }
}

TEST(SpillBuffer, TheFileHasNoNameAndGoesWithTheBuffer) {
  TempDir dir("korvane-spill");
  // With true, the file must be created under a name and then unlinked; with false, the function
  // may choose its way. The outcome has to be the same: no entry, one open file.
  for (bool named_only : {false, true}) {
    SCOPED_TRACE(named_only ? "named, then removed" : "any way");
    auto fd = open_unlinked_temp_file(dir.path, named_only);
    ASSERT_TRUE(fd.ok()) << fd.error().one_line();
    EXPECT_TRUE(empty_dir(dir.path));
    EXPECT_EQ(open_files_in(dir.path), 1u);
    // Close-on-exec keeps the nameless file from staying open in a program started later.
    EXPECT_EQ(::fcntl(fd.value(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fd.value());
  }
  {
    // The scope ends the buffer's life before the count is taken again; its destructor has to
    // close the file.
    SpillBuffer buffer(8, dir.path);
    ASSERT_TRUE(buffer.append(std::string(100, 'x')).ok());
    ASSERT_GT(buffer.spilled_bytes(), 0u);
    EXPECT_TRUE(empty_dir(dir.path));
    EXPECT_EQ(open_files_in(dir.path), 1u);
  }
  EXPECT_EQ(open_files_in(dir.path), 0u);
  EXPECT_TRUE(empty_dir(dir.path));
}

TEST(SpillBuffer, AFailedMoveKeepsTheBytesInMemory) {
  TempDir dir("korvane-spill");
  // The folder does not exist, which goes unnoticed until an append reaches the bound of 4 and a
  // file is needed.
  SpillBuffer buffer(4, dir.path / "missing");
  Status first = buffer.append("abcdef");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().one_line(),
            "cannot create a temporary file in " + (dir.path / "missing").string() +
                ": No such file or directory (os error 2)");
  // Reported once; later bytes are kept without another try.
  EXPECT_TRUE(buffer.append("ghij").ok());
  EXPECT_EQ(buffer.spilled_bytes(), 0u);
  // The append that reported the failure still kept its six bytes, so a caller must not send them
  // again.
  EXPECT_EQ(read_all(buffer, 3), "abcdefghij");
}

TEST(TempDirectory, IsTmpdirWhenSetElseTmp) {
  // An empty TMPDIR counts as unset. The value is passed as an argument, so the test leaves the
  // process environment alone.
  struct Case {
    std::optional<std::string> tmpdir;
    const char* expected;
  } cases[] = {{"/var/spool/x", "/var/spool/x"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    EXPECT_EQ(temp_directory(c.tmpdir), c.expected);
  }
}

}  // namespace
