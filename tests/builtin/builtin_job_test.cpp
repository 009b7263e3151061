/*
 * Checks how a job directory is turned into a prompt for the builtin agent. Archives in the inputs
 * folder are unpacked, drawings are collected by suffix, and their paths are filled into a fixed
 * template along with the output folder, work folder and report language. The helpers are tested
 * first on their own, then together through prepare_builtin_job on a temporary workspace,
 * including the coded errors it returns when the inputs cannot be used.
 */
#include "builtin/builtin_job.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../archive/archive_fixtures.hpp"
#include "../support/special_files.hpp"
#include "builtin/builtin_prompt.hpp"
#include "events/coded_error.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using namespace korvane::testing;
namespace fs = std::filesystem;

namespace {

// Compares native strings rather than paths, since path equality works by component and would
// treat "a//b" and "a/b" as the same.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

// A job workspace as the runner leaves it before the preparation.
struct JobDir {
  // Must stay the first member: ws and inputs are initialised from it in declaration order.
  TempDir dir;
  fs::path ws = dir.path / "job";
  fs::path inputs = ws / "inputs";
  JobDir() {
    fs::create_directories(inputs);
    fs::create_directories(ws / "outputs");
  }
  // The constructor makes inputs and outputs but not work, so tests can tell whether the
  // preparation created it.
  Result<PreparedBuiltinJob> prepare(std::string locale = "en") {
    JobOptions options;
    options.locale = std::move(locale);
    return block_on(prepare_builtin_job(ws, inputs, options, "job-1"));
  }
};

// The result is asserted non-null before each use, so an error without a code fails the test
// instead of crashing it.
const CodedError* coded(const Error& e) { return e.find<CodedError>(); }

}  // namespace

TEST(BuiltinPrompt, TemplateShape) {
  EXPECT_EQ(BUILTIN_PROMPT.size(), 3364u);
  size_t crlf = 0;
  // Each hit moves i two bytes on, past the pair just counted; npos ends the loop.
  for (size_t i = 0; (i = BUILTIN_PROMPT.find("\r\n", i)) != std::string_view::npos; i += 2) ++crlf;
  EXPECT_EQ(crlf, 36u);
  EXPECT_TRUE(BUILTIN_PROMPT.ends_with("important assumptions.\r\n"));
  // The first line feed must be the second half of the first CR LF, so the template does not open
  // with a bare LF line.
  EXPECT_EQ(BUILTIN_PROMPT.find('\n'), BUILTIN_PROMPT.find("\r\n") + 1);
}

TEST(BuiltinPrompt, FillsEveryPlaceholderInOrder) {
  std::string p = fill_builtin_prompt("  - `/w/inputs/{{work}}.dxf`", "/w/outputs", "/w/work", "English");
  EXPECT_EQ(p.find("{{"), std::string::npos);
  // The work step runs after the drawings went in and acts inside them too.
  EXPECT_NE(p.find("  - `/w/inputs//w/work.dxf`\r\n- Deliverables: `/w/outputs`\r\n"), std::string::npos);
  EXPECT_NE(p.find("- Scratch space (deleted after the job): `/w/work`\r\n"), std::string::npos);
  EXPECT_NE(p.find("`/w/outputs/report.md` in English, with"), std::string::npos);
  EXPECT_NE(p.find("Finish with a short reply in English that"), std::string::npos);

  EXPECT_EQ(report_language("en"), "English");
  EXPECT_EQ(report_language("zh-CN"), "Simplified Chinese (简体中文)");
  // The locale is matched exactly, and "EN" falls through to Simplified Chinese rather than to
  // English.
  EXPECT_EQ(report_language("EN"), "Simplified Chinese (简体中文)");
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // single "a" left over stays.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
}

TEST(WalkSkippingMacosx, FindsRegularFilesBySuffixSkippingHiddenMacosxAndLinks) {
  TempDir dir;
  const fs::path r = dir.path;
  // Suffixes match in any case, but __MACOSX is skipped only in capitals, at whatever depth. The
  // folder x.dxf is not a result itself, yet it is still searched. Names starting with a dot are
  // dropped, both files and whole folders.
  for (const char* f : {"a.b.dxf", "a/b.dxf", "a/C.DXF", "x.dxf/inner.Dxf", "deep/er/z.dxf", "note.txt",
                        "a.dxf.bak", "._a.dxf", ".hidden/h.dxf", "__MACOSX/m.dxf", "sub/__MACOSX/m.dxf",
                        "__macosx/kept.dxf"})
    write_file(r / f);
  TempDir elsewhere;
  write_file(elsewhere.path / "linked.dxf");
  // Neither a linked folder nor a linked file may add a result, so a walk stays inside its root.
  fs::create_directory_symlink(elsewhere.path, r / "via-link");
  fs::create_symlink(elsewhere.path / "linked.dxf", r / "link.dxf");
  // Named like drawings, but no agent can read them as such (a FIFO would
  // block the reader for ever).
  ASSERT_EQ(::mkfifo((r / "a" / "pipe.dxf").c_str(), 0644), 0);
  BoundSocket socket(r / "sock.dxf");

  auto got = walk_skipping_macosx(r, kDrawingSuffixes);
  ASSERT_TRUE(got);
  // Component order: "a/..." before "a.b.dxf" although '.' < '/'.
  EXPECT_EQ(texts(*got), (std::vector<std::string>{(r / "__macosx/kept.dxf").native(), (r / "a/C.DXF").native(),
                                                   (r / "a/b.dxf").native(), (r / "a.b.dxf").native(),
                                                   (r / "deep/er/z.dxf").native(),
                                                   (r / "x.dxf/inner.Dxf").native()}));
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(walk_skipping_macosx(r / "missing", kDrawingSuffixes));
}

TEST(RelativeNames, StripsWholeLeadingComponentsOnly) {
  // /w/inputs2 shares the characters of /w/inputs but not the component, so it comes back whole,
  // as does a path from elsewhere.
  EXPECT_EQ(relative_names({"/w/inputs/a.dxf", "/w/inputs/p/b.dxf", "/w/inputs2/c.dxf", "/other/d.dxf"}, "/w/inputs"),
            (std::vector<std::string>{"a.dxf", "p/b.dxf", "/w/inputs2/c.dxf", "/other/d.dxf"}));
  EXPECT_EQ(relative_names({"/w/inputs/a.dxf"}, "/w/inputs/"), (std::vector<std::string>{"a.dxf"}));
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, written as the three bytes EF BF BD.
  EXPECT_EQ(relative_names({fs::path("/w/\xff.dxf")}, "/w"), (std::vector<std::string>{"\xEF\xBF\xBD.dxf"}));
  EXPECT_EQ(drawing_list_lines({"/a b/c.dxf"}), (std::vector<std::string>{"  - `/a b/c.dxf`"}));
}

TEST(PrepareBuiltinJob, ExpandsArchivesFindsDrawingsAndFillsThePrompt) {
  JobDir job;
  // The archive unpacks into a folder named after it without the suffix, and the archive is
  // removed once that succeeds.
  make_archive(job.inputs / "plans.zip", {{"a.DXF", "1"}, {"sub/b.dxf", "2"}, {"inner.zip", "not expanded"}});
  write_file(job.inputs / "top.dxf");

  auto got = job.prepare("zh-CN");
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_FALSE(fs::exists(job.inputs / "plans.zip"));
  EXPECT_TRUE(fs::exists(job.inputs / "plans" / "inner.zip"));  // archives inside archives stay packed
  EXPECT_TRUE(fs::is_directory(job.ws / "work"));
  // Names are relative to inputs and in component order, with the case of "a.DXF" kept.
  EXPECT_EQ(got->drawings, (std::vector<std::string>{"plans/a.DXF", "plans/sub/b.dxf", "top.dxf"}));

  const std::string in = job.inputs.native();
  const std::string list = "  - `" + in + "/plans/a.DXF`\n  - `" + in + "/plans/sub/b.dxf`\n  - `" + in + "/top.dxf`";
  EXPECT_EQ(got->prompt, fill_builtin_prompt(list, (job.ws / "outputs").native(), (job.ws / "work").native(),
                                             "Simplified Chinese (简体中文)"));
  // LF alone between drawing lines, CR LF around them from the template.
  EXPECT_NE(got->prompt.find("- Drawings (DXF, read-only):\r\n" + list + "\r\n- Deliverables"), std::string::npos);
}

TEST(PrepareBuiltinJob, CodedFailures) {
  {
    JobDir job;
    write_file(job.inputs / "notes.txt");
    // This archive unpacks without trouble, so the failure comes from the later search finding no
    // drawing in either the folder or the archive.
    make_archive(job.inputs / "empty.zip", {{"readme.txt", "no drawings"}});
    auto got = job.prepare();
    ASSERT_FALSE(got);
    ASSERT_TRUE(coded(got.error()));
    EXPECT_EQ(coded(got.error())->code, "no_dxf_inputs");
    EXPECT_EQ(coded(got.error())->params, Json::object());
    // A job refused for lack of drawings ends without a work folder.
    EXPECT_FALSE(fs::exists(job.ws / "work"));
  }
  {
    JobDir job;
    write_file(job.inputs / "x.zip", "damaged");
    auto got = job.prepare();
    ASSERT_FALSE(got);
    ASSERT_TRUE(coded(got.error()));
    EXPECT_EQ(coded(got.error())->code, "archive_unreadable");
    // The text shown for the failure names the archive first and then the cause; params carries
    // the same name separately.
    EXPECT_TRUE(job_failure_text(got.error()).starts_with("Could not unpack x.zip: could not unpack the archive: "))
        << job_failure_text(got.error());
    EXPECT_EQ(coded(got.error())->params, (Json{{"name", "x.zip"}}));
    EXPECT_TRUE(fs::exists(job.inputs / "x.zip"));  // a failure leaves the archive in place
  }
  {
    JobDir job;  // a folder named like an archive is handed over like a file
    fs::create_directories(job.inputs / "old.zip");
    // One usable drawing does not rescue the job: an archive that cannot be opened fails the whole
    // preparation.
    write_file(job.inputs / "a.dxf");
    auto got = job.prepare();
    ASSERT_FALSE(got);
    ASSERT_TRUE(coded(got.error()));
    EXPECT_EQ(coded(got.error())->code, "archive_unreadable");
  }
}
