/*
 * Compares the directory listing and three file name helpers with exact expected results. The
 * listing tests build a real tree under the scratch workspace's root_ and base_, then check which
 * entries come back, in what order and under which kind. The name tests run tables of inputs
 * through plain calls, so the order of rows matters just in UniqueName, where the set of used
 * names is carried from one call to the next.
 */
#include "runner/workspace_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

#include "../support/scratch_workspace.hpp"
#include "../support/special_files.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

class Workspace : public korvane::testing::ScratchWorkspace {};

TEST_F(Workspace, ListFilesSortsRegularFilesByRelativePathAndSkipsLinksAndSpecialFiles) {
  fs::path out = root_ / "outputs";
  touch(out / "b.step");
  touch(out / "A.step");
  // Together with a/b this pins the sort to the bytes of the whole relative path: '-' (0x2D) comes
  // before '/' (0x2F), so a-b precedes a/b. Comparing folder by folder would put a/b first.
  touch(out / "a-b");
  fs::create_directories(out / "sub" / "deeper");
  touch(out / "sub" / "c.step");
  touch(out / "sub" / "deeper" / "d.step");
  fs::create_directories(out / "a");
  touch(out / "a" / "b");
  fs::create_directories(out / "empty");
  // Links appear in neither result list, whether they point inside or outside the listed folder,
  // while the pipes and the socket below must be reported as skipped.
  fs::create_symlink(out / "b.step", out / "link-inside");
  fs::create_symlink(base_ / "outside", out / "link-out");
  ASSERT_EQ(::mkfifo((out / "sub" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((out / "0pipe.step").c_str(), 0600), 0);
  korvane::testing::BoundSocket socket(out / "sock");

  auto got = list_files(out);
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  std::vector<std::string> relative;
  for (const auto& e : got->files) {
    relative.push_back(e.relative);
    EXPECT_EQ(e.path, out / e.relative);
  }
  EXPECT_EQ(relative, (std::vector<std::string>{"A.step", "a-b", "a/b", "b.step", "sub/c.step", "sub/deeper/d.step"}));
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& e : got->skipped) skipped.emplace_back(e.relative, e.kind);
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {"0pipe.step", "FIFO"}, {"sock", "socket"}, {"sub/pipe", "FIFO"}}));
}

TEST_F(Workspace, ListFilesReadsALinkedDirectoryGivenDirectlyAndFailsOnAMissingOne) {
  touch(base_ / "outside" / "only.txt");
  fs::create_symlink(base_ / "outside", root_ / "outputs-link");
  auto got = list_files(root_ / "outputs-link");
  ASSERT_TRUE(got.ok());
  // The fixture's outside folder already holds one file, so only.txt makes two. Only a link given
  // as the root is followed.
  ASSERT_EQ(got->files.size(), 2u);
  EXPECT_EQ(got->files[0].relative, "only.txt");

  auto missing = list_files(root_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), std::error_code(ENOENT, std::generic_category()).message());
}

TEST(SafeFileName, KeepsOneHarmlessName) {
  // White space is trimmed before dots and not again afterwards: " .env " becomes ".env" and then
  // "env", but ". x" keeps its inner space as " x". A name with nothing left becomes "file".
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a/b/c.dxf", "c.dxf"},
      {"C:\\x\\c.dxf", "c.dxf"},
      {"plan:rev.dxf", "plan_rev.dxf"},
      {"tab\tname.dxf", "tab_name.dxf"},
      {std::string("nul\0x", 5), "nul_x"},
      {"del\x7f" "x", "del_x"},
      {"c1\xc2\x85" "x", "c1_x"},  // U+0085 is a control character, replaced before trimming
      {" .env ", "env"},
      {"\xe3\x80\x80wide\xc2\xa0", "wide"},  // U+3000 and U+00A0 are white space
      {"...", "file"},
      {"..", "file"},
      {"dir/", "file"},
      {"", "file"},
      {". x", " x"},
      {"a?*<>|\".dxf", "a?*<>|\".dxf"},
      {"零件.dxf", "零件.dxf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_file_name(c.name), c.expected);
  }
}

TEST(UniqueName, NumbersRepeatsBeforeTheLastExtension) {
  std::set<std::string> used;
  std::vector<std::string> got;
  // Returned names count as used too: the third a.dxf skips the taken "a (2).dxf" and gets (3),
  // and a literal "a (2).dxf" then becomes "a (2) (2).dxf". A leading dot starts no extension, and
  // case matters.
  for (std::string name : {"a.dxf", "a.dxf", "a.dxf", "a (2).dxf", "archive.tar.gz", "archive.tar.gz", "file",
                           "file", ".env", ".env", "A.dxf"}) {
    got.push_back(unique_name(name, used));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.dxf", "a (2).dxf", "a (3).dxf", "a (2) (2).dxf", "archive.tar.gz",
                                           "archive.tar (2).gz", "file", "file (2)", ".env", ".env (2)", "A.dxf"}));
  EXPECT_EQ(used.size(), got.size());
}

TEST(StorageFileName, KeepsOnlySafeAsciiCharacters) {
  struct Case {
    std::string name, expected;
  };
  // The stem is cut to 120 characters without touching the extension. An extension is limited to
  // 20 characters counting its dot, so the alphabet in the table ends at s.
  std::string long_name(200, 'a'), long_kept(120, 'a');
  long_name += ".step";
  long_kept += ".step";
  const std::vector<Case> cases = {
      {"Bracket rev B (final).STEP", "Bracket_rev_B_final.STEP"},
      {"__a__b__.dxf", "a_b.dxf"},
      {"零件.step", "file.step"},
      {"Teil ä 1.step", "Teil_1.step"},
      {".step", "step"},
      {"..hidden", "file.hidden"},
      {"a.b c", "a.bc"},
      {"x.abcdefghijklmnopqrstuvwxyz", "x.abcdefghijklmnopqrs"},
      {"...", "file."},
      {"", "file"},
      {long_name, long_kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage_file_name(c.name), c.expected);
  }
}

}  // namespace
