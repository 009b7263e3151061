/*
 * Checks how a requested path is turned into one inside a job workspace, or refused with an exact
 * message. The fixture supplies root_, the workspace, and base_, under which the outside entries
 * lie; the tests add links and then pass requests to resolve_workspace_path. An accepted request
 * comes back as written, apart from normalising. workspace_target takes such a path later and
 * gives the place it really leads to, so a link put there in between is still noticed.
 */
#include "platform/workspace_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../support/scratch_workspace.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class WorkspacePaths : public korvane::testing::ScratchWorkspace {};

TEST_F(WorkspacePaths, AcceptedRequestsResolveToTheNormalisedPath) {
  struct Case {
    std::string requested;
    fs::path expected;  // relative to the root
  } cases[] = {
      {"inputs/a.dxf", "inputs/a.dxf"},
      {"outputs/../inputs/a.dxf", "inputs/a.dxf"},
      {"./inputs//a.dxf", "inputs/a.dxf"},
      {".", ""},
      {"", ""},
      // Not there yet: the nearest existing entry, outputs, is inside.
      {"outputs/new/model.step", "outputs/new/model.step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto got = resolve_workspace_path(root_, c.requested);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    // The root is compared on its own because joining an empty path would append a separator, and
    // "root/" is not equal to "root".
    EXPECT_EQ(*got, c.expected.empty() ? root_ : root_ / c.expected);
  }
  // An absolute request is not joined to the root: it is accepted as it stands when it lies below
  // it.
  auto absolute = resolve_workspace_path(root_, (root_ / "inputs" / "a.dxf").string());
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(*absolute, root_ / "inputs" / "a.dxf");
}

TEST_F(WorkspacePaths, RequestsOutsideTheRootAreRefusedWithTheRequestAsSent) {
  // Two links lead outside, to a file and to a folder. The third points inside the root, but to
  // nothing.
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "file-link");
  fs::create_symlink(base_ / "outside", root_ / "dir-link");
  fs::create_symlink(root_ / "missing-target", root_ / "dangling");
  // Climbs further than the root is deep, so it passes the top of the file system; that has a
  // message of its own.
  const std::string deep_climb = "../../../../../../../../../../../../../../../../etc/passwd";

  // The messages tell three cases apart: the written path lands elsewhere, it climbs above "/", or
  // it looks fine but a link leads out. For dir-link/new/file.txt the nearest existing entry is
  // dir-link, and that decides.
  struct Case {
    std::string requested;
    std::string message;
  } cases[] = {
      {"../j2/x.txt", "path is outside the job workspace: ../j2/x.txt"},
      {"../j10/x.txt", "path is outside the job workspace: ../j10/x.txt"},
      {(base_ / "w" / "j10" / "x").string(), "path is outside the job workspace: " + (base_ / "w" / "j10" / "x").string()},
      {"/etc/passwd", "path is outside the job workspace: /etc/passwd"},
      {deep_climb, "path escapes the workspace: " + deep_climb},
      {"/../etc", "path escapes the workspace: /../etc"},
      {"file-link", "path resolves outside the job workspace: file-link"},
      {"dir-link", "path resolves outside the job workspace: dir-link"},
      {"dir-link/secret.txt", "path resolves outside the job workspace: dir-link/secret.txt"},
      {"dir-link/new/file.txt", "path resolves outside the job workspace: dir-link/new/file.txt"},
      // A link whose target is missing: the system's own text, nothing written through it.
      {"dangling", std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto got = resolve_workspace_path(root_, c.requested);
    ASSERT_FALSE(got.ok()) << got->string();
    EXPECT_EQ(got.error().message(), c.message);
    // The message is the whole error: no cause is attached that could add further text to it.
    EXPECT_TRUE(got.error().causes().empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "missing-target"));
}

TEST_F(WorkspacePaths, RequestsHoldingANulAreRefusedBeforeAnythingIsLookedAt) {
  using namespace std::string_literals;
  // Each names an existing entry up to its NUL, which the system calls would
  // take for the whole path.
  std::ofstream(root_ / "notes.txt") << "notes";
  fs::create_symlink(base_ / "outside", root_ / "dir-link");
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on becoming a
  // string. Cut at its NUL, "\0" would be the empty request, and that one is accepted as the root.
  // The messages show the NUL as a visible backslash and zero.
  struct Case {
    std::string requested;
    std::string message;
  } cases[] = {
      {"notes.txt\0.bak"s, "path holds a NUL character: notes.txt\\0.bak"},
      {"inputs/a.dxf\0"s, "path holds a NUL character: inputs/a.dxf\\0"},
      {"inputs\0/new.txt"s, "path holds a NUL character: inputs\\0/new.txt"},
      {"\0"s, "path holds a NUL character: \\0"},
      {"\0\0"s, "path holds a NUL character: \\0\\0"},
      // Refused for the NUL, not for where the rest would lead.
      {"dir-link\0/../../x"s, "path holds a NUL character: dir-link\\0/../../x"},
      {root_.string() + "\0"s, "path holds a NUL character: " + root_.string() + "\\0"},
  };
  for (const auto& c : cases) {
    // Traces the message, since the request itself holds a NUL.
    SCOPED_TRACE(c.message);
    auto got = resolve_workspace_path(root_, c.requested);
    ASSERT_FALSE(got.ok()) << got->string();
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().causes().empty());
  }
}

TEST_F(WorkspacePaths, LinksThatStayInsideAreFollowed) {
  fs::create_symlink(root_ / "inputs", root_ / "in-link");
  auto got = resolve_workspace_path(root_, "in-link/a.dxf");
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  // The path as written comes back, not its canonical form.
  EXPECT_EQ(*got, root_ / "in-link" / "a.dxf");
}

TEST_F(WorkspacePaths, TargetIsTakenAgainWhenTheFileIsOpened) {
  fs::create_symlink(root_ / "inputs", root_ / "in-link");
  // Here links are resolved, unlike in the path first returned: in-link/new/x.txt becomes
  // inputs/new/x.txt although new does not exist yet.
  struct Case {
    fs::path resolved;  // relative to the root, as resolve_workspace_path gave it
    fs::path target;    // relative to the root
  } cases[] = {
      {"inputs/a.dxf", "inputs/a.dxf"},
      {"in-link/a.dxf", "inputs/a.dxf"},
      {"in-link/new/x.txt", "inputs/new/x.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = workspace_target(root_, c.resolved.empty() ? root_ : root_ / c.resolved, "asked");
    ASSERT_TRUE(got.ok()) << c.resolved << ": " << got.error().one_line();
    EXPECT_EQ(*got, c.target.empty() ? root_ : root_ / c.target) << c.resolved;
  }

  // Accepted a moment ago, then swapped for a link out of the workspace.
  auto accepted = resolve_workspace_path(root_, "outputs/model.step");
  ASSERT_TRUE(accepted.ok());
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "outputs" / "model.step");
  // The original request is handed over separately because the refusal quotes it, not the resolved
  // path.
  auto swapped = workspace_target(root_, *accepted, "outputs/model.step");
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message(), "path resolves outside the job workspace: outputs/model.step");
}

// The root is relative and does not exist, so going up from it arrives at no existing entry by
// which the request could be judged.
TEST(WorkspaceRoot, NoExistingAncestorIsRefused) {
  auto got = resolve_workspace_path("relative-root-that-does-not-exist", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "path has no existing ancestor");
}

}  // namespace
