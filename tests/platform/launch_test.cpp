/*
 * Starts a shell through spawn_detached while descriptor 47 is open without close-on-exec, and
 * lets the shell report whether it sees that number. The test reads no pipe from the shell, so the
 * answer comes back through a file that it polls for.
 */
#include "platform/launch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/temp_dir.hpp"

using namespace korvane;

TEST(SpawnDetached, ProgramGetsNoDescriptorOfTheWorker) {
  // FreeCAD outlives the worker: a backend connection it inherited would
  // stay open as long as FreeCAD runs.
  constexpr int kLeaky = 47;
  ::dup2(STDERR_FILENO, kLeaky);
  korvane::testing::TempDir dir;
  auto verdict = dir.path / "verdict";
  // The verdict is written under another name and then renamed, so the poll cannot find it half
  // written.
  std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(kLeaky) + " ]; then v=leaked; else v=clean; fi; " +
                      "echo $v > " + (dir.path / "tmp").string() + " && mv " + (dir.path / "tmp").string() + " " +
                      verdict.string();
  Status started = platform::spawn_detached({"/bin/sh", "-c", probe}, {{"PATH", "/usr/bin:/bin"}});
  ::close(kLeaky);
  ASSERT_TRUE(started.ok()) << started.error().one_line();
  for (int i = 0; i < 500 && !std::filesystem::exists(verdict); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(verdict);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "clean\n");
}
