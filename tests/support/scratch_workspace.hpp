// A scratch workspace tree for tests of the workspace rules: <base>/w/j1 is
// the workspace root (canonical), with inputs/a.dxf and outputs/; <base>/w/j10
// (a name the root is a prefix of) and <base>/outside sit beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korvane::testing {

class ScratchWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = std::filesystem::canonical(std::filesystem::temp_directory_path()) / ("korvane-ws-" + std::to_string(rd()));
    root_ = base_ / "w" / "j1";
    std::filesystem::create_directories(root_ / "inputs");
    std::filesystem::create_directories(root_ / "outputs");
    std::filesystem::create_directories(base_ / "w" / "j10");
    std::filesystem::create_directories(base_ / "outside");
    touch(root_ / "inputs" / "a.dxf");
    touch(base_ / "outside" / "secret.txt");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  static void touch(const std::filesystem::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace korvane::testing
