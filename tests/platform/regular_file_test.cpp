// Opening workspace files: nothing waits on a FIFO, no final link is followed
// where it must not be, and only regular files are read or written.
#include "platform/folder_tree.hpp"
#include "platform/regular_file.hpp"
#include "platform/regular_file_pool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "../archive/archive_fixtures.hpp"
#include "../support/special_files.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Asked of the system rather than written out, so the expectation follows the platform's own
// wording for EISDIR.
const std::string kIsADirectory = std::system_category().message(EISDIR);

// A workspace with one entry of every kind an agent can leave, and a file
// outside it that links inside point to.
class SpecialEntries : public ::testing::Test {
 protected:
  // The three links differ in where they lead: link-in to a file inside, link-out to one outside,
  // dangling to a path that is never created. A failed mkfifo ends the setup, and gtest then skips
  // the test body.
  void SetUp() override {
    korvane::testing::write_file(ws() / "plain.txt", "plain");
    korvane::testing::write_file(outside_.path / "secret", "secret");
    fs::create_directory(ws() / "dir");
    ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
    socket_.emplace(ws() / "sock");
    fs::create_symlink(ws() / "plain.txt", ws() / "link-in");
    fs::create_symlink(outside_.path / "secret", ws() / "link-out");
    fs::create_symlink(outside_.path / "missing", ws() / "dangling");
  }
  fs::path ws() const { return dir_.path; }
  // Every name in the workspace with what it is.
  std::map<std::string, fs::file_type> entries() const {
    // symlink_status describes the link itself, so a link is recorded as a link whatever it points
    // to, dangling ones included. Two snapshots are equal when names and types agree; contents are
    // not part of them.
    std::map<std::string, fs::file_type> out;
    for (const auto& e : fs::directory_iterator(ws())) out[e.path().filename()] = e.symlink_status().type();
    return out;
  }

  korvane::testing::TempDir dir_, outside_;
  // Optional because it can be bound only in SetUp, once the folder is there. Declared after dir_,
  // it is destroyed before the folder that holds its path.
  std::optional<korvane::testing::BoundSocket> socket_;
};

// One expected outcome, shared by the reading, folder and rewriting tests. An empty text stands
// for success, so a row that should fail has to name its message.
struct Refusal {
  const char* entry;
  std::string text;  // empty: opened
  std::string kind;  // the NotRegularFile kind; empty: none
};

TEST_F(SpecialEntries, ReadingOpensRegularFilesOnly) {
  const Refusal refuse_links[] = {
      {"plain.txt", "", ""},
      {"dir", kIsADirectory, "directory"},
      {"pipe", kNotRegularFileText, "FIFO"},
      {"sock", kNotRegularFileText, "socket"},
      {"link-in", kNotRegularFileText, "link"},
      {"link-out", kNotRegularFileText, "link"},
      {"dangling", kNotRegularFileText, "link"},
      {"missing", std::system_category().message(ENOENT), ""},
  };
  for (const auto& c : refuse_links) {
    // The pipe has no writer, so an open that waited for one would hang the test here instead of
    // failing it.
    auto got = open_regular_for_reading(ws() / c.entry, FinalLink::Refuse);
    EXPECT_EQ(got.ok(), c.text.empty()) << c.entry;
    if (got.ok()) continue;
    EXPECT_EQ(got.error().message(), c.text) << c.entry;
    const NotRegularFile* special = got.error().find<NotRegularFile>();
    // A null pointer means the error carries no NotRegularFile, and it is compared as an empty
    // kind. The "missing" row relies on this: it must fail with ENOENT and without that detail.
    EXPECT_EQ(special ? special->kind : "", c.kind) << c.entry;
  }

  // Follow loosens the rule for links alone. The size of 5 is that of "plain" behind the link, not
  // of the link's own path, and the pipe below is still refused.
  auto followed = open_regular_for_reading(ws() / "link-in", FinalLink::Follow);
  ASSERT_TRUE(followed.ok()) << followed.error().one_line();
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(*read_rest(*followed), "plain");
  EXPECT_FALSE(open_regular_for_reading(ws() / "pipe", FinalLink::Follow).ok());
}

TEST_F(SpecialEntries, FoldersOpenOnlyAsFoldersAndNothingBelowGoesThroughALink) {
  korvane::testing::write_file(ws() / "dir" / "inner.txt", "inner");
  // A file of the same name, with other content, sits behind link-dir. A lookup that passed
  // through the link would therefore succeed, and the check further down would notice it.
  korvane::testing::write_file(outside_.path / "sub" / "inner.txt", "theirs");
  fs::create_directory_symlink(outside_.path / "sub", ws() / "link-dir");
  const std::string not_a_folder = std::system_category().message(ENOTDIR);
  const Refusal refusals[] = {
      {"dir", "", ""},
      {"plain.txt", not_a_folder, "regular file"},
      {"pipe", not_a_folder, "FIFO"},
      {"sock", not_a_folder, "socket"},
      {"link-dir", not_a_folder, "link"},
      {"link-out", not_a_folder, "link"},
      {"dangling", not_a_folder, "link"},
      {"missing", std::system_category().message(ENOENT), ""},
  };
  for (const auto& c : refusals) {
    // With Refuse the link itself is judged, not its target: link-dir leads to a real folder and
    // link-out to a file, yet both are reported as "link".
    auto got = open_folder(ws() / c.entry, FinalLink::Refuse);
    EXPECT_EQ(got.ok(), c.text.empty()) << c.entry;
    if (got.ok()) continue;
    EXPECT_EQ(got.error().message(), c.text) << c.entry;
    const NotAFolder* other = got.error().find<NotAFolder>();
    EXPECT_EQ(other ? other->kind : "", c.kind) << c.entry;
  }
  ASSERT_TRUE(open_folder(ws() / "link-dir", FinalLink::Follow));

  auto top = open_folder(ws(), FinalLink::Refuse);
  ASSERT_TRUE(top);
  // The path is taken from the open descriptor of the top folder. FinalLink speaks of the last
  // part only; the next request has its link in the middle and fails with NotAFolder, since a link
  // stands where a folder is needed.
  auto inner = open_regular_below(top->fd.get(), "dir/inner.txt", FinalLink::Refuse);
  ASSERT_TRUE(inner) << inner.error().one_line();
  EXPECT_EQ(*read_rest(*inner), "inner");
  auto through = open_regular_below(top->fd.get(), "link-dir/inner.txt", FinalLink::Refuse);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().find<NotAFolder>());
  // Three ways to leave the top: climbing at once, going down one level and up two, and an
  // absolute path, for which openat would ignore the descriptor altogether.
  for (const char* climbing : {"../x", "dir/../../x", "/etc/passwd"})
    EXPECT_EQ(open_regular_below(top->fd.get(), climbing, FinalLink::Refuse).error().message(),
              std::system_category().message(EINVAL))
        << climbing;

  // The walk reports links as links and does not enter them.
  std::vector<std::string> met;
  ASSERT_TRUE(walk_folder(*top, [&](const FolderEntry& e) {
    // The slash puts the reported type into the name. "link-dir" without one shows that it was not
    // taken for a folder, and no "link-dir/inner.txt" may turn up.
    met.push_back(e.below.native() + (e.type == fs::file_type::directory ? "/" : ""));
    return true;
  }));
  // Directory order is unspecified, so the names are sorted before they are compared with the
  // sorted list.
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, (std::vector<std::string>{"dangling", "dir/", "dir/inner.txt", "link-dir", "link-in", "link-out",
                                           "pipe", "plain.txt", "sock"}));
}

// The walk climbs back through "..": a folder moved away while the walk is
// inside it must not take the walk along to its new place, where folders of
// the same names as those still to be entered hold what lies outside.
TEST(WalkFolder, AFolderMovedAwayMidWalkDoesNotTakeTheWalkOutside) {
  korvane::testing::TempDir top, outside;
  // Whichever folder the walk enters first, four are left that it still has to find from the top.
  const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5"};
  for (const auto& n : names) korvane::testing::write_file(top.path / n / "d" / "part.step", "x");
  auto opened = open_folder(top.path, FinalLink::Refuse);
  ASSERT_TRUE(opened);
  std::optional<std::string> moved;
  std::vector<std::string> met;
  const fs::path away = outside.path / "moved";
  ASSERT_TRUE(walk_folder(*opened, [&](const FolderEntry& e) {
    met.push_back(e.below.native());
    // Counts path parts: "a3" gives 1, "a3/d" gives 2. Two parts mean the walk is inside a
    // first-level folder, and the test on moved lets this happen once.
    if (!moved && std::distance(e.below.begin(), e.below.end()) == 2) {
      // Inside its first folder: that folder goes to a place whose other
      // entries look like the top's.
      moved = e.below.begin()->native();
      // The decoys come before the rename because writing them creates the folder that the rename
      // needs as its destination. The moved name gets no decoy: a rename onto a folder with
      // content would fail.
      for (const auto& n : names)
        if (n != *moved) korvane::testing::write_file(away / n / "d" / "secret", "secret");
      fs::rename(top.path / *moved, away / *moved);
    }
    return true;
  }));
  // Without a move the checks below would pass and prove nothing.
  ASSERT_TRUE(moved);
  for (const auto& m : met) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  for (const auto& n : names) {
    // The moved folder is left out, as the test makes no claim on whether its own file is still
    // met. The other four must be walked to the end.
    if (n != *moved) {
      EXPECT_NE(std::find(met.begin(), met.end(), n + "/d/part.step"), met.end()) << n;
    }
  }
}

TEST(WalkFolder, ReachesTheBottomOfADeepTree) {
  korvane::testing::TempDir top;
  // Deeper than the common default limit of 1024 open descriptors, so under that limit a walk
  // holding one open per level would run out on the way down.
  constexpr int kDepth = 1500;
  fs::path below;
  {
    auto opened = open_folder(top.path, FinalLink::Refuse);
    ASSERT_TRUE(opened);
    // A duplicate, because the loop closes fd at every step while opened still owns and closes the
    // original.
    int fd = ::dup(opened->fd.get());
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      // The parent is closed as soon as the child has been tried, before the assertion, so
      // building the tree needs few descriptors however deep it gets and a failed step does not
      // leak the parent.
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      below /= "d";
    }
    const int file = ::openat(fd, "model.step", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
  }
  auto opened = open_folder(top.path, FinalLink::Refuse);
  ASSERT_TRUE(opened);
  size_t folders = 0;
  std::optional<fs::path> file;
  ASSERT_TRUE(walk_folder(*opened, [&](const FolderEntry& e) {
    if (e.type == fs::file_type::directory) ++folders;
    if (e.type == fs::file_type::regular) file = e.below;
    return true;
  }));
  // The top folder itself is not reported: 1500 levels were made below it and 1500 are counted.
  EXPECT_EQ(folders, size_t{kDepth});
  // An empty optional equals no path, so this also fails when the file was never met.
  EXPECT_EQ(file, below / "model.step");
}

TEST_F(SpecialEntries, RewritingNeverGoesThroughALinkOrIntoASpecialFile) {
  // Unlike in the reading test, a folder is refused here without a NotRegularFile, hence the empty
  // kind beside EISDIR.
  const Refusal cases[] = {
      {"dir", kIsADirectory, ""},
      {"pipe", kNotRegularFileText, "FIFO"},  // no reader: would otherwise wait
      {"sock", kNotRegularFileText, "socket"},
      {"link-in", kNotRegularFileText, "link"},
      {"link-out", kNotRegularFileText, "link"},
      {"dangling", kNotRegularFileText, "link"},
  };
  const auto before = entries();
  for (const auto& c : cases) {
    Status got = replace_regular_file(ws() / c.entry, "new");
    ASSERT_FALSE(got.ok()) << c.entry;
    EXPECT_EQ(got.error().message(), c.text) << c.entry;
    const NotRegularFile* special = got.error().find<NotRegularFile>();
    EXPECT_EQ(special ? special->kind : "", c.kind) << c.entry;
  }
  // Refused before anything was made: every entry is as it was, and no new
  // file is left beside them.
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(korvane::testing::read_file(ws() / "plain.txt"), "plain");
  EXPECT_EQ(korvane::testing::read_file(outside_.path / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_.path / "missing"));

  // One name that exists and one that does not. Replacing plain.txt leaves its type unchanged, so
  // the later snapshot may differ by new.txt alone; a leftover temporary file would show there.
  for (const char* name : {"plain.txt", "new.txt"}) {
    ASSERT_TRUE(replace_regular_file(ws() / name, "new")) << name;
    EXPECT_EQ(korvane::testing::read_file(ws() / name), "new");
  }
  auto after = before;
  after["new.txt"] = fs::file_type::regular;
  EXPECT_EQ(entries(), after);
}

TEST_F(SpecialEntries, ARewrittenFileKeepsItsModeAndANewOneGetsANewFilesMode) {
  // Modes the umask would narrow: the kept one is kept whole.
  const mode_t umask_was = ::umask(077);
  // Under the mask 077 a file created with 0664 would end up as 0600, so finding 0664 afterwards
  // shows that the mode was carried over apart from the umask.
  fs::permissions(ws() / "plain.txt", fs::perms(0664));
  fs::create_hard_link(ws() / "plain.txt", ws() / "other-name");
  // Both results are kept and checked after the umask is restored: a failing ASSERT returns at
  // once and would leave 077 in force for later tests.
  Status rewritten = replace_regular_file(ws() / "plain.txt", "new");
  Status created = replace_regular_file(ws() / "fresh.txt", "fresh");
  ::umask(umask_was);
  ASSERT_TRUE(rewritten) << rewritten.error().one_line();
  ASSERT_TRUE(created) << created.error().one_line();
  EXPECT_EQ(fs::status(ws() / "plain.txt").permissions(), fs::perms(0664));
  EXPECT_EQ(fs::status(ws() / "fresh.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(korvane::testing::read_file(ws() / "plain.txt"), "new");
  // The name is replaced, not the file behind it: its other name keeps what
  // it had.
  EXPECT_EQ(korvane::testing::read_file(ws() / "other-name"), "plain");
}

TEST_F(SpecialEntries, ReplacingPutsANewFileInThePlaceOfWhatIsThere) {
  // In contrast to replace_regular_file, write_file accepts links and a FIFO as the name to fill.
  // Each name doubles as its content, so a mix-up between files would show.
  for (const char* name : {"plain.txt", "link-out", "dangling", "pipe", "fresh"}) {
    ASSERT_TRUE(block_on(write_file(ws() / name, name))) << name;
    // Looks at the entry without following it; a link that still led to a regular file would not
    // pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws() / name))) << name;
    EXPECT_EQ(korvane::testing::read_file(ws() / name), name);
  }
  EXPECT_EQ(korvane::testing::read_file(outside_.path / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_.path / "missing"));

  // A folder of that name stays, and no half-written file is left beside it.
  auto over_dir = block_on(write_file(ws() / "dir", "x"));
  EXPECT_FALSE(over_dir.ok());
  EXPECT_TRUE(fs::is_directory(ws() / "dir"));
  // The fixture makes no name starting with a dot, so one found here would be a leftover of the
  // writes.
  for (const auto& e : fs::directory_iterator(ws()))
    EXPECT_FALSE(e.path().filename().native().starts_with(".")) << e.path();
}

TEST_F(SpecialEntries, UploadReadsSizeAndContentThroughOneDescriptor) {
  // The limit is inclusive: five bytes with a limit of 5 are read.
  auto plain = block_on(read_regular_file(ws() / "plain.txt", 5));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size, 5u);
  EXPECT_EQ(plain->content, "plain");

  // One byte too many is not an error: the call succeeds, gives the true size and leaves the
  // content unset, so a caller has to check content before using it.
  auto over = block_on(read_regular_file(ws() / "plain.txt", 4));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->size, 5u);
  EXPECT_FALSE(over->content) << "nothing is read beyond the limit";

  for (const char* name : {"pipe", "sock", "link-in", "dir"}) {
    auto got = block_on(read_regular_file(ws() / name, 100));
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().find<NotRegularFile>()) << name;
  }
}

}  // namespace
