// A job's event log against the fake backend: one insert per non-empty
// batch, milestones after the text streamed before them, dropped batches, and
// the two ways the recording stops.
#include "events/job_event_log.hpp"

#include <gtest/gtest.h>

#include "../runner/runner_fixture.hpp"
#include "events/job_event.hpp"

using namespace korvane;

namespace {

class JobEventLogTest : public korvane::testing::RunnerFixture {
 protected:
  JobEventLog event_log() { return JobEventLog(new_event_translator(false, {}), client, kJobId); }
  size_t inserts() const { return backend->requests_to("/rest/v1/job_events").size(); }
  // A finished tool call: two events in full mode.
  static void tool_call(JobEventLog& log, const std::string& id) {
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
  Json body = Json::parse(backend->requests_to("/rest/v1/job_events")[0]["body"].get<std::string>());
  EXPECT_EQ(body, Json::parse(R"([
    {"job_id":"job-1","kind":"tool_call","message":"Run","payload":{"tool_call_id":"t1"}},
    {"job_id":"job-1","kind":"tool_result","message":"Run","payload":{"status":"completed","tool_call_id":"t1"}}])"));
  EXPECT_EQ(backend->requests_to("/rest/v1/job_events")[0]["headers"]["prefer"], "return=minimal");

  // Only pending streamed text: it goes out as its own message.
  stream(log, "Streaming  ");
  block_on(log.flush());
  ASSERT_EQ(inserts(), 2u);
  ASSERT_EQ(event_rows().size(), 3u);
  EXPECT_EQ(event_rows()[2]["kind"], "agent_message");
  EXPECT_EQ(event_rows()[2]["message"], "Streaming");

  // A milestone goes out at once, after the text streamed before it.
  stream(log, "Almost done");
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
  const std::vector<Case> cases = {
      {"no right to write events",
       Json{{"status", 403}, {"json", {{"code", "42501"}, {"message", "permission denied for table job_events"}}}},
       true, false},
      {"another code", Json{{"status", 400}, {"json", {{"code", "23502"}, {"message", "null value"}}}}, false, true},
      {"no code", Json{{"status", 500}, {"body", "upstream down"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_backend();
    Json route = c.reply;
    route["method"] = "POST";
    route["path"] = "/rest/v1/job_events";
    backend->script(route);
    JobEventLog log = event_log();
    tool_call(log, "t1");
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

}  // namespace
