#include "../support/temp_dir.hpp"
#include "freecad/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_freecad.hpp"
#include "freecad/rpc_url.hpp"
#include "platform/env.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

using korvane::testing::FakeFreecad;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

FreecadLaunch exe(fs::path p) { return {FreecadLaunch::Kind::Executable, std::move(p)}; }
FreecadLaunch bundle(fs::path p) { return {FreecadLaunch::Kind::AppBundle, std::move(p)}; }

}  // namespace

TEST(FreecadLaunchSetting, OffBundleOrProgram) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<FreecadLaunch> target;
  };
  const Case cases[] = {
      {" OFF ", std::nullopt},
      {"Off", std::nullopt},
      {"\xC2\xA0off\xE3\x80\x80", std::nullopt},
      {"offline", exe("offline")},
      {"/Applications/FreeCAD.app", bundle("/Applications/FreeCAD.app")},
      {"/Applications/FreeCAD.app/", bundle("/Applications/FreeCAD.app/")},
      {"/Applications/FreeCAD.APP", exe("/Applications/FreeCAD.APP")},
      {"/opt/.app", exe("/opt/.app")},
      {" /no/such/freecad\t", exe("/no/such/freecad")},
  };
  for (const auto& c : cases) {
    // PATH holds a FreeCAD that an explicit setting must never fall back to.
    TempDir dir;
    dir.file("freecad");
    EXPECT_EQ(resolve_freecad_launch(c.setting, dir.path.string()), c.target) << *c.setting;
  }
}

TEST(FreecadLaunchSetting, BlankOrAbsentSearchesPathNameByName) {
  TempDir dir;
  auto first = dir.path / "first", second = dir.path / "second", third = dir.path / "third";
  dir.file("first/FreeCAD.exe");
  fs::create_directories(dir.path / "first/freecad");  // a folder is no program
  dir.file("third/freecad");
  fs::create_directories(second);
  fs::create_symlink(dir.path / "first/FreeCAD.exe", second / "FreeCAD");
  const std::string path_var = first.string() + ":" + second.string() + ":" + third.string();

  EXPECT_EQ(resolve_freecad_launch(std::nullopt, path_var), exe(third / "freecad"));
  EXPECT_EQ(resolve_freecad_launch("   ", path_var), exe(third / "freecad"));
  EXPECT_EQ(resolve_freecad_launch("", first.string() + ":" + second.string()), exe(second / "FreeCAD"));
  EXPECT_EQ(resolve_freecad_launch(std::nullopt, first.string()), exe(first / "FreeCAD.exe"));
  EXPECT_EQ(resolve_freecad_launch(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_freecad_launch(std::nullopt, (dir.path / "none").string()), std::nullopt);
}

TEST(FreecadLaunchTarget, KeptOnlyForThisMachine) {
  struct Case {
    std::string url;
    bool kept;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9875", true},
      {"http://localhost:9875", true},
      {"http://LOCALHOST:9875/rpc", true},
      {"http://[::1]:9875", true},
      {"http://[0:0:0:0:0:0:0:1]:9875", true},
      {"http://user:pw@localhost:9875", true},
      {"http://2130706433:9875", true},
      {"http://0x7f.1:9875", true},
      {"HTTP://127.0.0.1", true},
      {" http://localhost:9875\n", true},
      {"http://local host:9875", false},
      {"http://192.168.1.5:9875", false},
      {"http://0.0.0.0:9875", false},
      {"http://127.0.0.2:9875", false},
      {"http://localhost.:9875", false},
      {"http://localhost.example:9875", false},
      {"http://127.0.0.1.5:9875", false},
      {"http://localhost:99999", false},
      {"not a url", false},
      {"localhost:9875", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto client = launch_only_if_local(freecad_rpc_client(c.url, std::nullopt), exe("/usr/bin/freecad"));
    EXPECT_EQ(client.launch.has_value(), c.kept) << c.url;
  }
  EXPECT_FALSE(launch_only_if_local(freecad_rpc_client("http://localhost:1", std::nullopt), std::nullopt).launch);
}

// URL texts that URL parsers split differently: the host the decision reads
// is the one libcurl sends the calls to, so FreeCAD is started here only
// when the calls come here.
TEST(FreecadLaunchTarget, KeptOnlyWhereTheCallsGo) {
  struct Case {
    std::string url;
    bool kept;
  };
  const Case cases[] = {
      {"http://127.0.0.1\\@example.com:9875/", false},  // sent to example.com
      {"http://example.com\\@127.0.0.1:9875/", true},
      {"http://127.0.0.1@example.com:9875/", false},
      {"http://localhost:9875@example.com/", false},
      {"http://127.0.0.1%2F@example.com:9875/", false},
      {"http://%31%32%37.0.0.1:9875/", true},
      {"http://local%68ost:9875", true},
      {"http://%5B::1%5D:9875", false},
      {"http://[::1%25lo]:9875", true},
      {"HtTp://LocalHost:9875", true},
      {"http:\\\\127.0.0.1:9875", false},  // libcurl cannot read it, so nothing is sent
      {"http:/127.0.0.1:9875", true},
      {"http://127.0.0.1#@example.com:9875", true},
  };
  for (const auto& c : cases) {
    auto client = launch_only_if_local(freecad_rpc_client(c.url, std::nullopt), exe("/usr/bin/freecad"));
    EXPECT_EQ(client.launch.has_value(), c.kept) << c.url;
  }
}

TEST(FreecadLaunchTarget, ConfusableUrlOfThisMachineIsCalledHere) {
  FakeFreecad fake;
  const std::string url = "http://elsewhere.invalid\\@127.0.0.1:" + std::to_string(fake.port());
  auto client = launch_only_if_local(freecad_rpc_client(url, std::nullopt), exe("/usr/bin/freecad"));
  EXPECT_TRUE(client.launch.has_value());
  EXPECT_TRUE(block_on(freecad_ping(client)));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(FreecadLaunchStart, CommandLineAndEnvironment) {
  EXPECT_EQ(freecad_launch_argv(bundle("/Applications/FreeCAD.app")),
            (std::vector<std::string>{"open", "-g", "-a", "/Applications/FreeCAD.app"}));
  EXPECT_EQ(freecad_launch_argv(exe("/opt/FreeCAD/bin/freecad")),
            (std::vector<std::string>{"/opt/FreeCAD/bin/freecad"}));

  const std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/bin"},        {"KORVANE_WORKER_PASSWORD", "pw"}, {"PELMO_ENGINES", "x"},
      {"SUPABASE_URL", "u"},   {"KORVANE", "kept"},               {"MY_KORVANE_X", "kept"},
      {"FREECAD_MCP_TOKEN", "kept"}};
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"PATH", "/bin"}, {"KORVANE", "kept"}, {"MY_KORVANE_X", "kept"}, {"FREECAD_MCP_TOKEN", "kept"}};
  EXPECT_EQ(freecad_launch_env(env), kept);
}

TEST(FreecadLaunchStart, ProgramRunsDetachedWithoutTheWorkersSecrets) {
  TempDir dir;
  auto out = dir.path / "out";
  auto script = dir.file("fake-freecad",
                         "#!/bin/sh\n"
                         "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; echo \"stdin=$(readlink /proc/self/fd/0)\";\n"
                         "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"pid=$$\";\n"
                         "  echo \"secret=${KORVANE_WORKER_PASSWORD-unset}\"; echo \"home=${HOME-unset}\"; } > " +
                             out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n");
  ScopedEnv secret("KORVANE_WORKER_PASSWORD", "hunter2");
  ScopedEnv home("HOME", "/home/operator");
  ASSERT_TRUE(launch_freecad(exe(script), platform::env_snapshot()).ok());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::map<std::string, std::string> seen;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(seen["args"], "0");
  EXPECT_EQ(fs::path(seen["cwd"]), fs::canonical(fs::current_path()));
  EXPECT_EQ(seen["stdin"], "/dev/null");
  // A session of its own: a Ctrl-C at the worker's terminal never reaches it.
  EXPECT_NE(seen["sid"], std::to_string(::getsid(0)));
  EXPECT_NE(seen["sid"], "");
  EXPECT_EQ(seen["secret"], "unset");
  EXPECT_EQ(seen["home"], "/home/operator");
}

TEST(FreecadLaunchStart, FailuresNameTheTargetPath) {
  TempDir dir;
  auto not_exec = dir.file("not-a-program", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv path("PATH", dir.path.string());  // no `open` here
  struct Case {
    FreecadLaunch launch;
    std::string error;
  };
  const Case cases[] = {
      {exe("/no/such/freecad"), "could not start FreeCAD (/no/such/freecad): No such file or directory (os error 2)"},
      {exe(not_exec), "could not start FreeCAD (" + not_exec.string() + "): Permission denied (os error 13)"},
      {exe("freecad-nowhere"), "could not start FreeCAD (freecad-nowhere): No such file or directory (os error 2)"},
      {bundle("/Applications/FreeCAD.app"),
       "could not start FreeCAD (/Applications/FreeCAD.app): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = launch_freecad(c.launch, platform::env_snapshot());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

TEST(FreecadLaunchStart, BundleGoesThroughOpenOnPath) {
  TempDir dir;
  auto out = dir.path / "open-args";
  dir.file("bin/open", "#!/bin/sh\necho \"$@\" > " + out.string() + ".tmp\nmv " + out.string() + ".tmp " +
                           out.string() + "\n");
  ScopedEnv path("PATH", (dir.path / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(launch_freecad(bundle("/Applications/FreeCAD.app"), platform::env_snapshot()).ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string line;
  std::getline(std::ifstream(out) >> std::ws, line);
  EXPECT_EQ(line, "-g -a /Applications/FreeCAD.app");
}
