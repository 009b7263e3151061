#include "archive/unpack.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "archive/command.hpp"
#include "events/text.hpp"
#include "util/json.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The suffixes searched for are ASCII without a 'k', and the only characters
// outside ASCII whose lower case is ASCII are the Kelvin sign (to 'k') and
// U+0130 (to 'i' plus a combining dot, so never a whole ASCII tail); folding
// ASCII letters alone therefore matches a full Unicode lower-casing here.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr const char* kRunContext = "run bsdtar (install libarchive's bsdtar to unpack archives)";

}  // namespace

std::optional<std::string_view> lowercase_suffix(std::string_view name, std::span<const std::string_view> suffixes) {
  const std::string lower = ascii_lower(name);
  for (std::string_view suffix : suffixes)
    if (ends_with(lower, suffix)) return suffix;
  return std::nullopt;
}

std::optional<std::string_view> archive_suffix(std::string_view name) {
  return lowercase_suffix(name, ARCHIVE_SUFFIXES);
}

fs::path unique_unpack_path(const fs::path& folder, std::string_view stem) {
  std::string base = trim_unicode(stem);
  if (base.empty()) base = std::string(kDefaultUnpackFolder);
  fs::path candidate = folder / base;
  for (std::uint64_t n = 2;; ++n) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (ec) return candidate;
    candidate = folder / (base + " (" + std::to_string(n) + ")");
  }
}

std::string unpack_script() {
  return "ulimit -f " + std::to_string(kUnpackFileSizeLimit) +
         " && exec bsdtar -x --no-same-owner -f \"$1\" -C \"$2\"";
}

Task<Status> unpack_archive(fs::path archive, fs::path folder, std::string stem) {
  const fs::path dest = unique_unpack_path(folder, stem);

  // g++ 12 mishandles lambda temporaries inside co_await expressions, so the
  // blocking work is named before it is awaited.
  auto make_dest = [dest]() -> Status {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return Error(ec.message());
    return {};
  };
  Status created = co_await run_blocking(std::move(make_dest));
  if (!created) co_return std::move(created).error();

  std::vector<std::string> argv = {"sh", "-c", unpack_script(), "sh", archive.native(), dest.native()};
  auto run = [argv = std::move(argv)] { return run_command_capturing(argv); };
  Result<CommandOutput> ran = co_await run_blocking(std::move(run));
  if (!ran) co_return std::move(ran).error().context(kRunContext);
  if (!ran->exited_zero)
    co_return Error("could not unpack the archive: " + trim_unicode(utf8_lossy(ran->err)));

  co_return check_unpacked_tree(dest);
}

Status check_unpacked_tree(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return Error(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      fs::file_status st = it->symlink_status(ec);
      if (ec) return Error(ec.message());
      if (fs::is_symlink(st)) {
        // remove() on a link deletes the link itself, never its target.
        fs::remove(it->path(), ec);
        if (ec) return Error(ec.message());
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
      } else {
        ++files;
        if (fs::is_regular_file(st)) {
          std::uintmax_t size = it->file_size(ec);
          if (ec) return Error(ec.message());
          bytes += size;
        }
      }
    }
    if (ec) return Error(ec.message());
    if (files > MAX_UNPACKED_FILES || bytes > MAX_UNPACKED_BYTES)
      return Error("the archive expands to more than " + std::to_string(MAX_UNPACKED_FILES) + " files or 2 GiB");
  }
  return {};
}

}  // namespace korvane
