/*
 * Tests the collecting of STEP models from a job's output folder and the writing of report.md when
 * the agent left none. The folder is opened first and passed on as an opened folder, so the
 * collecting works on that folder and not on whatever its path leads to later. Models are looked
 * for first: without one the call fails with the code no_step_output and no report is written.
 * What already stands at report.md, be it a file, a folder, a link or a FIFO, is left as it is.
 */
#include "builtin/step_outputs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../archive/archive_fixtures.hpp"
#include "../support/special_files.hpp"
#include "events/coded_error.hpp"
#include "events/job_event.hpp"

using namespace korvane;
using namespace korvane::testing;
namespace fs = std::filesystem;

namespace {

// As the runner calls it: on the folder opened not through a link.
Result<std::vector<std::string>> collect_at(const fs::path& outputs,
                                            const std::optional<std::string>& summary) {
  KV_TRY(OpenedFolder folder, open_folder(outputs, FinalLink::Refuse));
  return collect_step_outputs(folder, summary);
}

}  // namespace

TEST(CollectStepOutputs, FindsModelsAndWritesTheReportWhenMissing) {
  TempDir dir;
  const fs::path out = dir.path;
  // The endings .step and .stp count in either case and at any depth. The backup fails on its
  // ending, the dot file and the __MACOSX folder are passed over. write_file gets no content here,
  // so its default must not be empty, or these files would not count as models.
  for (const char* f : {"part.STEP", "Part.Stp", "x/y/part.step", "part.step.bak", ".hidden.step", "__MACOSX/m.step",
                        "notes.txt"})
    write_file(out / f);

  auto got = collect_at(out, std::string("Modelled the bracket."));
  ASSERT_TRUE(got) << got.error().one_line();
  // Sorted by bytes, so "Part.Stp" comes before "part.STEP" because capital letters have lower
  // codes. Paths are relative to the folder.
  EXPECT_EQ(*got, (std::vector<std::string>{"Part.Stp", "part.STEP", "x/y/part.step"}));
  EXPECT_EQ(read_file(out / "report.md"), "# 墨岫 · Kestrelyn\n\nModelled the bracket.\n");

  const JobEvent ready = models_ready_event(*got);
  EXPECT_EQ(ready.message, "3 STEP model(s) ready: Part.Stp, part.STEP, x/y/part.step");
}

TEST(CollectStepOutputs, ReportRules) {
  // With no final reply the report is the heading, a blank line, nothing for the summary and the
  // closing newline, which gives the three newlines in the first case. The other cases put
  // something at report.md beforehand and expect it to survive.
  struct Case {
    const char* what;
    std::optional<std::string> summary;
    std::function<void(const fs::path&)> setup;
    std::string expected;  // the report's content afterwards; "<dir>" for a folder
  } cases[] = {
      {"no final reply", std::nullopt, [](const fs::path&) {}, "# 墨岫 · Kestrelyn\n\n\n"},
      {"agent's empty report stays", std::string("reply"), [](const fs::path& o) { write_file(o / "report.md", ""); },
       ""},
      {"agent's report stays byte for byte", std::string("reply"),
       [](const fs::path& o) { write_file(o / "report.md", "mine\r\n"); }, "mine\r\n"},
      {"a folder counts as a report", std::string("reply"),
       [](const fs::path& o) { fs::create_directory(o / "report.md"); }, "<dir>"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path / "a.step");
    c.setup(dir.path);
    auto got = collect_at(dir.path, c.summary);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, std::vector<std::string>{"a.step"}) << c.what;
    if (c.expected == "<dir>") {
      EXPECT_TRUE(fs::is_directory(dir.path / "report.md")) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.path / "report.md"), c.expected) << c.what;
    }
  }
}

TEST(CollectStepOutputs, AReportLinkIsNeitherWrittenThroughNorReplaced) {
  // The dangling case matters because a plain existence test follows links and would call
  // report.md absent; writing it would then create the target in the other folder.
  for (const bool dangling : {true, false}) {
    TempDir dir, elsewhere;
    write_file(dir.path / "a.step");
    const fs::path target = elsewhere.path / "planted";
    if (!dangling) write_file(target, "theirs");
    fs::create_symlink(target, dir.path / "report.md");
    // The link does not make the step fail: the model is still collected, and just the report is
    // skipped.
    ASSERT_TRUE(collect_at(dir.path, std::string("reply"))) << dangling;
    EXPECT_TRUE(fs::is_symlink(dir.path / "report.md")) << dangling;
    if (dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_file(target), "theirs");
    }
  }
}

TEST(CollectStepOutputs, ReadsAndWritesOnlyTheFolderItWasGiven) {
  // What the agent left may still change outputs after it was opened: a
  // folder swapped for a link to a model elsewhere is not walked into, and
  // the report goes into the opened folder, wherever that is now.
  TempDir dir, elsewhere;
  write_file(elsewhere.path / "theirs.step");
  write_file(dir.path / "outputs" / "mine.step");
  fs::create_directories(dir.path / "outputs" / "sub");
  auto folder = open_folder(dir.path / "outputs", FinalLink::Refuse);
  ASSERT_TRUE(folder);
  // The opened folder now has another name, and its old path leads to the folder with the foreign
  // model.
  fs::rename(dir.path / "outputs", dir.path / "moved");
  fs::create_directory_symlink(elsewhere.path, dir.path / "outputs");
  fs::remove(dir.path / "moved" / "sub");
  // A link inside the opened folder as well, so the walk must also refuse links on its way down.
  fs::create_directory_symlink(elsewhere.path, dir.path / "moved" / "sub");

  auto got = collect_step_outputs(*folder, std::string("reply"));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, std::vector<std::string>{"mine.step"});
  // The report follows the opened folder to its new name instead of going through the old path.
  EXPECT_TRUE(fs::exists(dir.path / "moved" / "report.md"));
  EXPECT_FALSE(fs::exists(elsewhere.path / "report.md"));
}

TEST(CollectStepOutputs, OnlyRegularFilesAreModels) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until someone writes, so the collector has to judge
  // the type without such an open, or this test would hang.
  ASSERT_EQ(::mkfifo((dir.path / "pipe.step").c_str(), 0600), 0);
  BoundSocket socket(dir.path / "sock.stp");
  auto none = collect_at(dir.path, std::string("reply"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().find<CodedError>()->code, "no_step_output");

  write_file(dir.path / "real.step");
  // A report.md that is a FIFO is there already: left alone, never opened.
  ASSERT_EQ(::mkfifo((dir.path / "report.md").c_str(), 0600), 0);
  auto got = collect_at(dir.path, std::string("reply"));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, std::vector<std::string>{"real.step"});
  EXPECT_TRUE(fs::is_fifo(dir.path / "report.md"));
}

TEST(CollectStepOutputs, EmptyFilesAreNoModels) {
  // What an export leaves on a full disk.
  TempDir only_empty;
  write_file(only_empty.path / "零件.step", "");
  auto none = collect_at(only_empty.path, std::string("reply"));
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().find<CodedError>());
  EXPECT_EQ(none.error().find<CodedError>()->code, "no_step_output");
  // A failed collection leaves the folder without a report, so nothing there looks like a finished
  // result.
  EXPECT_FALSE(fs::exists(only_empty.path / "report.md"));

  TempDir mixed;
  write_file(mixed.path / "a.step", "");
  write_file(mixed.path / "sub" / "b.stp", "ISO-10303-21;");
  // One unusable file does not spoil the rest: a.step is passed over and the model in the
  // subfolder is returned.
  auto got = collect_at(mixed.path, std::string("reply"));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, std::vector<std::string>{"sub/b.stp"});
}

TEST(CollectStepOutputs, Failures) {
  TempDir dir;
  // An agent's report does not stand in for a model, and an STL file does not count as one.
  write_file(dir.path / "report.md", "agent report");
  write_file(dir.path / "model.stl");
  auto none = collect_at(dir.path, std::string("reply"));
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().find<CodedError>());
  EXPECT_EQ(none.error().find<CodedError>()->code, "no_step_output");
  // The same error gives the text for the user here and the code in the event's data below.
  EXPECT_EQ(job_failure_text(none.error()), "The agent finished without producing a STEP model.");
  EXPECT_EQ(error_event(none.error()).data, (Json{{"code", "no_step_output"}}));

  TempDir empty;
  ASSERT_FALSE(collect_at(empty.path, std::nullopt));
  EXPECT_FALSE(fs::exists(empty.path / "report.md"));  // no report without a model
}
