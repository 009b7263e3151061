#include "platform/workspace_paths.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// A path taken apart lexically: whether it starts at "/", and its names.
struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};

// Splits on "/" without interpreting anything but empty and "." components.
Components split_components(std::string_view text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    if (!name.empty() && name != ".") out.names.emplace_back(name);
    start = end + 1;
  }
  return out;
}

// Resolves ".." against the names before it; none when it would climb above
// the start of the path.
std::optional<Components> normalise(std::string_view text) {
  Components raw = split_components(text);
  Components out;
  out.absolute = raw.absolute;
  for (auto& name : raw.names) {
    if (name == "..") {
      if (out.names.empty()) return std::nullopt;
      out.names.pop_back();
    } else {
      out.names.push_back(std::move(name));
    }
  }
  return out;
}

// Whole components only: /w/j10 does not begin with /w/j1.
bool begins_with(const Components& path, const Components& root) {
  if (path.absolute != root.absolute || path.names.size() < root.names.size()) return false;
  return std::equal(root.names.begin(), root.names.end(), path.names.begin());
}

fs::path to_path(const Components& c) {
  std::string text = c.absolute ? "/" : "";
  for (size_t i = 0; i < c.names.size(); ++i) {
    if (i) text += '/';
    text += c.names[i];
  }
  if (text.empty()) text = ".";
  return fs::path(text);
}

// An entry that is itself a link exists whether or not its target does; any
// failure to read the entry's own status counts as missing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// The request as a message shows it, each NUL written as "\0" so that the
// text stays whole wherever it is printed.
std::string shown_with_nul(std::string_view requested) {
  std::string out;
  for (char c : requested) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view requested) {
  // The system calls take a path up to its first NUL: "notes.txt\0.bak"
  // would reach notes.txt. Such a text names no file at all.
  if (requested.find('\0') != std::string_view::npos)
    return Error("path holds a NUL character: " + shown_with_nul(requested));
  const std::string shown(requested);
  const Components root_parts = split_components(root.native());

  std::string joined = !requested.empty() && requested.front() == '/'
                           ? std::string(requested)
                           : root.native() + "/" + std::string(requested);
  auto normalised = normalise(joined);
  if (!normalised) return Error("path escapes the workspace: " + shown);
  if (!begins_with(*normalised, root_parts)) return Error("path is outside the job workspace: " + shown);

  // A relative path runs out of ancestors at its empty start; "/" always exists.
  Components probe = *normalised;
  for (;;) {
    const bool at_start = probe.names.empty();
    if (at_start && !probe.absolute) return Error("path has no existing ancestor");
    if (entry_exists(to_path(probe))) break;
    if (at_start) return Error("path has no existing ancestor");
    probe.names.pop_back();
  }

  std::error_code ec;
  fs::path canonical = fs::canonical(to_path(probe), ec);
  if (ec) return Error(ec.message());
  if (!begins_with(split_components(canonical.native()), root_parts))
    return Error("path resolves outside the job workspace: " + shown);

  return to_path(*normalised);
}

Result<fs::path> workspace_target(const fs::path& root, const fs::path& resolved, std::string_view requested) {
  // Names that do not exist yet are carried over as they are written.
  fs::path existing = resolved;
  fs::path missing;
  while (!entry_exists(existing) && existing.has_relative_path()) {
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path target = fs::canonical(existing, ec);
  if (ec) return Error(ec.message());
  if (!missing.empty()) target /= missing;
  if (!begins_with(split_components(target.native()), split_components(root.native())))
    return Error("path resolves outside the job workspace: " + std::string(requested));
  return target;
}

}  // namespace korvane
