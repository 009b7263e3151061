/*
 * Checks both halves of saving a worker's settings: rendering them as env-file text and putting
 * text on disk for the owner alone. Rendered text is compared literally for plain values and read
 * back through parse_env_text for awkward ones. PendingSettingsFile works in two steps: prepare
 * creates the folders and a temporary file, commit puts the content under the target name. Dropped
 * without a commit, it removes what it made, which is why some tests close a scope before looking
 * at the folder.
 */
#include "../support/temp_dir.hpp"
#include "register/worker_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/env_file.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

// Binary mode and a stream copy keep each byte. A file that cannot be opened reads as empty, which
// no expected content here equals.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. If
// stat fails, the zeroed struct gives 0, which does not pass for 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WorkerEnv, PlainValuesAreWrittenAsTheyCame) {
  Registration reg{"w-7@workers.example.test", "Xy7-pQ_r.9", std::nullopt};
  // Pins the whole text, including the order of the settings and the comma between engines.
  EXPECT_EQ(render_worker_env("https://abc.supabase.co/", "sb_publishable_x1", reg, "lathe-01", {"claude-code", "codex"}),
            "# Korvane worker settings, written by `korvane-worker register`.\n"
            "# Contains the worker's password: keep this file private.\n"
            "SUPABASE_URL=https://abc.supabase.co/\n"
            "SUPABASE_PUBLISHABLE_KEY=sb_publishable_x1\n"
            "KORVANE_WORKER_EMAIL=w-7@workers.example.test\n"
            "KORVANE_WORKER_PASSWORD=Xy7-pQ_r.9\n"
            "KORVANE_WORKER_NAME=lathe-01\n"
            "KORVANE_ENGINES=claude-code,codex\n");
}

TEST(WorkerEnv, ValuesWithoutReaderSyntaxAreNotQuoted) {
  // Other readers of the file (docker --env-file) take quotes literally.
  Registration reg{"w+1@workers.example.test", "Xy7!kL*9?&(x)", std::nullopt};
  std::string text =
      render_worker_env("https://abc.supabase.co/", "sb_publishable_x1", reg, "Łódź-实验室", {"codex"});
  // The newlines on both sides make this match a complete line, so a quote around the value would
  // fail it.
  EXPECT_NE(text.find("\nKORVANE_WORKER_PASSWORD=Xy7!kL*9?&(x)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nKORVANE_WORKER_NAME=Łódź-实验室\n"), std::string::npos) << text;
  EXPECT_NE(render_worker_env("u", "k", reg, "box(1)", {"codex"}).find("\nKORVANE_WORKER_NAME=box(1)\n"),
            std::string::npos);
}

TEST(WorkerEnv, HostileValuesReadBackExactly) {
  // Values come from the server; none may add a setting or lose a byte.
  const std::vector<std::string> hostile = {
      "pw\nKORVANE_ENGINE_COMMAND_CLAUDE_CODE=sh -c evil",
      "p\"a'ss\\word$HOME${HOME}`id`",
      "# looks like a comment",
      "  blanks around  ",
      "tab\there\r\nand crlf",
      "x=y #z",
      "",
      "ünïcödé 名前",
      "\\n\\\"",
      "'single'",
      "Xy7!kL*9?&(x)",
      "box(1) $1 a$ \\",
      "\x1b[2J\v\f\x7f",
  };
  // HOME has a value here, so a "$HOME" that was not escaped would be expanded to /home/someone
  // and no longer match.
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/someone");
    return std::nullopt;
  };
  for (const auto& value : hostile) {
    Registration reg{value, value, value};
    // The same value goes into every place at once, so no setting can be the one that lacks
    // quoting.
    std::string text = render_worker_env(value, value, reg, value, {value});
    EnvParse parsed = parse_env_text(text, lookup);
    EXPECT_TRUE(parsed.complete) << text;
    // A newline that broke out of its value would show as extra entries. The assertion also guards
    // the indexing below.
    ASSERT_EQ(parsed.entries.size(), 6u) << text;
    const char* names[] = {"SUPABASE_URL",          "SUPABASE_PUBLISHABLE_KEY", "KORVANE_WORKER_EMAIL",
                           "KORVANE_WORKER_PASSWORD", "KORVANE_WORKER_NAME",      "KORVANE_ENGINES"};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(parsed.entries[i].name, names[i]);
      EXPECT_EQ(parsed.entries[i].value, value) << names[i] << " in\n" << text;
    }
  }
}

TEST(SettingsFile, WrittenWholeWithOwnerOnlyAccess) {
  TempDir tmp;
  fs::path target = tmp.path / "a" / "b" / "worker.env";
  {
    // prepare alone already creates the folders a and b; commit has only the content left to
    // place.
    auto pending = PendingSettingsFile::prepare(target);
    ASSERT_TRUE(pending.ok()) << pending.error().one_line();
    EXPECT_TRUE(fs::is_directory(target.parent_path()));
    ASSERT_TRUE(pending->commit("A=1\n").ok());
  }
  EXPECT_EQ(read_file(target), "A=1\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // Looked at after the pending object is gone: neither commit nor the destructor may leave a
  // temporary file behind.
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"worker.env"});

  // Replacing a readable file leaves a private one.
  ::chmod(target.c_str(), 0644);
  auto again = PendingSettingsFile::prepare(target);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->commit("A=2\n").ok());
  EXPECT_EQ(read_file(target), "A=2\n");
  // The old mode of 0644 is not carried over, since the file holds a password.
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(SettingsFile, TargetOfTheLongestNameTheFileSystemAllows) {
  // The temporary file beside it must not need a longer name.
  TempDir tmp;
  // Many file systems allow names of 255 bytes. A temporary name made by adding six characters to
  // one of 250 would have 256 and fail.
  for (size_t length : {244u, 250u, 255u}) {
    fs::path target = tmp.path / std::string(length, 'w');
    auto pending = PendingSettingsFile::prepare(target);
    ASSERT_TRUE(pending.ok()) << length << ": " << pending.error().one_line();
    ASSERT_TRUE(pending->commit("A=1\n").ok()) << length;
    EXPECT_EQ(read_file(target), "A=1\n");
    EXPECT_EQ(mode_of(target), 0600u);
    // Removed so that the final check for an empty folder sees leftovers alone.
    fs::remove(target);
  }
  EXPECT_TRUE(entries_of(tmp.path).empty());
}

TEST(SettingsFile, AbandonedWriteLeavesTheDiskAsItWas) {
  TempDir tmp;
  // "kept" exists beforehand, while "new" and "deeper" are made by prepare. The cleanup must tell
  // them apart and remove just its own.
  fs::create_directories(tmp.path / "kept");
  fs::path target = tmp.path / "kept" / "new" / "deeper" / "worker.env";
  {
    auto pending = PendingSettingsFile::prepare(target);
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(entries_of(target.parent_path()).size(), 1u);  // the temporary file
  }
  EXPECT_TRUE(fs::exists(tmp.path / "kept"));
  EXPECT_FALSE(fs::exists(tmp.path / "kept" / "new"));
}

TEST(SettingsFile, UnwritableTargetsFailBeforeAnythingIsSent) {
  TempDir tmp;
  fs::create_directories(tmp.path / "dir");
  // The target is an existing folder, and prepare already says so, before commit is ever called.
  auto dir = PendingSettingsFile::prepare(tmp.path / "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().one_line(), "writing " + (tmp.path / "dir").string() + ": Is a directory");

  // The temporary stream is closed at the end of the statement, so the file is in place when
  // prepare meets it where a folder should be.
  std::ofstream(tmp.path / "file") << "x";
  auto under_file = PendingSettingsFile::prepare(tmp.path / "file" / "worker.env");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), "creating " + (tmp.path / "file").string());
}
