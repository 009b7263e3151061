#include "config/settings.hpp"

#include "platform/env.hpp"

namespace korvane {

std::optional<std::filesystem::path> config_dir() {
  auto home = platform::get_env("HOME");
  if (!home) return std::nullopt;
  std::filesystem::path base(*home);
  auto now = base / ".korvane-worker";
  auto old = base / ".pelmo-worker";
  std::error_code ec;
  if (std::filesystem::exists(now, ec)) return now;
  if (std::filesystem::exists(old, ec)) return old;
  return now;
}

std::string worker_name(const std::optional<std::string>& name) { return name ? *name : platform::host_name(); }

Result<std::filesystem::path> work_root(const std::optional<std::string>& work_dir) {
  if (work_dir) return std::filesystem::path(*work_dir);
  if (auto dir = config_dir()) return *dir / "jobs";
  return Error("HOME is not set; pass --work-dir");
}

}  // namespace korvane
