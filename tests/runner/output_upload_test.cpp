// The output upload: limits, ordering, media types and object paths.
#include "runner/output_upload.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>

#include "../support/special_files.hpp"
#include "runner_fixture.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// The type goes by what follows the last dot, whatever its case: a.b.png is a PNG and model.STEP a
// STEP file. A name with no dot, with only a leading dot or with nothing after the dot has no
// extension and gets the default type.
TEST(OutputNames, MediaTypesAndObjectPaths) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"model.STEP", "model/step"}, {"part.stp", "model/step"},   {"report.md", "text/markdown"},
      {"notes", kDefaultMediaType}, {".step", kDefaultMediaType}, {"x.unknownext", kDefaultMediaType},
      {"a.b.png", "image/png"},     {"trailing.", kDefaultMediaType},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(mime_from_path(name), type) << name;

  // The folder is dropped and the rest made fit for a path: the blank and the bracket between v2
  // and final become a single underscore, and the closing bracket before the dot leaves no trace.
  EXPECT_EQ(output_object_path("j1", "U", "sub dir/Bracket v2 (final).step"), "j1/output/U-Bracket_v2_final.step");
}

class OutputUploadTest : public korvane::testing::RunnerFixture {
 protected:
  fs::path outputs() const { return dir_ / "outputs"; }
  // Creates the folders on the way too, so a case can name a nested file directly.
  void file(const std::string& relative, const std::string& content = "x") {
    fs::create_directories((outputs() / relative).parent_path());
    std::ofstream(outputs() / relative) << content;
  }
  // Opens the folder first and uploads from the opened folder, as a job does. If opening fails,
  // KV_TRY returns that error at once. The folder is a local that outlives block_on, so it stays
  // open for the whole upload.
  Result<size_t> upload(JobEventLog& t, size_t max_files = kMaxOutputFiles) {
    KV_TRY(OpenedFolder folder, open_folder(outputs(), FinalLink::Refuse));
    return block_on(upload_outputs(*client, kJobId, folder, t, max_files));
  }
  JobEventLog event_log(bool recording_off = false) {
    JobEventLog log(new_event_translator(false, {}), client, kJobId);
    // Stopped before the first event, so nothing passes while recording was still on.
    if (recording_off) log.stop_recording();
    return log;
  }
};

TEST_F(OutputUploadTest, UploadsEveryFileInNameOrderExceptLinks) {
  start_backend();
  file("b.txt", "");
  file("sub/a.txt");
  file("a.txt");
  file(".hidden");
  fs::create_directories(outputs() / "empty");
  // Both links lead to files that are uploaded anyway under their real names, so following them
  // would raise the count above 4. The empty folder adds nothing either.
  fs::create_symlink(outputs() / "a.txt", outputs() / "link.txt");
  fs::create_directory_symlink(outputs() / "sub", outputs() / "linked-dir");
  JobEventLog t = event_log();

  auto n = upload(t);
  ASSERT_TRUE(n.ok()) << n.error().one_line();
  EXPECT_EQ(*n, 4u);
  std::vector<std::string> names;
  std::set<std::string> paths;
  for (const auto& row : artifact_rows()) {
    names.push_back(row["name"]);
    paths.insert(row["storage_path"].get<std::string>());
  }
  // The order is that of the characters, in which the dot of .hidden comes before the letters.
  // Hidden files are uploaded like others.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "b.txt", "sub/a.txt"}));
  // The set drops repeats, so 4 entries mean 4 different objects, although a.txt and sub/a.txt end
  // in the same name.
  EXPECT_EQ(paths.size(), 4u) << "equal names get different objects";
  // Row 2 is b.txt, written empty above: an empty file is uploaded and not skipped.
  EXPECT_EQ(artifact_rows()[2]["size_bytes"], 0);
  EXPECT_EQ(event_codes(), std::vector<std::string>{"outputs_uploaded"});
  EXPECT_EQ((*event_with_code("outputs_uploaded"))["message"], "Uploaded 4 output file(s)");
}

TEST_F(OutputUploadTest, SpecialFilesAreSkippedWithAWarningAndNeverOpened) {
  start_backend();
  file("a.txt");
  file("sub/b.txt");
  fs::create_directories(outputs() / "sub");
  ASSERT_EQ(::mkfifo((outputs() / "pipe").c_str(), 0600), 0);
  // Named like a model, to show that the kind of file decides and not its extension.
  ASSERT_EQ(::mkfifo((outputs() / "sub" / "model.step").c_str(), 0600), 0);
  korvane::testing::BoundSocket socket(outputs() / "sock");
  JobEventLog t = event_log();

  // A FIFO opened for reading would wait here for a writer that never comes.
  auto n = upload(t);
  ASSERT_TRUE(n.ok()) << n.error().one_line();
  EXPECT_EQ(*n, 2u);
  std::vector<std::string> names;
  for (const auto& row : artifact_rows()) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(logged("skipping outputs/pipe: not a regular file (FIFO) job=job-1").size(), 1u);
  EXPECT_EQ(logged("skipping outputs/sock: not a regular file (socket) job=job-1").size(), 1u);
  EXPECT_EQ(logged("skipping outputs/sub/model.step: not a regular file (FIFO) job=job-1").size(), 1u);
  // Skipped files are left out of the count that the user sees.
  EXPECT_EQ((*event_with_code("outputs_uploaded"))["payload"]["count"], 2);
}

TEST_F(OutputUploadTest, LimitsFileCountAndSize) {
  struct Case {
    const char* name;
    size_t small_files;
    // Sparse files have the size but take up next to no disk space, so the limit can be tested
    // cheaply.
    std::vector<std::pair<std::string, std::uintmax_t>> sized;  // sparse files of these sizes
    bool recording_off;
    size_t uploaded;
    size_t too_large;
    bool count_warning;
  };
  // 50 MiB is 50 × 1024 × 1024 = 52,428,800 bytes, so the sized files are one byte over. 0-big.bin
  // sorts before the f files: if it used up one of the 3 places, only two of the small files would
  // be uploaded.
  const std::vector<Case> cases = {
      {"exactly the limit", 3, {}, false, 3, 0, false},
      {"one over the limit", 4, {}, false, 3, 0, true},
      // A file of exactly 50 MiB is uploaded (output_file_too_large); not
      // sent here, as the fake would hold it in its request log.
      {"over the size limit", 1, {{"over.bin", 52'428'801}}, false, 1, 1, false},
      {"oversized files do not count", 3, {{"0-big.bin", 52'428'801}}, false, 3, 1, false},
      {"too large is reported with recording off", 0, {{"over.bin", 52'428'801}}, true, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_backend();
    fs::create_directories(outputs());
    for (size_t i = 0; i < c.small_files; ++i) {
      char name[32];
      // The padded numbers make name order and counting order the same, so it is known which files
      // fall under the limit.
      std::snprintf(name, sizeof name, "f%03zu.txt", i);
      file(name);
    }
    for (const auto& [name, size] : c.sized) {
      std::ofstream(outputs() / name).close();
      fs::resize_file(outputs() / name, size);
    }
    JobEventLog t = event_log(c.recording_off);

    // A limit of 3 stands in for the 200 of a real job.
    auto n = upload(t, 3);
    ASSERT_TRUE(n.ok()) << n.error().one_line();
    EXPECT_EQ(*n, c.uploaded);
    EXPECT_EQ(artifact_rows().size(), c.uploaded);
    EXPECT_EQ(logged("more than 3 output files; skipping the rest").size(), c.count_warning ? 1u : 0u);
    std::vector<Json> too_large;
    // Looks for the code with a default, as a row's payload may have none. With recording off the
    // notice must still be found here, since it tells the user that a file is missing.
    for (const auto& row : event_rows())
      if (row["payload"].value("code", "") == "output_too_large") too_large.push_back(row);
    ASSERT_EQ(too_large.size(), c.too_large);
    if (c.too_large) {
      const std::string big = c.sized.back().first;
      EXPECT_EQ(too_large[0]["message"], "Skipped " + big + ": larger than 50 MiB");
      EXPECT_EQ(too_large[0]["kind"], "error");
      EXPECT_EQ(too_large[0]["payload"], (Json{{"code", "output_too_large"}, {"name", big}}));
    }
    if (c.uploaded) {
      EXPECT_EQ((*event_with_code("outputs_uploaded"))["payload"]["count"], c.uploaded);
    }
    if (c.count_warning) {
      // Of f000 to f003 the first three in name order are taken, so f002.txt is the last and
      // f003.txt is left out.
      EXPECT_EQ(artifact_rows().back()["name"], "f002.txt");
    }
  }
}

TEST_F(OutputUploadTest, FailureStopsWhereItStands) {
  start_backend();
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) file(name);
  // The third artifact row is refused.
  backend->script(Json::parse(R"([
    {"method": "POST", "path": "/rest/v1/job_artifacts", "status": 201, "body": "", "times": 2},
    {"method": "POST", "path": "/rest/v1/job_artifacts", "status": 409,
     "json": {"code": "23505", "message": "duplicate key"}, "times": 1}
  ])"));
  JobEventLog t = event_log();
  auto n = upload(t);
  // One refused row fails the whole upload; the files before it stay uploaded and recorded.
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "insert job_artifacts");
  // The object is stored before its row is inserted, so the third file counts as an upload
  // although its row was refused. Files 4 and 5 are not tried.
  EXPECT_EQ(uploads(), 3u) << "nothing after the failed file";
  EXPECT_FALSE(event_with_code("outputs_uploaded"));
}

TEST_F(OutputUploadTest, OnlyAFolderOfTheWorkspaceHoldsOutputs) {
  // Assigned anew in each pass after SetUp; the lambdas hold it by reference and so see the
  // current folder.
  fs::path elsewhere;  // in the case's own temporary folder
  struct Case {
    const char* what;
    // Run only after SetUp, so that outputs() and dir_ mean this case's folder and not the one
    // before.
    std::function<void()> make;
    const char* kind;  // nullptr: opened
  } cases[] = {
      {"a folder", [&] { fs::create_directories(outputs()); }, nullptr},
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(elsewhere, outputs()); }, "link"},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "gone", outputs()); }, "link"},
      {"a link to a file", [&] { fs::create_symlink(dir_ / "id_rsa", outputs()); }, "link"},
      {"a file", [&] { std::ofstream(outputs()) << "x"; }, "regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(outputs().c_str(), 0600), 0); }, "FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "id_rsa") << "secret";
    std::ofstream(dir_ / "id_rsa") << "secret";
    c.make();
    // Something else in the folder's place is no error: the call succeeds with an empty optional
    // and logs one warning naming the kind. A link is refused even if it leads to a proper folder.
    auto opened = open_job_outputs(outputs(), kJobId);
    ASSERT_TRUE(opened) << opened.error().one_line();
    const auto warnings = logged("no outputs: outputs is not a folder of the workspace");
    if (!c.kind) {
      ASSERT_TRUE(opened->has_value());
      EXPECT_EQ((*opened)->path, outputs());
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_FALSE(opened->has_value());
      EXPECT_EQ(logged(std::string("no outputs: outputs is not a folder of the workspace (") + c.kind +
                       ") job=job-1")
                    .size(),
                1u);
      // Together with the check before, this shows that the one warning is the one with the right
      // kind.
      EXPECT_EQ(warnings.size(), 1u);
    }
  }

  // One that is not there is the system's failure, as a listing's would be.
  auto missing = open_job_outputs(dir_ / "none", kJobId);
  // Here the call itself fails, unlike for a link or a file, and passes on the system's own
  // message for a missing path.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::error_code(ENOENT, std::generic_category()).message());
}

TEST_F(OutputUploadTest, UploadsFromTheOpenedFolderWhateverTookItsPlace) {
  // A process left behind may swap outputs, or a folder in it, for a link
  // after the folder was opened: what is uploaded stays that folder's.
  start_backend();
  file("mine.txt");
  file("sub/also-mine.txt");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "id_rsa") << "secret";
  // Opened before the swap below; this order is the point of the test, as the upload must hold on
  // to the folder and not look up its path again.
  auto folder = open_job_outputs(outputs(), kJobId);
  ASSERT_TRUE(folder && folder->has_value());
  fs::rename(outputs(), dir_ / "moved");
  fs::create_directory_symlink(elsewhere, outputs());
  // In the opened folder, now called moved, sub becomes a link as well. It is skipped like other
  // links, so neither also-mine.txt, which is gone, nor id_rsa is uploaded.
  fs::remove_all(dir_ / "moved" / "sub");
  fs::create_directory_symlink(elsewhere, dir_ / "moved" / "sub");
  JobEventLog t = event_log();

  auto n = block_on(upload_outputs(*client, kJobId, **folder, t));
  ASSERT_TRUE(n.ok()) << n.error().one_line();
  std::vector<std::string> names;
  for (const auto& row : artifact_rows()) names.push_back(row["name"]);
  // Had the path been followed again, id_rsa would be listed here instead of mine.txt.
  EXPECT_EQ(names, std::vector<std::string>{"mine.txt"});
}

}  // namespace
