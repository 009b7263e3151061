// Whether and how the worker may start FreeCAD, decided once per command,
// and the start itself. FreeCAD is only ever started for an RPC server on
// this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "freecad/client.hpp"
#include "freecad/launch_target.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace korvane {

// The program names searched on PATH when no launch setting is given, as
// the outer loop: every name is tried in every directory before the next.
inline constexpr std::string_view kFreecadProgramNames[] = {"freecad", "FreeCAD", "FreeCAD.exe", "freecad.exe"};

// The target a launch setting asks for: "off" (any case, trimmed) for
// none; a path otherwise, a bundle when its extension is exactly "app";
// absent or blank searches the PATH value `path_var` (none: PATH unset).
// The path is never tested here.
std::optional<FreecadLaunch> resolve_freecad_launch(const std::optional<std::string>& setting,
                                                    const std::optional<std::string>& path_var);

// True for the hosts that are this machine: "127.0.0.1", "localhost",
// "::1" and "[::1]", as a URL parser writes them.
bool is_local_rpc_host(std::string_view host);

// The client with the target kept only when its RPC URL points at this machine.
FreecadClient launch_only_if_local(FreecadClient client, std::optional<FreecadLaunch> launch);

// The command line of a start: the program itself, or `open -g -a` with the bundle.
std::vector<std::string> freecad_launch_argv(const FreecadLaunch& launch);

// The worker's environment less its own settings and credentials.
EnvPairs freecad_launch_env(const EnvPairs& worker_env);

// Starts FreeCAD detached with the part of `worker_env` that
// freecad_launch_env passes and returns once the process exists; the error
// reads "could not start FreeCAD ({})" over the operating system's.
Status launch_freecad(const FreecadLaunch& launch, const std::vector<std::pair<std::string, std::string>>& worker_env);

}  // namespace korvane
