/*
 * Turns a job's inputs folder into a filled prompt and a list of drawing names.
 * prepare_builtin_job drives it in a fixed order: archives are expanded first, so the search that
 * follows also meets drawings that came out of them; then the work folder is made and the prompt
 * filled. The first failing step ends the preparation with its error. The search and the name
 * shortening keep no state between calls.
 */
#include "builtin/builtin_job.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "archive/unpack.hpp"
#include "builtin/builtin_prompt.hpp"
#include "events/coded_error.hpp"
#include "util/blocking_fs.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

struct FoundArchive {
  fs::path path;
  // The file name with its matched suffix cut off, handed to unpack_archive.
  std::string stem;
};

// Top level of `inputs` only, and all of them before the first is expanded:
// folders made by unpacking are never taken for archives.
Result<std::vector<FoundArchive>> find_archives(const fs::path& inputs) {
  std::vector<FoundArchive> found;
  std::error_code ec;
  fs::directory_iterator it(inputs, ec);
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (auto suffix = archive_suffix(name)) found.push_back({it->path(), name.substr(0, name.size() - suffix->size())});
  }
  // A failed increment leaves its error in ec instead of throwing; without this test a half-read
  // folder would pass as a complete list.
  if (ec) return Error(ec.message());
  return found;
}

}  // namespace

Result<std::vector<fs::path>> walk_skipping_macosx(const fs::path& root, std::span<const std::string_view> suffixes) {
  KV_TRY(OpenedFolder folder, open_folder(root, FinalLink::Follow));
  KV_TRY(std::vector<fs::path> found, walk_skipping_macosx_below(folder, suffixes));
  // The shared search returns paths relative to the folder; prefixing the same root to each keeps
  // their sorted order.
  for (fs::path& p : found) p = root / p;
  return found;
}

Result<std::vector<fs::path>> walk_skipping_macosx_below(const OpenedFolder& root,
                                                         std::span<const std::string_view> suffixes) {
  std::vector<fs::path> found;
  KV_CHECK(walk_folder(root, [&](const FolderEntry& entry) {
    const std::string name = path_text(entry.below.filename());
    // The name is tested before the type, so a hidden folder is refused here and never entered;
    // returning true is what makes the walk descend.
    if (name.starts_with(".") || name == "__MACOSX") return false;
    if (entry.type == fs::file_type::directory) return true;
    // A device or a FIFO is no drawing or model, whatever its name.
    if (entry.type == fs::file_type::regular && lowercase_suffix(name, suffixes)) found.push_back(entry.below);
    return false;
  }));
  // fs::path orders by component, each compared byte by byte, so "a/b.dxf"
  // comes before "a.b.dxf".
  std::stable_sort(found.begin(), found.end());
  return found;
}

// Compares components as text and resolves neither links nor "..". With base "/w/in/",
// "/w/in/a/b.dxf" becomes "a/b.dxf", while "/w/input/b.dxf" stays whole because "input" is not
// "in".
std::vector<std::string> relative_names(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<fs::path> base_parts;
  // A trailing slash yields an empty last component, which would spoil the match with longer paths
  // if it were kept.
  for (const auto& part : base)
    if (!part.empty()) base_parts.push_back(part);

  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) {
    std::vector<fs::path> parts;
    for (const auto& part : p)
      if (!part.empty()) parts.push_back(part);
    // The length test must come first, since std::equal reads as many parts as the base has. An
    // empty base counts as leading any path.
    const bool under = parts.size() >= base_parts.size() &&
                       std::equal(base_parts.begin(), base_parts.end(), parts.begin(),
                                  [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
    if (!under) {
      names.push_back(path_text(p));
      continue;
    }
    fs::path rest;
    for (size_t i = base_parts.size(); i < parts.size(); ++i) rest /= parts[i];
    names.push_back(path_text(rest));
  }
  return names;
}

namespace {

// Each archive is expanded next to itself and then deleted; the first that
// cannot be expanded ends the preparation.
Task<Status> expand_archives(const fs::path& inputs, const UnpackSite& site) {
  auto archives = find_archives(inputs);
  if (!archives) co_return std::move(archives).error();
  for (const auto& archive : *archives) {
    Status unpacked = co_await unpack_archive(archive.path, inputs, archive.stem, site);
    if (!unpacked) co_return archive_unreadable_error(path_text(archive.path.filename()), unpacked.error());
    // Deletion waits for a successful unpack, so an archive that fails is not removed here; those
    // handled before it are already gone.
    Status removed = co_await remove_file(archive.path);
    if (!removed) co_return std::move(removed).error();
  }
  co_return Status{};
}

std::string prompt_for(const std::vector<fs::path>& drawings, const fs::path& outputs, const fs::path& work,
                       const JobOptions& options) {
  std::vector<std::string> shown;
  for (const auto& d : drawings) shown.push_back(path_text(d));
  std::string list;
  for (const auto& line : drawing_list_lines(shown)) {
    // Line breaks go between entries only, because the template has its own CR LF after the
    // placeholder.
    if (!list.empty()) list += '\n';
    list += line;
  }
  return fill_builtin_prompt(list, path_text(outputs), path_text(work), report_language(options.locale));
}

}  // namespace

Task<Result<PreparedBuiltinJob>> prepare_builtin_job(fs::path workspace, fs::path inputs, JobOptions options,
                                                     std::string job_id) {
  // Filled member by member: GCC 12 mishandles a braced aggregate in a coroutine.
  UnpackSite site;
  site.workspace = workspace;
  site.job_id = std::move(job_id);
  Status expanded = co_await expand_archives(inputs, site);
  if (!expanded) co_return std::move(expanded).error();

  auto drawings = walk_skipping_macosx(inputs, kDrawingSuffixes);
  if (!drawings) co_return std::move(drawings).error();
  if (drawings->empty()) co_return no_dxf_inputs_error();

  const fs::path outputs = workspace / "outputs";
  const fs::path work = workspace / "work";
  Status made = co_await create_dirs(work);
  if (!made) co_return std::move(made).error();

  PreparedBuiltinJob prepared;
  prepared.prompt = prompt_for(*drawings, outputs, work, options);
  prepared.drawings = relative_names(*drawings, inputs);
  co_return prepared;
}

}  // namespace korvane
