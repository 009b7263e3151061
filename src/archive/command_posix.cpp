#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "archive/command.hpp"
#include "platform/locale.hpp"
#include "platform/process.hpp"
#include "util/async/join_handle.hpp"

extern char** environ;

namespace korvane {

namespace {

namespace fs = std::filesystem;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kChunk = 64 * 1024;

struct Collected {
  std::string text;
  boost::system::error_code error;
};

// The worker's own environment, as the host's shell would run the unpacking,
// but always with a UTF-8 locale: bsdtar converts entry names between the
// archive's UTF-8 and the locale's character set, and in "C" (no LANG, as
// under a service manager) it refuses every name outside ASCII. Under UTF-8
// that conversion leaves the bytes as they are stored.
platform::SpawnSpec with_host_surroundings(std::vector<std::string> argv, const fs::path& cwd) {
  platform::SpawnSpec plan;
  plan.argv = std::move(argv);
  std::error_code ec;
  plan.cwd = cwd.empty() ? fs::current_path(ec) : cwd;
  if (ec) plan.cwd = "/";
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    plan.env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  platform::force_utf8_locale(plan.env);
  return plan;
}

// Reads `fd` to its end; with no sink the bytes are dropped.
Task<void> collect(Executor ex, int fd, std::shared_ptr<Collected> sink) {
  Descriptor sd(ex, fd);
  std::string buf(kChunk, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::eof && sink) sink->error = ec;
      co_return;
    }
    if (sink) sink->text.append(buf, 0, n);
  }
}

// The child has exited but is not reaped yet, so its status can still be read.
bool exited_zero(int pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
}

Error system_error_of(const boost::system::error_code& ec) { return Error(std::system_category().message(ec.value())); }

}  // namespace

std::optional<std::uint64_t> file_size_limit_in_force() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

Task<Result<PipedRun>> run_piped(std::vector<std::string> producer_argv, std::vector<std::string> consumer_argv,
                                 PipeFilter pass, fs::path cwd) {
  auto ex = co_await asio::this_coro::executor;
  auto producer = platform::ChildProcess::spawn(with_host_surroundings(std::move(producer_argv), cwd));
  if (!producer) co_return std::move(producer).error();
  auto consumer = platform::ChildProcess::spawn(with_host_surroundings(std::move(consumer_argv), cwd));
  if (!consumer) co_return std::move(consumer).error();

  platform::ChildPipes from = producer->take_pipes();
  platform::ChildPipes to = consumer->take_pipes();
  // Neither reads what the worker would send it on standard input but the
  // consumer; the producer sees its end at once.
  Descriptor(ex, from.stdin_fd).close();

  auto producer_err = std::make_shared<Collected>();
  auto consumer_err = std::make_shared<Collected>();
  JoinHandle producer_err_task = spawn_task(ex, collect(ex, from.stderr_fd, producer_err));
  JoinHandle consumer_err_task = spawn_task(ex, collect(ex, to.stderr_fd, consumer_err));
  JoinHandle consumer_out_task = spawn_task(ex, collect(ex, to.stdout_fd, nullptr));

  PipedRun run;
  boost::system::error_code read_error;
  {
    Descriptor source(ex, from.stdout_fd);
    Descriptor sink(ex, to.stdin_fd);
    std::string buf(kChunk, '\0');
    std::string passed;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await source.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::eof) read_error = ec;
        break;
      }
      passed.clear();
      if (!pass(std::string_view(buf.data(), n), passed)) {
        run.stopped = true;
        producer->kill_group();
        consumer->kill_group();
        break;
      }
      if (passed.empty()) continue;
      co_await asio::async_write(sink, asio::buffer(passed), asio::redirect_error(asio::use_awaitable, ec));
      // A consumer that gave up says why on its standard error.
      if (ec) break;
    }
  }  // closing both ends lets the consumer see the end and a producer we left exit

  co_await producer->exited();
  co_await consumer->exited();
  run.producer.exited_zero = exited_zero(producer->pid());
  run.consumer.exited_zero = exited_zero(consumer->pid());
  // Whatever the commands left running in their groups ends with them.
  co_await producer->kill_and_reap();
  co_await consumer->kill_and_reap();
  co_await producer_err_task.join();
  co_await consumer_err_task.join();
  co_await consumer_out_task.join();

  for (const auto& ec : {read_error, producer_err->error, consumer_err->error})
    if (ec) co_return system_error_of(ec);
  run.producer.err = std::move(producer_err->text);
  run.consumer.err = std::move(consumer_err->text);
  co_return run;
}

}  // namespace korvane
