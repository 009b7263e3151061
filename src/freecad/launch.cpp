#include "freecad/launch.hpp"

#include "freecad/rpc_url.hpp"
#include "platform/path_lookup.hpp"
#include "platform/launch.hpp"
#include "platform/locale.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Variables of the worker's own settings and credentials, never handed to
// a program it starts.
constexpr std::string_view kPrivateEnvPrefixes[] = {"KORVANE_", "PELMO_", "SUPABASE_"};


}  // namespace

std::string launch_path_text(const FreecadLaunch& launch) { return path_text(launch.path); }

std::optional<FreecadLaunch> resolve_freecad_launch(const std::optional<std::string>& setting,
                                                    const std::optional<std::string>& path_var) {
  std::string_view value = setting ? trim_white_space(*setting) : std::string_view{};
  if (equals_ascii_nocase(value, "off")) return std::nullopt;
  if (!value.empty()) {
    std::filesystem::path path{std::string(value)};
    // The last component decides, also when the bundle is written with a trailing '/'.
    std::string_view last = value;
    while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
    auto kind = std::filesystem::path(std::string(last)).extension() == ".app" ? FreecadLaunch::Kind::AppBundle
                                                                               : FreecadLaunch::Kind::Executable;
    return FreecadLaunch{kind, std::move(path)};
  }
  if (!path_var) return std::nullopt;
  for (auto name : kFreecadProgramNames) {
    if (auto hit = find_on_path(name, *path_var)) return FreecadLaunch{FreecadLaunch::Kind::Executable, *hit};
  }
  return std::nullopt;
}

bool is_local_rpc_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

FreecadClient launch_only_if_local(FreecadClient client, std::optional<FreecadLaunch> launch) {
  auto url = parse_rpc_url(client.rpc_url);
  client.launch = (url && is_local_rpc_host(url->host)) ? std::move(launch) : std::nullopt;
  return client;
}

std::vector<std::string> freecad_launch_argv(const FreecadLaunch& launch) {
  if (launch.kind == FreecadLaunch::Kind::AppBundle) return {"open", "-g", "-a", launch.path.native()};
  return {launch.path.native()};
}

EnvPairs freecad_launch_env(const EnvPairs& worker_env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : worker_env) {
    bool is_private = false;
    for (auto prefix : kPrivateEnvPrefixes) is_private = is_private || entry.first.starts_with(prefix);
    if (!is_private) out.push_back(entry);
  }
  return out;
}

// FreeCAD's embedded Python and Qt take their file-name encoding from the
// locale; in "C" (no LANG, as under a service manager) they cannot open or
// export a drawing or model named in Chinese. So without a usable UTF-8
// locale of the operator's, FreeCAD gets C.UTF-8; a usable one is kept with
// its language.
Status launch_freecad(const FreecadLaunch& launch, const std::vector<std::pair<std::string, std::string>>& worker_env) {
  auto env = freecad_launch_env(worker_env);
  if (!platform::env_gives_utf8_locale(env)) platform::force_utf8_locale(env);
  return platform::spawn_detached(freecad_launch_argv(launch), env)
      .context("could not start FreeCAD (" + launch_path_text(launch) + ")");
}

}  // namespace korvane
