// Runs tests/fixtures/fake_proxy.py for one test: a loopback HTTPS proxy
// that accepts CONNECT with 200 and then drops or stalls the tunnel.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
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

#include "../support/temp_dir.hpp"

namespace korvane::testing {

// The constructor returns only once the script has created its port file, so url can be used
// straight away. The destructor ends the script with SIGTERM and reaps it, so each object stands
// for one running process.
class FakeProxy {
 public:
  explicit FakeProxy(const std::string& mode) {
    const char* fixtures = std::getenv("KORVANE_FIXTURES");
    std::filesystem::path script = std::filesystem::path(fixtures ? fixtures : "tests/fixtures") / "fake_proxy.py";
    dir_ = tmp_.path;
    auto port_file = dir_ / "port";
    record_ = dir_ / "connects.txt";
    pid_ = ::fork();
    // If the exec fails, the child leaves with 127. The parent does not watch for that: it shows
    // up as the port file staying away until the deadline.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, script.c_str(), "--mode", mode.c_str(), "--port-file", port_file.c_str(), "--record",
               record_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The port file is the script's sign that it is ready, looked for every 20 ms for up to 10
    // seconds.
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake proxy did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int port = 0;
    std::ifstream(port_file) >> port;
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~FakeProxy() {
    ::kill(pid_, SIGTERM);
    // The wait runs before the members are destroyed, so the script has ended by the time tmp_
    // goes.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  // The request line of every CONNECT received so far, one per line.
  std::string connects() const {
    // Read afresh on each call; while there is no record file yet, the result is an empty string.
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string url;

 private:
  pid_t pid_ = -1;
  TempDir tmp_{"korvane-fake-proxy"};
  std::filesystem::path dir_;
  std::filesystem::path record_;
};

}  // namespace korvane::testing
