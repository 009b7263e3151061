// Runs tests/fixtures/fake_supabase.py as a child process for one test and
// talks to its control endpoints, so client tests assert on the wire.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/temp_dir.hpp"
#include "platform/http.hpp"
#include "util/json/json.hpp"

namespace korvane::testing {

class FakeBackend {
 public:
  explicit FakeBackend(const Json& scenario) {
    const char* fixtures = std::getenv("KORVANE_FIXTURES");
    std::filesystem::path script = std::filesystem::path(fixtures ? fixtures : "tests/fixtures") / "fake_supabase.py";
    dir_ = tmp_.path;
    auto scenario_file = dir_ / "scenario.json";
    auto port_file = dir_ / "port";
    std::ofstream(scenario_file) << to_json_text(scenario);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The fake must not outlive a test binary that crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1);
      // A version manager's shim on PATH can cost a second per start.
      const char* python = std::getenv("KORVANE_PYTHON");
      if (!python) python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, script.c_str(), "--scenario", scenario_file.c_str(), "--port-file", port_file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake backend did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(port_file);
    int port = 0;
    in >> port;
    url = "http://127.0.0.1:" + std::to_string(port);
  }

  ~FakeBackend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Every request the fake received (control requests excepted), in order.
  Json requests() const { return Json::parse(control("GET", "/__fake/requests", "")); }
  // Only those to one path.
  Json requests_to(const std::string& path) const {
    Json out = Json::array();
    for (const auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  void script(const Json& routes) const { control("POST", "/__fake/script", to_json_text(routes)); }
  // Merges top-level scenario keys (accounts, expires_in, tables, ...).
  void set_scenario(const Json& keys) const { control("POST", "/__fake/scenario", to_json_text(keys)); }
  void reset() const { control("POST", "/__fake/reset", ""); }

  std::string url;

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) const {
    HttpRequest r;
    r.method = method;
    r.url = url + path;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send_blocking(r);
    if (!reply.ok()) throw std::runtime_error(reply.error().one_line());
    return reply->body;
  }

  pid_t pid_ = -1;
  TempDir tmp_{"fake-supabase"};
  std::filesystem::path dir_;
};

}  // namespace korvane::testing
