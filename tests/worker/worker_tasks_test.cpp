// The worker loop's helper activities against the fake backend: finish_job
// retries, the heartbeat and the job cancellation watcher, with their
// periods shortened. What counts is what reached the backend and which
// lines were logged.
#include "worker/worker_tasks.hpp"

#include <gtest/gtest.h>


#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "../support/backend_session.hpp"
#include "../support/log_capture.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::testing::FakeBackend;
using korvane::testing::LogCapture;

namespace {

// The default backend: one worker account, one running job, and both functions answering 204.
// Tests put scripted routes in front of it, and once those are used up the answers here apply
// again.
Json scenario() {
  return Json::parse(R"({
    "accounts": {"worker@example.test": {"password": "pw", "app_metadata": {"role": "worker"}}},
    "tables": {"jobs": [{"id": "j1", "status": "running"}]},
    "rpc": {"finish_job": {"status": 204}, "worker_heartbeat": {"status": 204}}
  })");
}

// The fake keeps each body as text, so it is parsed here. The array follows the order in which the
// fake lists the requests, which lets tests compare attempts by index.
Json rpc_bodies(const FakeBackend& fake, const std::string& function) {
  Json out = Json::array();
  for (const auto& r : fake.requests_to("/rest/v1/rpc/" + function)) out.push_back(Json::parse(r["body"].get<std::string>()));
  return out;
}

// Waits until `done` holds, far longer than a loaded machine needs; whether
// it holds.
template <class F>
Task<bool> until(F done) {
  // At most 6000 pauses of 10 ms, about a minute. The co_await hands the event loop to the task
  // under test; a blocking sleep here would keep that task from ever making progress.
  for (int i = 0; i < 6000 && !done(); ++i) co_await sleep_for(10ms);
  co_return done();
}

// A refused finish_job call. The route carries no "times", so it answers one request and is then
// used up. Without a code the "code" key is left out altogether rather than sent as null.
Json failure(int status, std::optional<std::string> code) {
  Json body = {{"message", "refused"}};
  if (code) body["code"] = *code;
  return Json{{"path", "/rest/v1/rpc/finish_job"}, {"status", status}, {"json", body}};
}

// Runs finish_job_with_retry with waits that record the attempt numbers.
std::vector<std::uint32_t> finish(const std::shared_ptr<SupabaseClient>& client) {
  // One entry for each wait, not for each request: a first attempt that succeeds leaves the list
  // empty.
  std::vector<std::uint32_t> waited;
  block_on(finish_job_with_retry(client, "j1", "failed", std::string("summary"), std::nullopt,
                                 [&](std::uint32_t attempt) {
                                   waited.push_back(attempt);
                                   // A zero wait keeps the retries in order without the real 2 to
                                   // 32 seconds.
                                   return Seconds(0);
                                 }));
  return waited;
}

}  // namespace

TEST(FinishJob, FirstSuccessSendsOnceAndLogsNothing) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  LogCapture logs;
  EXPECT_TRUE(finish(client).empty());
  auto bodies = rpc_bodies(fake, "finish_job");
  ASSERT_EQ(bodies.size(), 1u);
  // The missing error is sent as an explicit null, not left out. The text comparison pins this
  // along with the argument names.
  EXPECT_EQ(to_json_text(bodies[0]),
            R"({"p_error":null,"p_job_id":"j1","p_result_summary":"summary","p_status":"failed"})");
  EXPECT_TRUE(logs.lines().empty());
}

// A 500 and a 503 are each followed by a wait, while code P0002 ends the loop at once. That makes
// three requests but only waits 1 and 2, and the end is logged at INFO, not as giving up.
TEST(FinishJob, JobNoLongerActiveEndsTheRetries) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  fake.script(Json::array({failure(500, std::nullopt), failure(503, std::nullopt), failure(400, "P0002")}));
  LogCapture logs;
  EXPECT_EQ(finish(client), (std::vector<std::uint32_t>{1, 2}));
  auto bodies = rpc_bodies(fake, "finish_job");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bodies[2]);  // every attempt sends the same arguments
  EXPECT_EQ(logs.count("WARN korvane_worker::worker: finish_job failed: rpc finish_job: 500 Internal Server Error: refused job=j1 attempt=1"), 1u);
  EXPECT_EQ(logs.count("finish_job failed: rpc finish_job: 503 Service Unavailable: refused job=j1 attempt=2"), 1u);
  EXPECT_EQ(logs.count("INFO korvane_worker::worker: job is no longer active (cancelled?) job=j1"), 1u);
  EXPECT_EQ(logs.count("giving up"), 0u);
}

TEST(FinishJob, GivesUpAfterFiveFailuresAndTheirWaits) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  Json route = failure(500, std::nullopt);
  // A null "times" keeps the route in force for every request, so no attempt can fall through to
  // the 204 of the scenario.
  route["times"] = nullptr;
  fake.script(route);
  LogCapture logs;
  // The fifth failure is waited for as well, before the error line, so there are as many waits as
  // requests.
  EXPECT_EQ(finish(client), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rpc_bodies(fake, "finish_job").size(), 5u);
  EXPECT_EQ(logs.count("finish_job failed"), 5u);
  EXPECT_EQ(logs.count("attempt=5"), 1u);
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ERROR korvane_worker::worker: giving up on finish_job job=j1"), std::string::npos);
}

// Only the exact code P0002 ends the retries; a different case or one more character does not.
// Each route fails once and the scenario then answers 204, so every case makes one wait and two
// requests.
TEST(FinishJob, OtherFailuresAreRetriedLikeAnyOther) {
  struct Case {
    const char* what;
    Json route;
  };
  // A 200 is not enough: a body that does not parse as JSON counts as a failed attempt and is sent
  // again.
  Json non_json = {{"path", "/rest/v1/rpc/finish_job"}, {"status", 200}, {"body", "not json"}};
  const Case cases[] = {
      {"code 42501", failure(403, "42501")},
      {"no code", failure(400, std::nullopt)},
      {"lower-case code", failure(400, "p0002")},
      {"longer code", failure(400, "P00021")},
      {"success that is not JSON", non_json},
  };
  for (const auto& c : cases) {
    FakeBackend fake(scenario());
    auto client = connect_ok(fake);
    fake.script(c.route);
    LogCapture logs;
    EXPECT_EQ(finish(client), (std::vector<std::uint32_t>{1})) << c.what;
    EXPECT_EQ(rpc_bodies(fake, "finish_job").size(), 2u) << c.what;
    EXPECT_EQ(logs.count("job is no longer active"), 0u) << c.what;
  }
}

namespace {

constexpr const char* kClaimPath = "/rest/v1/rpc/claim_next_job";
constexpr const char* kHeartbeatPath = "/rest/v1/rpc/worker_heartbeat";

// A route that answers after `hold` seconds, or never when the client
// hangs up first.
Json held(const char* path, double hold, Json reply) {
  Json route = {{"path", path}, {"hold", hold}, {"status", 200}};
  // A null reply stands for a function without a result: the status becomes 204 and no body is
  // set.
  if (reply.is_null()) {
    route["status"] = 204;
  } else {
    route["json"] = std::move(reply);
  }
  return route;
}

// Whether the fake saw the worker end the one request to `path`.
bool ended_by_client(const FakeBackend& fake, const char* path) {
  // Polls for up to about 6 seconds, because the fake may note the end of a transfer a little
  // after the client gave up. The blocking sleep is fine here, since callers use this after
  // block_on has returned.
  for (int i = 0; i < 600; ++i) {
    Json reqs = fake.requests_to(path);
    // With more than one request to the path this never matches and the result is false, so a
    // repeated call fails the check too.
    if (reqs.size() == 1 && reqs[0].contains("released_by")) return reqs[0]["released_by"] == "client";
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

// The grace runs from the stop, not from the start of the claim. Without a stop, a reply after 600
// ms is taken although the grace is 100 ms. With a stop, the reply is taken within 3000 ms, and
// the claim is given up after 300 ms when none comes.
TEST(Claim, AStopLeavesTheClaimItsGraceThenGivesItUp) {
  struct Case {
    const char* what;
    double hold;  // seconds until the backend answers
    bool stop;    // whether the stop comes once the claim has reached the backend
    std::chrono::milliseconds grace;
    bool job;     // whether the job is taken, else the claim is given up
  };
  const Case cases[] = {
      {"no stop: a slow reply is waited for past the grace", 0.6, false, 100ms, true},
      {"a reply within the grace after the stop is taken", 0.6, true, 3000ms, true},
      {"no reply within the grace", 300, true, 300ms, false},
  };
  for (const auto& c : cases) {
    FakeBackend fake(scenario());
    auto client = connect_ok(fake);
    fake.script(held(kClaimPath, c.hold, Json{{"id", "j1"}, {"title", "Part"}, {"instructions", "Model it"}, {"status", "claimed"}}));
    CancellationToken stop;
    // Three layers: the outer optional is set once the claim call returned, the Result tells reply
    // from failure, and the inner optional tells whether there was a job to take.
    std::optional<Result<std::optional<Job>>> got;
    std::chrono::steady_clock::duration after_stop{};
    block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::chrono::steady_clock::time_point stopped_at{};
      // Named: the coroutine keeps referring to the lambda's captures.
      auto stop_at_arrival = [&]() -> Task<void> {
        // Ends at once when the case has no stop, so that the join below does not hang.
        if (!c.stop) co_return;
        // Stopping only after the request arrived makes sure that the claim is really in flight,
        // the case in which the backend may already have handed out the job.
        EXPECT_TRUE(co_await until([&] { return !fake.requests_to(kClaimPath).empty(); }));
        stopped_at = std::chrono::steady_clock::now();
        stop.cancel();
      };
      // Started before the claim, because the next line suspends this coroutine until the claim is
      // settled.
      JoinHandle stopper = spawn_task(ex, stop_at_arrival());
      got = co_await claim_unless_stopped(client, {}, {}, stop, c.grace);
      // Meaningful only after a stop; otherwise stopped_at is still the clock's epoch. It is read
      // for the given-up case alone.
      after_stop = std::chrono::steady_clock::now() - stopped_at;
      // The stopper refers to locals of this coroutine and of the test, so it has to finish before
      // they go out of scope.
      co_await stopper.join();
    }());
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(fake.requests_to(kClaimPath).size(), 1u) << c.what;
    if (c.job) {
      ASSERT_TRUE(got->ok()) << c.what << ": " << got->error().one_line();
      ASSERT_TRUE(got->value()) << c.what;
      EXPECT_EQ(got->value()->id, "j1") << c.what;
      continue;
    }
    // Giving up is an error, not an empty result: "no job" would hide that the backend may have
    // assigned one.
    ASSERT_FALSE(got->ok()) << c.what;
    EXPECT_EQ(got->error().one_line(),
              "rpc claim_next_job: no reply 300 ms after the stop; the backend may have applied it");
    EXPECT_GE(after_stop, c.grace);
    EXPECT_TRUE(ended_by_client(fake, kClaimPath)) << "the transfer is ended, not left running";
  }
}

// The call has its own limit, so a backend that never answers holds it up for 200 ms rather than
// for the 300 s of the route.
TEST(OfflineHeartbeat, SentOnceAndGivenUpAfterItsLimit) {
  struct Case {
    const char* what;
    double hold;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"answered", 0, std::nullopt},
      {"never answered", 300, "rpc worker_heartbeat: no reply within 200 ms"},
  };
  for (const auto& c : cases) {
    FakeBackend fake(scenario());
    auto client = connect_ok(fake);
    fake.script(held(kHeartbeatPath, c.hold, nullptr));
    Status sent = block_on(mark_offline(client, 200ms));
    // Success becomes an empty optional, so one comparison covers both the outcome and the error
    // text.
    EXPECT_EQ(sent.ok() ? std::optional<std::string>() : sent.error().one_line(), c.error) << c.what;
    auto bodies = rpc_bodies(fake, "worker_heartbeat");
    // One request even after the time limit: the offline heartbeat is not retried.
    ASSERT_EQ(bodies.size(), 1u) << c.what;
    EXPECT_EQ(to_json_text(bodies[0]), R"({"p_status":"offline"})") << c.what;
    if (c.error) {
      EXPECT_TRUE(ended_by_client(fake, kHeartbeatPath)) << c.what;
    }
  }
}

// The owner wakes at the given times (after the start) and takes every
// tick due by then, back to back, before it waits again.
TEST(TickSchedule, KeepsAFixedScheduleAndCatchesUpOverdueTicks) {
  using std::chrono::milliseconds;
  struct Wake {
    milliseconds at;
    int taken;          // ticks due then, taken back to back
    milliseconds next;  // when the next falls due afterwards
  };
  struct Case {
    const char* what;
    milliseconds period;
    std::vector<Wake> wakes;
  };
  const Case cases[] = {
      {"the first tick is due at the start", 400ms, {{0ms, 1, 400ms}}},
      {"nothing is due before its time", 400ms, {{0ms, 1, 400ms}, {399ms, 0, 400ms}, {400ms, 1, 800ms}}},
      {"woken on time, one tick each", 400ms, {{0ms, 1, 400ms}, {400ms, 1, 800ms}, {800ms, 1, 1200ms}}},
      {"a late wake moves no later tick", 400ms, {{0ms, 1, 400ms}, {700ms, 1, 800ms}, {800ms, 1, 1200ms}}},
      {"busy past three periods: ticks 1 to 3 at once, tick 4 in its place",
       400ms,
       {{0ms, 1, 400ms}, {1400ms, 3, 1600ms}, {1600ms, 1, 2000ms}}},
      {"first taken late: the missed ones come too", 400ms, {{1000ms, 3, 1200ms}}},
      {"a wake exactly on a later tick takes it as well", 100ms, {{0ms, 1, 100ms}, {300ms, 3, 400ms}}},
  };
  // An arbitrary fixed start. All times are derived from it and handed in, so the results do not
  // depend on the speed of the machine.
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  for (const auto& c : cases) {
    TickSchedule schedule(start, c.period);
    for (const auto& w : c.wakes) {
      int taken = 0;
      // Each taken() moves the due time on by one period, which ends the loop. With a period of
      // 400 ms and a wake at 1400 ms, the ticks of 400, 800 and 1200 ms are taken and 1600 ms is
      // next.
      while (schedule.due(start + w.at)) {
        schedule.taken();
        ++taken;
      }
      EXPECT_EQ(taken, w.taken) << c.what << " at " << w.at.count() << " ms";
      EXPECT_EQ(schedule.next() - start, w.next) << c.what << " at " << w.at.count() << " ms";
    }
  }
}

// The timer on the real clock. Only what lateness cannot undo is checked:
// no tick completes before its time, and once the owner was busy past three
// periods, the three missed ticks are all due.
TEST(PeriodicTimer, KeepsItsScheduleOnTheRealClock) {
  block_on([]() -> Task<void> {
    const auto period = 20ms;
    // The timer's own start lies somewhere between before and after. Each check uses the end that
    // makes it hold however long the construction took.
    const auto before = std::chrono::steady_clock::now();
    PeriodicTimer timer(period);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(timer.due()) << "the first tick is due at once";
    co_await timer.tick();
    // 3.5 periods after the latest possible start, 70 ms, the ticks of 20, 40 and 60 ms are surely
    // due. Tick 4 may be due as well on a slow machine, so nothing is claimed about it here.
    co_await sleep_until(after + period * 7 / 2);
    for (int k = 1; k <= 3; ++k) {
      EXPECT_TRUE(timer.due()) << "tick " << k << " is overdue";
      co_await timer.tick();
    }
    co_await timer.tick();
    // Measured from before, which is no later than the timer's start, so a tick 4 on schedule can
    // never come out below 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, period * 4) << "tick 4 comes in its place";
  }());
}

// The loop reads the drain token for each heartbeat: p_status is null until the token is cancelled
// and "draining" afterwards. Draining does not end the loop, so the test cancels the task itself.
TEST(Heartbeat, OnePerPeriodNoneAtStartAndDrainingOnceDrained) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  // The first heartbeat is refused: logged, and the schedule goes on.
  fake.script(Json{{"path", "/rest/v1/rpc/worker_heartbeat"}, {"status", 500}, {"json", {{"message", "down"}}}});
  LogCapture logs;
  CancellationToken drain;
  size_t before_drain = 0;
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto period = 300ms;
    // Taken before the task is spawned, so the loop's own start cannot be earlier and the lower
    // bounds below hold under any delay.
    const auto start = std::chrono::steady_clock::now();
    auto task = spawn_task(ex, heartbeat_loop(period, client, drain));
    auto sent = [&] { return rpc_bodies(fake, "worker_heartbeat").size(); };
    // Each is seen no sooner than its tick: none at the start, one a period.
    EXPECT_TRUE(co_await until([&] { return sent() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, period) << "nothing is sent at the start";
    EXPECT_TRUE(co_await until([&] { return sent() >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * period);
    drain.cancel();
    // There is no co_await between the cancel and this count, so the loop cannot start a heartbeat
    // in between. The next body, at index before_drain, must therefore be the first one sent while
    // draining.
    before_drain = sent();
    EXPECT_TRUE(co_await until([&] { return sent() > before_drain; }));
    task.cancel();
    co_await task.join();
  }());
  auto bodies = rpc_bodies(fake, "worker_heartbeat");
  ASSERT_GE(before_drain, 2u);
  // Guards the index before_drain used below.
  ASSERT_GT(bodies.size(), before_drain);
  // The refused first heartbeat is among these; a failure neither changes the status sent next nor
  // repeats the call early.
  for (size_t i = 0; i < before_drain; ++i) EXPECT_EQ(to_json_text(bodies[i]), R"({"p_status":null})") << i;
  EXPECT_EQ(to_json_text(bodies[before_drain]), R"({"p_status":"draining"})");
  EXPECT_EQ(logs.count("WARN korvane_worker::worker: heartbeat failed: rpc worker_heartbeat: 500 Internal Server Error: down"),
            1u);
}

namespace {

// A snapshot of the watcher's effects: whether it cancelled the job's token, whether it set the
// abort flag, and whether its task has finished.
struct WatchResult {
  bool job_cancelled;
  bool aborted;
  bool watcher_ended;
};

// Runs the watcher with a 100 ms period until `done` holds of what it did
// so far (at most a minute), cancelling the abort token once `abort_when`
// holds (before the start when it holds then).
WatchResult watch(const std::shared_ptr<SupabaseClient>& client, std::function<bool(const WatchResult&)> done,
                  std::function<bool()> abort_when = [] { return false; }) {
  CancellationToken job_token, abort;
  // Cancelled before the task exists, so the watcher finds the abort already set when it starts.
  if (abort_when()) abort.cancel();
  bool aborted = false;
  WatchResult got{};
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn_task(ex, watch_job_cancellation("j1", client, job_token, abort, aborted, 100ms));
    // Stores every snapshot in got, so the one returned is the last that done was asked about. The
    // cancel and join that follow cannot turn watcher_ended to true in it.
    auto now = [&] { return got = WatchResult{job_token.is_cancelled(), aborted, task.finished()}; };
    EXPECT_TRUE(co_await until([&] {
      if (!abort.is_cancelled() && abort_when()) abort.cancel();
      return done(now());
    }));
    // Needed for a watcher that is still checking. It holds references to the tokens and the flag
    // above, so it must be joined before they are destroyed.
    task.cancel();
    co_await task.join();
  }());
  return got;
}

}  // namespace

// A missing row means the same as "cancelled", and other spellings leave the job running. The flag
// stays false throughout, which keeps the owner's cancellation apart from an abort.
TEST(CancellationWatcher, OwnerCancellationIsSeenByTheStatusRow) {
  struct Case {
    const char* what;
    Json rows;
    bool cancelled;
  };
  const Case cases[] = {
      {"cancelled at the start", Json::parse(R"([{"id": "j1", "status": "cancelled"}])"), true},
      {"row gone", Json::array(), true},
      {"still running", Json::parse(R"([{"id": "j1", "status": "running"}])"), false},
      {"capital first letter", Json::parse(R"([{"id": "j1", "status": "Cancelled"}])"), false},
      {"all capitals", Json::parse(R"([{"id": "j1", "status": "CANCELLED"}])"), false},
  };
  for (const auto& c : cases) {
    Json s = scenario();
    s["tables"]["jobs"] = c.rows;
    FakeBackend fake(s);
    auto client = connect_ok(fake);
    // A row that says to stop ends the watcher; one that does not is checked
    // on and on.
    auto got = watch(client, [&](const WatchResult& now) {
      // For a job that runs on, three requests are awaited: a single one would not show that the
      // watcher keeps checking.
      return c.cancelled ? now.watcher_ended : fake.requests_to("/rest/v1/jobs").size() >= 3;
    });
    EXPECT_EQ(got.job_cancelled, c.cancelled) << c.what;
    EXPECT_EQ(got.watcher_ended, c.cancelled) << c.what;
    EXPECT_FALSE(got.aborted) << c.what;
    auto checks = fake.requests_to("/rest/v1/jobs");
    // Guards checks[0] on the next line.
    ASSERT_FALSE(checks.empty()) << c.what;
    // The check asks for the status column of this job alone.
    EXPECT_EQ(checks[0]["query"], "select=status&id=eq.j1") << c.what;
    // Checked at once and then every period until the row says to stop.
    if (c.cancelled) EXPECT_EQ(checks.size(), 1u) << c.what;
    else EXPECT_GE(checks.size(), 3u) << c.what;
  }
}

TEST(CancellationWatcher, ChangeToCancelledIsSeenAtTheNextCheck) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  CancellationToken job_token, abort;
  bool aborted = false;
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn_task(ex, watch_job_cancellation("j1", client, job_token, abort, aborted, 100ms));
    // Two checks must have arrived while the row still says "running", so the cancellation seen
    // later can only come from the changed row.
    EXPECT_TRUE(co_await until([&] { return fake.requests_to("/rest/v1/jobs").size() >= 2; }));
    EXPECT_FALSE(job_token.is_cancelled());
    fake.set_scenario(Json::parse(R"({"tables": {"jobs": [{"id": "j1", "status": "cancelled"}]}})"));
    EXPECT_TRUE(co_await until([&] { return job_token.is_cancelled() && task.finished(); }));
    // No cancel is needed before this join, since the watcher ends by itself once it has seen the
    // row.
    co_await task.join();
  }());
  EXPECT_FALSE(aborted);
}

// A check that fails says nothing about the job, so the token stays untouched and the watcher goes
// on. An empty body is such a failure, unlike an empty array, which means that the row is gone.
TEST(CancellationWatcher, FailedChecksAreLoggedAtDebugAndTheJobRunsOn) {
  struct Case {
    const char* what;
    Json route;
    const char* line;
  };
  const Case cases[] = {
      {"refused", {{"path", "/rest/v1/jobs"}, {"status", 500}, {"json", {{"message", "down"}}}, {"times", nullptr}},
       "DEBUG korvane_worker::worker: cancellation check failed: select jobs: 500 Internal Server Error: down"},
      {"empty body", {{"path", "/rest/v1/jobs"}, {"status", 200}, {"body", ""}, {"times", nullptr}},
       "DEBUG korvane_worker::worker: cancellation check failed: select jobs: "},
  };
  for (const auto& c : cases) {
    FakeBackend fake(scenario());
    auto client = connect_ok(fake);
    fake.script(c.route);
    // The expected lines are at debug level, so the capture has to be opened at that level.
    LogCapture logs("debug");
    // Waiting for the line twice shows that a further check followed the first failure.
    auto got = watch(client, [&](const WatchResult&) { return logs.count(c.line) >= 2; });
    EXPECT_FALSE(got.job_cancelled) << c.what;
    EXPECT_FALSE(got.watcher_ended) << c.what;
    EXPECT_GE(logs.count(c.line), 2u) << c.what;
  }
}

TEST(CancellationWatcher, AbortSetsTheFlagAndCancelsTheJob) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  auto ended = [](const WatchResult& now) { return now.watcher_ended; };
  // Aborted once the watcher made its first check.
  auto during = watch(client, ended, [&] { return !fake.requests_to("/rest/v1/jobs").empty(); });
  EXPECT_TRUE(during.job_cancelled);
  EXPECT_TRUE(during.aborted);
  EXPECT_TRUE(during.watcher_ended);
  // Already aborted at the start: the abort wins at once or after one check.
  auto at_start = watch(client, ended, [] { return true; });
  EXPECT_TRUE(at_start.job_cancelled);
  EXPECT_TRUE(at_start.aborted);
}
