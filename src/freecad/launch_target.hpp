// How the worker starts FreeCAD when its RPC server does not answer.
#pragma once

#include <filesystem>
#include <string>

namespace korvane {

struct FreecadLaunch {
  enum class Kind {
    AppBundle,   // a macOS application bundle, started through `open`
    Executable,  // the FreeCAD program itself
  };
  Kind kind = Kind::Executable;
  std::filesystem::path path;

  bool operator==(const FreecadLaunch&) const = default;
};

// The target's path for people: the bundle's path for a bundle, never
// "open"; invalid UTF-8 replaced.
std::string launch_path_text(const FreecadLaunch& launch);

}  // namespace korvane
