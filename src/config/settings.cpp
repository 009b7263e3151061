#include "config/settings.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {
constexpr std::string_view kFormerPrefix = "PELMO_";
constexpr std::string_view kPrefix = "KORVANE_";

// Follows links; a dangling link or an entry we may not look at counts as absent.
bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}
}  // namespace

std::optional<std::filesystem::path> config_dir(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  // An empty HOME is the empty path: the directory is then relative.
  std::filesystem::path base(*home);
  auto current = base / ".korvane-worker";
  auto former = base / ".pelmo-worker";
  if (metadata_readable(current)) return current;
  if (metadata_readable(former)) return former;
  return current;
}

std::string worker_name(const std::optional<std::string>& name) { return name ? *name : platform::host_name(); }

Result<std::filesystem::path> work_root(const std::optional<std::string>& work_dir,
                                        const std::optional<std::string>& home) {
  if (work_dir) return std::filesystem::path(*work_dir);
  if (auto dir = config_dir(home)) return *dir / "jobs";
  return Error("HOME is not set; pass --work-dir");
}

std::optional<std::pair<std::string, std::string>> legacy_env_filter(const std::string& name,
                                                                     const std::string& value) {
  if (name.compare(0, kFormerPrefix.size(), kFormerPrefix) != 0) return std::nullopt;
  std::string current = std::string(kPrefix) + name.substr(kFormerPrefix.size());
  if (platform::get_env(current)) return std::nullopt;
  return std::make_pair(std::move(current), value);
}

std::vector<std::string> copy_legacy_env() {
  // Every pair is collected before anything is set, so one carried-over
  // variable cannot influence another.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : platform::env_snapshot()) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (auto pair = legacy_env_filter(name, value)) pairs.push_back(std::move(*pair));
  }
  std::vector<std::string> former_names;
  for (const auto& [current, value] : pairs) {
    std::string former = current;
    former.replace(former.find(kPrefix), kPrefix.size(), kFormerPrefix);
    former_names.push_back(std::move(former));
    platform::set_env(current, value);
  }
  // std::string compares like memcmp, i.e. by the UTF-8 bytes.
  std::stable_sort(former_names.begin(), former_names.end());
  return former_names;
}

}  // namespace korvane
