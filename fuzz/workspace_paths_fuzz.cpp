// Names and paths that reach the workspace from outside: an agent's file
// request, kept inside a scratch workspace with links in and out of it, and
// the input-file names the backend gives, cut at NUL bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "check.hpp"
#include "platform/workspace_paths.hpp"
#include "runner/workspace_files.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// <base>/w/j1 is the workspace, with <base>/w/j10 and <base>/outside beside it.
struct Scratch {
  fs::path base;
  fs::path root;

  Scratch() {
    // The temporary directory is made canonical first, because check_request compares resolved
    // paths with this root, and a link in the prefix would make them differ. The process id keeps
    // parallel runs apart.
    base = fs::canonical(fs::temp_directory_path()) / ("korvane-fuzz-ws-" + std::to_string(getpid()));
    root = base / "w" / "j1";
    fs::create_directories(root / "inputs");
    fs::create_directories(root / "outputs" / "deep");
    fs::create_directories(base / "w" / "j10");
    fs::create_directories(base / "outside");
    std::ofstream(root / "inputs" / "a.dxf") << "x";
    std::ofstream(base / "outside" / "secret.txt") << "x";
    fs::create_symlink(base / "outside", root / "dir-link");
    fs::create_symlink(base / "outside" / "secret.txt", root / "file-link");
    // The target is never created, so this link leads to a name that does not exist.
    fs::create_symlink(root / "missing-target", root / "dangling");
    fs::create_symlink("inputs", root / "inside-link");
    // A link to itself cannot be resolved. Relative targets count from the link's own directory,
    // so "../j10" below means the sibling workspace.
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("../j10", root / "sibling-link");
  }
  ~Scratch() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Component-wise, so <base>/w/j10 is not inside <base>/w/j1.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // The root's components must all lead the path: "j10" differs from "j1", a path that ends early
  // fails, and the root itself counts as inside.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void check_request(const fs::path& root, std::string_view requested) {
  auto got = resolve_workspace_path(root, requested);
  if (!got.ok()) return;
  fuzz::check(inside(*got, root), "an accepted request lies inside the workspace as written");
  // What the system opens ends at the first NUL byte.
  const fs::path opened(got->native().c_str());
  std::error_code ec;
  // The existing part of the path is resolved and the rest kept, so a file not yet created can be
  // checked too. A path that cannot be resolved skips the last check.
  const fs::path real = fs::weakly_canonical(opened, ec);
  if (!ec) fuzz::check(inside(real, root), "an accepted request lies inside the workspace once links are followed");
}

bool dot_name(const std::string& name) { return name == "." || name == ".."; }

void check_names(std::string_view input) {
  // Shared by all names of one input, so that repeated names have to be told apart.
  std::set<std::string> used;
  size_t count = 0;
  for (const auto& given : fuzz::split_at_nul(input)) {
    const std::string safe = safe_file_name(given);
    fuzz::check(!safe.empty() && !dot_name(safe), "a safe name is one real name");
    // The length is given because a string built from the bare literal would end before the NUL.
    fuzz::check(safe.find_first_of(std::string("/\0", 2)) == std::string::npos, "a safe name is one path component");
    fuzz::check(is_valid_utf8(safe), "a safe name is valid UTF-8");

    const size_t before = used.size();
    const std::string unique = unique_name(safe, used);
    fuzz::check(used.size() == before + 1 && used.count(unique) == 1, "a unique name is new and kept");
    ++count;

    const std::string stored = storage_file_name(given);
    fuzz::check(!stored.empty() && !dot_name(stored), "a storage name is one real name");
    for (char c : stored) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
      fuzz::check(allowed, "a storage name holds only letters, digits, '-', '_' and '.'");
    }
  }
  // An empty input still counts one name, the empty one.
  fuzz::check(used.size() == count, "every unique name differs from the others");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // Built on the first input and reused for the rest of the process, then removed at exit.
  static const Scratch scratch;
  const std::string_view input = fuzz::as_text(data, size);
  check_request(scratch.root, input);
  check_names(input);
  return 0;
}
