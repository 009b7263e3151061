// A job's event log against the fake backend: one insert per non-empty
// batch, milestones after the text streamed before them, dropped batches, the
// two ways the recording stops, and batches too large for memory.
#include "events/job_event_log.hpp"

#include <gtest/gtest.h>

#include "../runner/runner_fixture.hpp"
#include "../support/open_files.hpp"
#include "awkward_events.hpp"
#include "events/job_event.hpp"

using namespace korvane;

namespace {

// The tests drive a log through translate(), record(), flush() and the stops, then judge it only
// by what reached the fake backend and what was logged. Here start_backend() comes before the log
// is built.
class JobEventLogTest : public korvane::testing::RunnerFixture {
 protected:
  // The empty list means there are no workspace roots to hide, so ids and texts come back in the
  // rows as the test wrote them.
  JobEventLog event_log() { return JobEventLog(new_event_translator(false, {}), client, kJobId); }
  // Counts requests, not rows: one insert can carry many rows, and the tests must tell the two
  // apart.
  size_t inserts() const { return backend->requests_to("/rest/v1/job_events").size(); }
  // A finished tool call: two events in full mode.
  static void tool_call(JobEventLog& log, const std::string& id) {
    // Only this first update has a title. The result row is expected to show "Run" as well, so the
    // log has to remember it by toolCallId.
    log.translate(notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Run"}}});
    log.translate(notice::SessionUpdate{
        Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}}});
  }
  static void stream(JobEventLog& log, const std::string& text) {
    log.translate(notice::SessionUpdate{reply_chunk(text)["update"]});
  }
};

TEST_F(JobEventLogTest, SendsEachBatchOnceInOrder) {
  start_backend();
  JobEventLog log = event_log();

  block_on(log.flush());
  EXPECT_EQ(inserts(), 0u) << "an empty batch makes no request";

  tool_call(log, "t1");
  block_on(log.flush());
  ASSERT_EQ(inserts(), 1u);
  // The recorded body is a string. Parsing it compares values here; the exact bytes are compared
  // in ABatchSendsTheSameTextWhereverItWaited.
  Json body = Json::parse(backend->requests_to("/rest/v1/job_events")[0]["body"].get<std::string>());
  EXPECT_EQ(body, Json::parse(R"([
    {"job_id":"job-1","kind":"tool_call","message":"Run","payload":{"tool_call_id":"t1"}},
    {"job_id":"job-1","kind":"tool_result","message":"Run","payload":{"status":"completed","tool_call_id":"t1"}}])"));
  EXPECT_EQ(backend->requests_to("/rest/v1/job_events")[0]["headers"]["prefer"], "return=minimal");

  // Only pending streamed text: it goes out as its own message.
  stream(log, "Streaming  ");
  // No later event is needed to end the text: the flush closes it, and the two trailing spaces are
  // gone from the row.
  block_on(log.flush());
  ASSERT_EQ(inserts(), 2u);
  ASSERT_EQ(event_rows().size(), 3u);
  EXPECT_EQ(event_rows()[2]["kind"], "agent_message");
  EXPECT_EQ(event_rows()[2]["message"], "Streaming");

  // A milestone goes out at once, after the text streamed before it.
  stream(log, "Almost done");
  // record() sends without a flush. The pending text and the milestone share one request, so
  // inserts go from 2 to 3 while rows go from 3 to 5.
  block_on(log.record(job_event("log", "milestone")));
  ASSERT_EQ(inserts(), 3u);
  auto rows = event_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3]["message"], "Almost done");
  EXPECT_EQ(rows[4]["message"], "milestone");
  EXPECT_TRUE(log.recording());
}

TEST_F(JobEventLogTest, RefusedBatchesAreDropped) {
  struct Case {
    const char* name;
    Json reply;
    bool recording_off;
    bool warned;
  };
  // Code 42501 turns recording off and logs no warning. Any other failure, with or without a code,
  // costs this batch alone and is warned about.
  const std::vector<Case> cases = {
      {"no right to write events",
       Json{{"status", 403}, {"json", {{"code", "42501"}, {"message", "permission denied for table job_events"}}}},
       true, false},
      {"another code", Json{{"status", 400}, {"json", {{"code", "23502"}, {"message", "null value"}}}}, false, true},
      {"no code", Json{{"status", 500}, {"body", "upstream down"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest sets the fixture up once per test, so it is renewed by hand for each case;
    // otherwise rows and log lines of an earlier case would be counted again.
    TearDown();
    SetUp();
    start_backend();
    Json route = c.reply;
    route["method"] = "POST";
    route["path"] = "/rest/v1/job_events";
    backend->script(route);
    JobEventLog log = event_log();
    tool_call(log, "t1");
    // Two tool events and this pending text make the 3 events named in the warning.
    stream(log, "c");

    block_on(log.flush());
    EXPECT_EQ(log.recording(), !c.recording_off);
    auto warned = logged("failed to record 3 event(s): insert job_events: ");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(warned[0].find("job=job-1"), std::string::npos) << warned[0];
    }

    // The refused batch is gone; what follows is sent unless recording is off.
    block_on(log.record(job_event("log", "later")));
    auto rows = event_rows();
    // event_rows() includes the rows of the refused request, hence 3 even when recording is off;
    // "later" is the fourth.
    ASSERT_EQ(rows.size(), c.recording_off ? 3u : 4u);
    if (!c.recording_off) {
      EXPECT_EQ(rows[3]["message"], "later");
    }
  }
}

TEST_F(JobEventLogTest, StoppedRecordingDropsWhatIsCollected) {
  start_backend();
  JobEventLog log = event_log();
  block_on(log.record(job_event("log", "before")));
  log.stop_recording();
  EXPECT_FALSE(log.recording());

  // Nothing collected after the stop is written, streamed text included.
  stream(log, "unseen");
  block_on(log.flush());
  block_on(log.record(job_event("log", "after")));
  EXPECT_EQ(inserts(), 1u);
  ASSERT_EQ(event_rows().size(), 1u);
  EXPECT_EQ(event_rows()[0]["message"], "before");
}

TEST_F(JobEventLogTest, ACancelWritesOnlyTheCallsThatWaitedThroughATick) {
  start_backend();
  JobEventLog log = event_log();
  // The id doubles as the title, so a row's message tells which call it belongs to.
  auto call = [&](const std::string& id) {
    log.translate(notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", id}}});
  };
  call("waited");
  call("went out");
  // This tick sends nothing, yet it separates the calls: the two open now get a row at the cancel,
  // while "new", opened afterwards, does not.
  block_on(log.flush_tick());
  EXPECT_EQ(inserts(), 0u) << "the calls wait for their details";
  // One of them starts after the tick, so it goes out into the batch the
  // cancel drops: its row is written all the same.
  log.translate(notice::SessionUpdate{
      Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "went out"}, {"status", "in_progress"}}});
  // Collected since the tick: dropped, as everything after the last write is.
  tool_call(log, "finished");
  call("new");

  // Of four calls two leave a row, both in one insert. "went out" comes first although "waited"
  // was started before it.
  block_on(log.stop_recording_at_cancel());
  EXPECT_FALSE(log.recording());
  ASSERT_EQ(inserts(), 1u);
  ASSERT_EQ(event_rows().size(), 2u);
  EXPECT_EQ(event_rows()[0]["message"], "went out");
  EXPECT_EQ(event_rows()[0]["payload"]["status"], "in_progress");
  EXPECT_EQ(event_rows()[1]["message"], "waited");

  // Three calls never completed. Closing them now must not bring about a second insert.
  log.close_open_calls("gone");
  block_on(log.flush());
  EXPECT_EQ(inserts(), 1u) << "nothing more after the cancel";
}

TEST_F(JobEventLogTest, ABatchSendsTheSameTextWhereverItWaited) {
  start_backend();
  const std::vector<JobEvent> events = korvane::testing::awkward_events();
  const std::string expected = to_json_text(job_event_rows(events, kJobId), NulChar::kReplace);
  korvane::testing::TempDir spill("korvane-spill");
  struct Case {
    const char* name;
    // The bytes a batch may hold in memory. Every row is longer than 1 byte, so that bound sends
    // them all to the file; half the expected size makes the batch change over midway.
    size_t memory;
  } cases[] = {
      {"in memory", kSpillMemoryBound},
      {"every row in the file", 1},
      {"the first half in the file", expected.size() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->reset();
    EventTranslator t = new_event_translator(false, {});
    // The events are put in directly, so their awkward texts reach the log without passing through
    // translation.
    t.events = events;
    {
      // The log stays alive until the end of this block, so the checks on the spill directory show
      // that sending removed the file, not the destructor.
      JobEventLog log(std::move(t), client, kJobId, c.memory, spill.path);
      block_on(log.flush());
      auto sent = backend->requests_to("/rest/v1/job_events");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["body"], expected);
      EXPECT_EQ(sent[0]["headers"]["content-length"], std::to_string(expected.size()));
      // The batch's file is gone as soon as it is sent, never having had a name.
      EXPECT_EQ(korvane::testing::open_files_in(spill.path), 0u);
      EXPECT_TRUE(std::filesystem::is_empty(spill.path));
    }
  }
}

TEST_F(JobEventLogTest, ABatchThatCannotMoveToAFileStaysWhole) {
  start_backend();
  const auto missing = dir_ / "missing";
  // The directory is never created, so no temporary file can be made in it. One row already
  // exceeds 64 bytes, so each batch tries to move.
  JobEventLog log(new_event_translator(false, {}), client, kJobId, 64, missing);
  // A second batch is needed to show that the warning is not repeated.
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < 20; ++i) tool_call(log, "t" + std::to_string(batch) + "-" + std::to_string(i));
    block_on(log.flush());
  }
  auto rows = event_rows();
  ASSERT_EQ(rows.size(), 80u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each batch has 20 calls of two rows, so 40 rows. Row 43 gives batch 43 / 40 = 1 and call 43
    // % 40 / 2 = 1, that is "t1-1".
    std::string id = "t" + std::to_string(i / 40) + "-" + std::to_string(i % 40 / 2);
    EXPECT_EQ(rows[i]["payload"]["tool_call_id"], id) << i;
  }
  auto warned = logged("keeping job events in memory: cannot create a temporary file in " + missing.string());
  ASSERT_EQ(warned.size(), 1u) << "once per job";
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("job=job-1"), std::string::npos) << warned[0];
}

}  // namespace
