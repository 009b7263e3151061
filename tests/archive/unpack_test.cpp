#include "archive/unpack.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../support/log_capture.hpp"
#include "archive_fixtures.hpp"
#include "util/async/block_on.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace korvane::testing;
namespace fs = std::filesystem;

namespace {

Status unpack(const fs::path& archive, const fs::path& folder, const std::string& stem, UnpackLimits limits = {},
              UnpackSite site = {}) {
  return block_on(unpack_archive(archive, folder, stem, std::move(site), limits));
}

std::string one_line(const Status& s) { return s ? "" : s.error().one_line(); }

// Puts a scripted `bsdtar` first on PATH for the lifetime of the object.
class FakeBsdtar {
 public:
  FakeBsdtar(const fs::path& dir, const std::string& script) {
    write_file(dir / "bsdtar", "#!/bin/sh\n" + script);
    fs::permissions(dir / "bsdtar", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    setenv("PATH", (dir.native() + ":" + saved_).c_str(), 1);
  }
  ~FakeBsdtar() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

}  // namespace

TEST(ArchiveSuffix, RecognisesArchivesByTheirLowerCasedName) {
  struct Case {
    std::string name;
    std::optional<std::string> suffix;
  } cases[] = {
      {"Parts.TAR.GZ", ".tar.gz"}, {"a.tar.bz2", ".tar.bz2"}, {"a.tar.xz", ".tar.xz"}, {"a.TGZ", ".tgz"},
      {"a.tbz2", ".tbz2"},         {"a.txz", ".txz"},         {"a.tar", ".tar"},       {"Drawings.ZIP", ".zip"},
      {"a.7z", ".7z"},             {"a.rar", ".rar"},         {".zip", ".zip"},        {"parts.tar.gz.bak", std::nullopt},
      {"model.gz", std::nullopt},  {"a.bz2", std::nullopt},   {"a.xz", std::nullopt},  {"zip", std::nullopt},
      {"a.dxf", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = archive_suffix(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.suffix) << c.name;
  }
  // The stem is cut from the unchanged name, so it keeps its case.
  const std::string name = "Drawings.ZIP";
  EXPECT_EQ(name.substr(0, name.size() - archive_suffix(name)->size()), "Drawings");
}

TEST(UniqueUnpackPath, TrimsTheStemAndCountsPastTakenNames) {
  TempDir dir;
  const fs::path& d = dir.path;
  EXPECT_EQ(unique_unpack_path(d, " plan\t"), d / "plan");
  EXPECT_EQ(unique_unpack_path(d, ""), d / "archive");
  EXPECT_EQ(unique_unpack_path(d, "  "), d / "archive");

  write_file(d / "plan");  // a file takes the name as well as a folder does
  fs::create_directory(d / "plan (2)");
  fs::create_directory(d / "archive");
  EXPECT_EQ(unique_unpack_path(d, " plan "), d / "plan (3)");
  EXPECT_EQ(unique_unpack_path(d, ""), d / "archive (2)");
}

TEST(UnpackScript, PassesThePathsAsPositionalParametersOnly) {
  EXPECT_EQ(convert_script(), "exec bsdtar -c -f - --format=pax @\"$1\"");
  EXPECT_EQ(extract_script(MAX_UNPACKED_FILE_BYTES),
            "ulimit -f 2097152 && exec bsdtar -x --no-same-owner --no-same-permissions -f - -C \"$1\"");
  EXPECT_TRUE(extract_script(100 << 20).starts_with("ulimit -f 204800 && exec bsdtar -x ")) << extract_script(100 << 20);
}

TEST(UnpackScript, FileSizeLimitIsOnlyEverLowered) {
  const struct {
    std::optional<std::uint64_t> in_force;
    std::uint64_t limit;
  } cases[] = {
      {std::nullopt, MAX_UNPACKED_FILE_BYTES},
      {MAX_UNPACKED_FILE_BYTES * 4, MAX_UNPACKED_FILE_BYTES},
      {100 << 20, 100 << 20},  // LimitFSIZE=100M
      {1000, 512},             // whole blocks, rounded down
      {511, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unpack_file_size_limit(c.in_force), c.limit) << (c.in_force ? std::to_string(*c.in_force) : "none");
}

TEST(UnpackArchive, ExpandsIntoANewFolderNamedAfterTheStem) {
  TempDir dir;
  const fs::path archive = dir.path / "plans.zip";
  make_archive(archive, {{"a.DXF", "one"}, {"sub/b.dxf", "two"}});
  fs::create_directory(dir.path / "plans");  // taken: the archive goes next to it

  ASSERT_TRUE(unpack(archive, dir.path, "plans")) << "";
  EXPECT_EQ(read_file(dir.path / "plans (2)" / "a.DXF"), "one");
  EXPECT_EQ(read_file(dir.path / "plans (2)" / "sub" / "b.dxf"), "two");
  EXPECT_TRUE(fs::exists(archive));  // deleting it is the caller's step
  EXPECT_TRUE(fs::is_empty(dir.path / "plans"));
}

TEST(UnpackArchive, ArchivePathWithShellCharactersReachesBsdtarUnchanged) {
  TempDir dir;
  const fs::path archive = dir.path / "it's \"$HOME\" `x` ; a.zip";
  make_archive(archive, {{"a.dxf", "ok"}});
  ASSERT_TRUE(unpack(archive, dir.path, "odd $name")) << "";
  EXPECT_EQ(read_file(dir.path / "odd $name" / "a.dxf"), "ok");
}

TEST(UnpackArchive, EntriesCannotWriteOutsideTheDestination) {
  TempDir dir;
  const fs::path outside = dir.path / "outside";
  write_file(outside / "victim", "untouched");
  const fs::path archive = dir.path / "evil.tar";
  make_archive(archive, {
                            {"../escape1.txt", "bad"},
                            {(outside / "escape2.txt").native(), "bad"},
                            {"ln", "", outside.native()},
                            {"ln/victim", "bad"},
                            {"up", "", ".."},
                            {"up/escape3.txt", "bad"},
                            {"ok.txt", "fine"},
                        });
  auto got = unpack(archive, dir.path / "in", "evil");
  // bsdtar refuses such entries and reports it; the job then fails.
  EXPECT_FALSE(got);
  EXPECT_TRUE(one_line(got).starts_with("could not unpack the archive: ")) << one_line(got);
  EXPECT_EQ(read_file(outside / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "escape2.txt"));
  EXPECT_FALSE(fs::exists(dir.path / "escape1.txt"));
  EXPECT_FALSE(fs::exists(dir.path / "in" / "escape3.txt"));
}

TEST(UnpackArchive, LinksAreDeletedAfterExtractionAndTheirTargetsKept) {
  TempDir dir;
  const fs::path outside = dir.path / "outside";
  write_file(outside / "secret", "keep");
  const fs::path archive = dir.path / "links.tar";
  make_archive(archive, {{"a.dxf", "x"}, {"to_secret", "", (outside / "secret").native()}, {"sub/up", "", "../.."}});

  ASSERT_TRUE(unpack(archive, dir.path / "in", "links")) << "";
  const fs::path dest = dir.path / "in" / "links";
  EXPECT_TRUE(fs::exists(dest / "a.dxf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "to_secret")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "sub" / "up")));
  EXPECT_EQ(read_file(outside / "secret"), "keep");
}

TEST(UnpackArchive, FailedCommandReportsItsTrimmedStandardErrorWithWorkspacePaths) {
  TempDir dir;
  const fs::path inputs = dir.path / "inputs";
  const fs::path archive = inputs / "x.zip";
  write_file(archive, "PK\x03\x04 and then no zip file");  // bsdtar names the archive it could not read
  auto got = unpack(archive, inputs, "x", {}, {dir.path, "job-1"});
  ASSERT_FALSE(got);
  const std::string text = one_line(got);
  EXPECT_TRUE(text.starts_with("could not unpack the archive: ")) << text;
  EXPECT_NE(text.find("inputs/x.zip"), std::string::npos) << text;
  EXPECT_EQ(text.find(dir.path.native()), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(fs::is_directory(inputs / "x"));  // left for the workspace removal
}

TEST(UnpackArchive, SilentFailureAndTheExactArgumentsOfTheCommands) {
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path ws = dir.path / "ws";
  // Each of the two commands appends its lines in one write: they run side
  // by side, and lines written one at a time would interleave.
  FakeBsdtar fake(bin, "lines=$(pwd; printf '%s\\n' \"$@\")\nprintf '%s\\n' \"$lines\" >> \"" +
                           (dir.path / "args").native() + "\"\necho noise\nexit 3\n");
  write_file(ws / "a.zip", "");
  write_file(dir.path / "b.zip", "");

  struct Case {
    const char* what;
    fs::path archive;
    UnpackSite site;
    std::string cwd, archive_arg, dest_arg;
  } cases[] = {
      {"no workspace: whole paths", ws / "a.zip", {}, fs::current_path().native(), (ws / "a.zip").native(),
       (ws / "in" / "a").native()},
      {"in the workspace, relative to it", ws / "a.zip", {ws, "job-1"}, ws.native(), "a.zip", "in/a (2)"},
      {"outside the workspace: whole", dir.path / "b.zip", {ws, "job-1"}, ws.native(), (dir.path / "b.zip").native(),
       "in/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path / "args");
    auto got = unpack(c.archive, ws / "in", c.archive.stem(), {}, c.site);
    EXPECT_EQ(one_line(got), "could not unpack the archive: ");
    const std::string args = read_file(dir.path / "args");
    const std::string convert = c.cwd + "\n-c\n-f\n-\n--format=pax\n@" + c.archive_arg + "\n";
    const std::string extract = c.cwd + "\n-x\n--no-same-owner\n--no-same-permissions\n-f\n-\n-C\n" + c.dest_arg + "\n";
    // The two run side by side, so either may have written first.
    EXPECT_TRUE(args == convert + extract || args == extract + convert) << args;
  }
}

// Running, or gone only as far as a zombie that nobody has reaped yet.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(UnpackArchive, CancelledUnpackingEndsTheCommandsAndWhatTheyStarted) {
  using namespace boost::asio::experimental::awaitable_operators;
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  const fs::path pids = dir.path / "pids";
  fs::create_directories(bin);
  // Each run leaves a grandchild behind: the sleep it waits on.
  FakeBsdtar fake(bin, "sleep 30 &\necho \"$$ $!\" >> '" + pids.native() + "'\nwait\n");
  write_file(dir.path / "a.zip", "");

  auto read_pids = [&] {
    std::vector<int> out;
    std::ifstream in(pids);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  };
  // The job goes away once both commands are running.
  auto both_running = [&]() -> Task<void> {
    for (int i = 0; i < 500 && read_pids().size() < 4; ++i) co_await sleep_for(std::chrono::milliseconds(20));
  };
  const UnpackSite site;  // named: GCC 12 mishandles a braced aggregate passed to a coroutine
  auto race = [&]() -> Task<void> {
    co_await (unpack_archive(dir.path / "a.zip", dir.path / "in", "a", site) || both_running());
  };
  block_on(race());
  const std::vector<int> started = read_pids();
  ASSERT_EQ(started.size(), 4u) << read_file(pids);  // both commands and their sleeps
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int pid : started) {
    while (alive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

// The tree check deletes the links it meets; the unpacking must not leave
// one behind where it ends before that check or part-way through it.
TEST(UnpackArchive, NoLinkIsLeftHoweverTheUnpackingEnds) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A bsdtar that puts a link among what it writes: in a subfolder after two
  // files (the check, allowed one file, fails before it gets there), or at
  // the top and then waits until the job goes away. Its first argument tells
  // the reading run (-c) from the writing one (-x, the destination 7th).
  const std::string check_fails =
      "case \"$1\" in -c) exec cat \"${5#@}\";; esac\n"
      "cat >/dev/null; mkdir \"$7/sub\" && : > \"$7/a\" && : > \"$7/b\" && ln -s ../.. \"$7/sub/ln\"\n";
  const std::string waits = "case \"$1\" in -x) ln -s ../.. \"$7/ln\";; esac\nexec sleep 30\n";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::uint64_t> cut_at;  // the archive's size, cut off there
    std::string fake_bsdtar;              // empty: the host's
    UnpackLimits limits;
    std::string error;  // what the error begins with; empty: cancelled
  };
  std::vector<Entry> many{{"ln", "", "../.."}};
  for (int i = 0; i < 400; ++i) many.push_back({"d/" + std::to_string(i), "z"});
  const UnpackLimits few_files{200, MAX_UNPACKED_BYTES};
  const Case cases[] = {
      {"a limit passed while the stream goes through", many, std::nullopt, "", few_files,
       unpack_limit_text(UnpackLimit::Files, few_files)},
      {"the command fails", {{"ln", "", "../.."}, {"big", std::string(100000, 'x')}}, 20000, "", {},
       "could not unpack the archive: "},
      {"the tree check fails", {{"x", "1"}}, std::nullopt, check_fails, {1, MAX_UNPACKED_BYTES},
       "the archive expands to more than 1 files or 2 GiB"},
      {"cancelled", {{"x", "1"}}, std::nullopt, waits, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path archive = dir.path / "a.tar";
    make_archive(archive, c.entries);
    if (c.cut_at) fs::resize_file(archive, *c.cut_at);
    std::optional<FakeBsdtar> fake;
    if (!c.fake_bsdtar.empty()) {
      fs::create_directories(dir.path / "bin");
      fake.emplace(dir.path / "bin", c.fake_bsdtar);
    }
    const fs::path dest = dir.path / "in" / "a";
    auto has_link = [&] {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_symlink()) return true;
      return false;
    };
    if (c.error.empty()) {
      auto link_written = [&]() -> Task<void> {
        for (int i = 0; i < 3000 && !has_link(); ++i) co_await sleep_for(std::chrono::milliseconds(20));
      };
      const UnpackSite site;  // named: GCC 12 mishandles a braced aggregate passed to a coroutine
      auto race = [&]() -> Task<bool> {
        auto ended = co_await (unpack_archive(archive, dir.path / "in", "a", site) || link_written());
        co_return ended.index() == 1;
      };
      EXPECT_TRUE(block_on(race())) << "the link never came";
    } else {
      auto got = unpack(archive, dir.path / "in", "a", c.limits);
      EXPECT_TRUE(one_line(got).starts_with(c.error)) << one_line(got);
    }
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_FALSE(has_link());
  }
}

// Counts what is on disk below `root`: regular files, their bytes, and
// everything else.
struct OnDisk {
  std::uint64_t files = 0, bytes = 0, others = 0;
};
OnDisk on_disk(const fs::path& root) {
  OnDisk found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) {
      ++found.others;
      continue;
    }
    ++found.files;
    found.bytes += e.file_size();
  }
  return found;
}

TEST(UnpackArchive, StopsWritingAsSoonAsALimitIsPassed) {
  struct Case {
    const char* what;
    const char* name;  // of entry %d
    int entries;
    std::size_t entry_bytes;
    UnpackLimits limits;
    UnpackLimit passed;
  };
  // Data passes in chunks of 64 KiB, so at most one chunk more than the
  // limit can reach the disk.
  const std::uint64_t kSlack = 64 * 1024;
  const std::uint64_t kBytes = MAX_UNPACKED_BYTES;
  const Case cases[] = {
      {"files", "d/%d", 400, 10, {20, kBytes}, UnpackLimit::Files},
      {"bytes", "d/%d", 64, 64 * 1024, {MAX_UNPACKED_FILES, 512 * 1024}, UnpackLimit::Bytes},
      {"one entry larger than the total", "d/%d", 1, 8 << 20, {MAX_UNPACKED_FILES, 1 << 20}, UnpackLimit::Bytes},
      {"one entry larger than a file may be", "d/%d", 1, 8 << 20, {MAX_UNPACKED_FILES, kBytes, 10, 1 << 20},
       UnpackLimit::FileSize},
      // Folders that no entry of their own names are made all the same.
      {"folders", "%d/f", 400, 0, {MAX_UNPACKED_FILES, kBytes, 20}, UnpackLimit::FoldersAndLinks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path archive = dir.path / "big.zip";
    const std::string py = "import zipfile\nz = zipfile.ZipFile('" + archive.native() + "', 'w', zipfile.ZIP_DEFLATED)\n" +
                           "for i in range(" + std::to_string(c.entries) + "):\n    z.writestr('" + c.name +
                           "' % i, b'z' * " + std::to_string(c.entry_bytes) + ")\nz.close()\n";
    write_file(dir.path / "make.py", py);
    ASSERT_EQ(std::system(("python3 '" + (dir.path / "make.py").native() + "'").c_str()), 0);

    auto got = unpack(dir.path / "big.zip", dir.path / "in", "big", c.limits);
    EXPECT_EQ(one_line(got), unpack_limit_text(c.passed, c.limits));
    const OnDisk found = on_disk(dir.path / "in" / "big");
    EXPECT_LE(found.files, c.limits.max_files);
    EXPECT_LE(found.bytes, std::min(c.limits.max_bytes, c.limits.max_file_bytes) + kSlack);
    EXPECT_LE(found.others, c.limits.max_folders_and_links);
  }
  // Each limit has its own words for the job's owner; files and bytes share theirs.
  EXPECT_EQ(unpack_limit_text(UnpackLimit::Files, {}), "the archive expands to more than 5000 files or 2 GiB");
  EXPECT_EQ(unpack_limit_text(UnpackLimit::Bytes, {}), "the archive expands to more than 5000 files or 2 GiB");
  EXPECT_EQ(unpack_limit_text(UnpackLimit::FoldersAndLinks, {}),
            "the archive expands to more than 5000 folders and links");
  EXPECT_EQ(unpack_limit_text(UnpackLimit::FileSize, {}), "the archive holds a file of more than 1 GiB");
}

TEST(UnpackArchive, ExactlyTheLoweredLimitsPass) {
  TempDir dir;
  // Two files of 5 bytes, the folder "sub" and a link, which take a block each.
  make_archive(dir.path / "a.tar", {{"one", "12345"}, {"sub/two", "67890"}, {"sub", "", "", true}, {"ln", "", "one"}});
  const std::uint64_t bytes = 10 + 2 * kUnpackEntryBlock;
  EXPECT_TRUE(unpack(dir.path / "a.tar", dir.path / "in", "a", {2, bytes, 2, 5})) << "";
  EXPECT_FALSE(unpack(dir.path / "a.tar", dir.path / "in", "a", {1, bytes, 2, 5}));
  EXPECT_FALSE(unpack(dir.path / "a.tar", dir.path / "in", "a", {2, bytes - 1, 2, 5}));
  EXPECT_FALSE(unpack(dir.path / "a.tar", dir.path / "in", "a", {2, bytes, 1, 5}));
  EXPECT_FALSE(unpack(dir.path / "a.tar", dir.path / "in", "a", {2, bytes, 2, 4}));
}

// Run as root, bsdtar would make these for real: a copy of /dev/mem's node,
// a block device and a FIFO named like drawings. Unprivileged, it would
// fail on the devices.
TEST(UnpackArchive, OnlyFoldersRegularFilesAndLinksComeOut) {
  TempDir dir;
  const fs::path inputs = dir.path / "inputs";
  const std::string deep(120, 'd');  // long enough to need an extended header of its own
  make_archive(inputs / "dev.tar", {{"a.dxf", "drawing"},
                                    {"mem", "", "", false, -1, '3'},
                                    {"disk.dxf", "", "", false, -1, '4'},
                                    {"sub/pipe.dxf", "", "", false, -1, '6'},
                                    {deep + "/tty", "", "", false, -1, '3'},
                                    {"sub/b.dxf", "after"}});
  LogCapture log;
  ASSERT_TRUE(unpack(inputs / "dev.tar", inputs, "dev", {}, {dir.path, "job-7"})) << "";
  const fs::path dest = inputs / "dev";
  EXPECT_EQ(read_file(dest / "a.dxf"), "drawing");
  EXPECT_EQ(read_file(dest / "sub" / "b.dxf"), "after");
  for (const auto& e : fs::recursive_directory_iterator(dest))
    EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
  EXPECT_FALSE(fs::exists(dest / deep));

  std::vector<std::string> warned = log.matching("WARN korvane_worker::runner: not unpacking ");
  for (auto& line : warned) line.erase(0, line.find("WARN"));  // the time stamp
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "WARN korvane_worker::runner: not unpacking inputs/dev/mem: not a regular file, folder or "
                        "link (character device) job=job-7",
                        "WARN korvane_worker::runner: not unpacking inputs/dev/disk.dxf: not a regular file, folder or "
                        "link (block device) job=job-7",
                        "WARN korvane_worker::runner: not unpacking inputs/dev/sub/pipe.dxf: not a regular file, "
                        "folder or link (FIFO) job=job-7",
                        "WARN korvane_worker::runner: not unpacking inputs/dev/" + deep +
                            "/tty: not a regular file, folder or link (character device) job=job-7",
                    }));
}

bool owner_has_all(const fs::path& p) {
  return (fs::symlink_status(p).permissions() & fs::perms::owner_all) == fs::perms::owner_all;
}

// Root bypasses permission checks, so the modes on disk are what is checked:
// without the fix bsdtar leaves 0555 and 0000 folders that an unprivileged
// worker can neither enter nor empty.
TEST(UnpackArchive, FoldersStayUsableWhateverModesTheArchiveStores) {
  TempDir dir;
  const fs::path archive = dir.path / "modes.tar";
  make_archive(archive, {
                            {"ro", "", "", true, 0555},
                            {"ro/a.dxf", "a"},
                            {"none", "", "", true, 0},
                            {"none/deep", "", "", true, 0},
                            {"none/deep/b.dxf", "b"},
                        });
  ASSERT_TRUE(unpack(archive, dir.path / "in", "modes")) << "";
  const fs::path dest = dir.path / "in" / "modes";
  for (const char* folder : {"", "ro", "none", "none/deep"}) EXPECT_TRUE(owner_has_all(dest / folder)) << folder;
  EXPECT_EQ(read_file(dest / "none" / "deep" / "b.dxf"), "b");
}

TEST(UnpackArchive, FoldersStayUsableAfterAFailedUnpack) {
  TempDir dir;
  const fs::path archive = dir.path / "cut.tar";
  make_archive(archive, {{"none", "", "", true, 0}, {"none/a.dxf", "a"}, {"big", std::string(100000, 'x')}});
  fs::resize_file(archive, 20000);  // cut off inside the last entry

  auto got = unpack(archive, dir.path / "in", "cut");
  EXPECT_TRUE(one_line(got).starts_with("could not unpack the archive: ")) << one_line(got);
  EXPECT_TRUE(owner_has_all(dir.path / "in" / "cut" / "none"));
}

TEST(CheckUnpackedTree, FileCountLimitIsInclusive) {
  TempDir dir;
  for (std::uint64_t i = 0; i < MAX_UNPACKED_FILES; ++i) write_file(dir.path / ("d" + std::to_string(i % 7)) / std::to_string(i), "");
  fs::create_symlink(dir.path / "d0", dir.path / "link");  // no file, though deleted
  EXPECT_TRUE(check_unpacked_tree(dir.path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));

  write_file(dir.path / "d0" / "one-more", "");
  auto got = check_unpacked_tree(dir.path);
  EXPECT_EQ(one_line(got), "the archive expands to more than 5000 files or 2 GiB");
}

TEST(CheckUnpackedTree, FolderAndLinkLimitIsInclusive) {
  TempDir dir;
  const UnpackLimits limits{MAX_UNPACKED_FILES, MAX_UNPACKED_BYTES, 50};
  for (int i = 0; i < 42; ++i) fs::create_directories(dir.path / std::to_string(i % 7) / std::to_string(i));
  fs::create_symlink("0", dir.path / "link");  // counted, though deleted
  EXPECT_TRUE(check_unpacked_tree(dir.path, limits)) << "";  // 7 + 42 folders and the link

  fs::create_symlink("0", dir.path / "link");
  fs::create_directory(dir.path / "one-more");
  EXPECT_EQ(one_line(check_unpacked_tree(dir.path, limits)), "the archive expands to more than 50 folders and links");
}

TEST(CheckUnpackedTree, ByteLimitsAreInclusive) {
  TempDir dir;
  // Sparse files: the sizes count, not the blocks on disk. The folders "a"
  // and "b" take a block each of the total.
  const std::uint64_t rest = MAX_UNPACKED_BYTES - MAX_UNPACKED_FILE_BYTES - 2 * kUnpackEntryBlock;
  for (auto [name, size] : {std::pair{"a/largest", MAX_UNPACKED_FILE_BYTES}, {"a/rest", rest - 1}}) {
    write_file(dir.path / name, "");
    fs::resize_file(dir.path / name, size);
  }
  write_file(dir.path / "b" / "one", "x");
  EXPECT_TRUE(check_unpacked_tree(dir.path)) << "";

  write_file(dir.path / "b" / "two", "x");
  EXPECT_EQ(one_line(check_unpacked_tree(dir.path)), "the archive expands to more than 5000 files or 2 GiB");

  fs::remove(dir.path / "b" / "two");
  fs::resize_file(dir.path / "a" / "largest", MAX_UNPACKED_FILE_BYTES + 1);
  fs::resize_file(dir.path / "a" / "rest", 0);
  EXPECT_EQ(one_line(check_unpacked_tree(dir.path)), "the archive holds a file of more than 1 GiB");
}

TEST(CheckUnpackedTree, LoweredLimitsAreInclusiveToo) {
  TempDir dir;
  write_file(dir.path / "a", "123");
  write_file(dir.path / "s" / "b", "45");
  const std::uint64_t bytes = 5 + kUnpackEntryBlock;
  EXPECT_TRUE(check_unpacked_tree(dir.path, {2, bytes, 1, 3}));
  EXPECT_EQ(one_line(check_unpacked_tree(dir.path, {1, bytes, 1, 3})),
            "the archive expands to more than 1 files or 2 GiB");
  EXPECT_FALSE(check_unpacked_tree(dir.path, {2, bytes - 1, 1, 3}));
  EXPECT_EQ(one_line(check_unpacked_tree(dir.path, {2, bytes, 0, 3})),
            "the archive expands to more than 0 folders and links");
  EXPECT_FALSE(check_unpacked_tree(dir.path, {2, bytes, 1, 2}));
}

TEST(CheckUnpackedTree, UnreadableRootIsTheSystemError) {
  TempDir dir;
  auto got = check_unpacked_tree(dir.path / "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain().size(), 1u);
}
