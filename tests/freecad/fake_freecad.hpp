// Runs tests/fixtures/fake_freecad.py for one test: an XML-RPC server on
// 127.0.0.1 that records every request it receives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "util/json/json.hpp"

extern char** environ;

namespace korvane::testing {

inline std::filesystem::path fixtures_dir() {
  const char* dir = std::getenv("KORVANE_FIXTURES");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures";
}

class FakeFreecad {
 public:
  explicit FakeFreecad(const Json& config = Json::object()) {
    dir_ = tmp_.path;
    std::ofstream(dir_ / "config.json") << config.dump();
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // A version manager's shim on PATH can cost seconds per start on a busy
    // machine.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python,        (fixtures_dir() / "fake_freecad.py").string(),
                                     "--port-file", (dir_ / "port").string(),
                                     "--record",    (dir_ / "requests.jsonl").string(),
                                     "--config",    (dir_ / "config.json").string(),
                                     "--lifetime",  "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start python3");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ / "port")) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake FreeCAD did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  ~FakeFreecad() {
    ::close(stdin_);  // the fake stops when its standard input closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeFreecad(const FakeFreecad&) = delete;
  FakeFreecad& operator=(const FakeFreecad&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received so far: {"path", "headers", "body"}.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  TempDir tmp_{"korvane-fake-freecad"};
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens. The socket stays bound, never
// listening, for the object's life: a port merely released could be taken by
// another test's server in the meantime and answer where the test expects
// silence. SO_REUSEADDR lets a test start its own server on the port on purpose.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korvane::testing
