// Requests per second of the HTTP transport against the fake backend: N
// sequential heartbeat-sized POSTs on one event loop, so every request after
// the first goes out on a kept-alive connection, as the worker's calls do.
// Prints the rate and the client's own CPU per request (the fake backend, a
// Python server, is a process of its own and not counted there).
//
//   build/http_rate_bench [REQUESTS]      from the repository root (or with
//                                         KORVANE_FIXTURES set)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/supabase/fake_backend.hpp"
#include "platform/http.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;

namespace {

constexpr int kDefaultRequests = 5000;
constexpr int kWarmUp = 100;
const char* const kPath = "/rest/v1/rpc/worker_heartbeat";

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

HttpRequest heartbeat(const std::string& base_url) {
  HttpRequest r;
  r.method = "POST";
  r.url = base_url + kPath;
  r.headers = {{"apikey", "pk-test"}, {"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}};
  r.body = R"({"p_status":null})";
  return r;
}

// Sends `n` requests one after the other; the number that failed.
Task<int> send_all(const HttpRequest& request, int n) {
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto reply = co_await http_send(request);
    if (!reply.ok() || reply->status != 204) ++failed;
  }
  co_return failed;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : kDefaultRequests;
  if (n <= 0) {
    std::fprintf(stderr, "usage: http_rate_bench [REQUESTS]\n");
    return 2;
  }
  testing::FakeBackend fake(Json::object());
  // A scripted reply: no session, and the same cheap answer every time.
  fake.script(Json{{"method", "POST"}, {"path", kPath}, {"status", 204}, {"times", nullptr}});
  HttpRequest request = heartbeat(fake.url);

  auto [failed, seconds, cpu] = block_on([&]() -> Task<std::tuple<int, double, double>> {
    co_await send_all(request, kWarmUp);
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    int failed = co_await send_all(request, n);
    double cpu = cpu_seconds() - cpu_start;
    co_return std::make_tuple(failed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                              cpu);
  }());
  std::printf("%d requests in %.3f s: %.0f requests/s, client CPU %.1f us a request\n", n, seconds, n / seconds,
              cpu / n * 1e6);
  if (failed) {
    std::fprintf(stderr, "%d requests failed\n", failed);
    return 1;
  }
  return 0;
}
