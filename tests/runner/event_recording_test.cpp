// flush_job_events against the fake backend: one insert per non-empty batch,
// dropped batches, and the refusal that turns a job's recording off.
#include "events/event_recording.hpp"

#include <gtest/gtest.h>

#include "events/job_event.hpp"
#include "runner_fixture.hpp"

using namespace korvane;

namespace {

class EventRecordingTest : public korvane::testing::RunnerFixture {
 protected:
  EventTranslator translator() {
    EventTranslator t = new_event_translator(false, {});
    t.job = JobBinding{client, kJobId, false};
    return t;
  }
  // Counts requests, not rows: a batch of two events is one insert but two entries in
  // event_rows().
  size_t inserts() const { return backend->requests_to("/rest/v1/job_events").size(); }
};

TEST_F(EventRecordingTest, SendsEachBatchOnceInOrder) {
  start_backend();
  EventTranslator t = translator();

  block_on(flush_job_events(t, true));
  EXPECT_EQ(inserts(), 0u) << "an empty batch makes no request";

  push_event(t, job_event("log", "first"));
  push_event(t, JobEvent{"log", std::nullopt, Json{{"code", "x"}}});
  block_on(flush_job_events(t, false));
  ASSERT_EQ(inserts(), 1u);
  // The fake logs the request body as text, hence the parse. Both events travel in one array in
  // push order, and each row has the same four keys: a missing payload is written as {} and a
  // missing message as null.
  Json body = Json::parse(backend->requests_to("/rest/v1/job_events")[0]["body"].get<std::string>());
  EXPECT_EQ(body, Json::parse(R"([{"job_id":"job-1","kind":"log","message":"first","payload":{}},
                                  {"job_id":"job-1","kind":"log","message":null,"payload":{"code":"x"}}])"));
  // Asks the server not to send the inserted rows back.
  EXPECT_EQ(backend->requests_to("/rest/v1/job_events")[0]["headers"]["prefer"], "return=minimal");

  // Only pending streamed text: it goes out as its own message.
  translate_update(t, notice::SessionUpdate{reply_chunk("Streaming  ")["update"]});
  // The flush turns the chunk into an agent_message row and cuts its two trailing blanks. Two rows
  // went out before, so this one is at index 2.
  block_on(flush_job_events(t, true));
  ASSERT_EQ(event_rows().size(), 3u);
  EXPECT_EQ(event_rows()[2]["kind"], "agent_message");
  EXPECT_EQ(event_rows()[2]["message"], "Streaming");
  EXPECT_TRUE(t.events.empty());
}

TEST_F(EventRecordingTest, RefusedBatchesAreDropped) {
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
    // The test framework sets the fixture up once per test, so each case renews it by hand for a
    // fresh backend and log. The last SetUp is paired with the framework's own TearDown.
    TearDown();
    SetUp();
    start_backend();
    Json route = c.reply;
    route["method"] = "POST";
    route["path"] = "/rest/v1/job_events";
    backend->script(route);
    EventTranslator t = translator();
    for (const char* m : {"a", "b", "c"}) push_event(t, job_event("log", m));

    block_on(flush_job_events(t, false));
    // Only the refusal with code 42501 turns recording off, and it does so without the warning
    // below. A refusal with another code, or with no code at all, warns once and leaves recording
    // on.
    EXPECT_EQ(t.job->recording_off, c.recording_off);
    auto warned = logged("failed to record 3 event(s): insert job_events: ");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(warned[0].find("job=job-1"), std::string::npos) << warned[0];
    }

    // The refused batch is gone; what follows is sent unless recording is off.
    push_event(t, job_event("log", "later"));
    block_on(flush_job_events(t, false));
    auto rows = event_rows();
    // event_rows() counts rows as sent, refused ones included: a, b and c make 3, and "later"
    // makes 4 where recording is still on.
    ASSERT_EQ(rows.size(), c.recording_off ? 3u : 4u);
    if (!c.recording_off) {
      EXPECT_EQ(rows[3]["message"], "later");
    }
    // The queue is emptied even with recording off, so events don't pile up for the rest of the
    // job.
    EXPECT_TRUE(t.events.empty());
  }
}

}  // namespace
