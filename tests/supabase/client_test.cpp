// The backend client against the fake Supabase backend, through the real
// HTTP transport: what goes over the wire, and how replies come back.
#include "supabase/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/backend_session.hpp"
#include "../support/log_capture.hpp"
#include "../support/http_settings.hpp"
#include "../support/temp_dir.hpp"
#include "fake_backend.hpp"
#include "platform/env.hpp"
#include "platform/spill_buffer.hpp"
#include "supabase/artifacts.hpp"
#include "supabase/job_events.hpp"
#include "supabase/jobs.hpp"
#include "supabase/registration.hpp"
#include "supabase/replies.hpp"
#include "supabase/rest.hpp"
#include "supabase/workers.hpp"
#include "util/async/join_handle.hpp"

using namespace korvane;
using korvane::testing::FakeBackend;
using korvane::testing::ScopedHttpSettings;
using korvane::testing::LogCapture;

namespace {

// Must stay the address of the worker account in base_scenario, or the sign-ins fail.
const char* kEmail = "worker@example.test";

// The artifact rows are out of order and mixed with an output and another job's input, so reading
// j1's inputs gives "a b.dxf" then "b.dxf" only if the query both filters and sorts. Passing 30
// for expires_in puts each issued token inside the client's renewal margin; the default of 3600
// keeps renewals out of a test.
Json base_scenario(int expires_in = 3600) {
  Json scenario = Json::parse(R"({
    "publishable_key": "pk-test",
    "accounts": {
      "worker@example.test": {"password": "pw", "user_id": "user-1", "app_metadata": {"role": "worker"}},
      "admin@example.test": {"password": "pw", "user_id": "user-2", "app_metadata": {"role": "admin"}}
    },
    "tables": {
      "job_artifacts": [
        {"job_id": "j1", "kind": "input", "name": "b.dxf", "storage_path": "j1/b.dxf", "created_at": "2"},
        {"job_id": "j1", "kind": "input", "name": "a b.dxf", "storage_path": "j1/a b.dxf", "created_at": "1"},
        {"job_id": "j1", "kind": "output", "name": "out.step", "storage_path": "j1/output/x", "created_at": "3"},
        {"job_id": "j2", "kind": "input", "name": "other.dxf", "storage_path": "j2/o.dxf", "created_at": "0"}
      ],
      "jobs": [{"id": "j1", "status": "cancelled"}],
      "job_events": []
    },
    "rpc": {
      "claim_next_job": {"json": {"id": "j1", "title": "Bracket", "instructions": "Model it", "status": "claimed"}},
      "worker_heartbeat": {"status": 204}
    },
    "objects": {"job-artifacts/j1/a b.dxf": "0\nSECTION\n"}
  })");
  scenario["expires_in"] = expires_in;
  return scenario;
}

// Gives a fixed text for a header that was not sent, so absence can be asserted with the same
// EXPECT_EQ as a value, and the expectation tables can hold it.
std::string header(const Json& request, const char* name) {
  const Json* v = json_get(request["headers"], name);
  return v ? v->get<std::string>() : "(absent)";
}

// Reads a request that the client has prepared but not sent. The name is matched with its exact
// case, and the result keeps the "Bearer " prefix, so callers compare it with the prefix added to
// the token.
std::string bearer(const HttpRequest& r) {
  for (const auto& [k, v] : r.headers)
    if (k == "Authorization") return v;
  return "(absent)";
}

// Puts the whole error chain on one line. An unexpected success becomes a text that matches no
// expected message, so the check fails without error() being called on a good result.
template <class T>
std::string failure(const Result<T>& r) {
  return r.ok() ? "(succeeded)" : r.error().one_line();
}

}  // namespace

TEST(Connect, SignsInOnceWithThePasswordGrant) {
  FakeBackend fake(base_scenario());
  auto client = block_on(connect(fake.url + "///", "pk-test", kEmail, "pw"));
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  EXPECT_EQ((*client)->user_id, "user-1");
  // The three trailing slashes given to connect must be gone, otherwise the paths appended to the
  // base would start with extra slashes.
  EXPECT_EQ((*client)->base_url, fake.url);

  auto reqs = fake.requests();
  // Connecting costs exactly one request: the role and user id come from the sign-in reply, with
  // no further lookup.
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/auth/v1/token");
  EXPECT_EQ(r["query"], "grant_type=password");
  // Compared as text, so the key order and the lack of spaces are part of the expectation.
  EXPECT_EQ(r["body"], R"({"email":"worker@example.test","password":"pw"})");
  EXPECT_EQ(header(r, "apikey"), "pk-test");
  EXPECT_EQ(header(r, "content-type"), "application/json");
  EXPECT_EQ(header(r, "user-agent"), "korvane-worker/0.3.0");
  EXPECT_EQ(header(r, "authorization"), "(absent)");
}

TEST(Connect, Failures) {
  FakeBackend fake(base_scenario());
  // The password is right here. The refusal comes after a successful sign-in, from the role in
  // app_metadata.
  auto admin = block_on(connect(fake.url, "pk-test", "admin@example.test", "pw"));
  EXPECT_EQ(failure(admin),
            "account admin@example.test is not a worker (app_metadata.role != \"worker\"); add workers with "
            "`korvane-worker register <code>`");

  auto wrong = block_on(connect(fake.url, "pk-test", kEmail, "nope"));
  EXPECT_EQ(failure(wrong), "sign in: 400 Bad Request (invalid_credentials): Invalid login credentials");
  // The typed error stays reachable beneath the "sign in" context, so callers can branch on its
  // code instead of parsing the message.
  ASSERT_NE(wrong.error().find<ApiError>(), nullptr);
  EXPECT_EQ(wrong.error().find<ApiError>()->code, "invalid_credentials");

  auto slashes = block_on(connect("///", "pk-test", kEmail, "pw"));
  EXPECT_EQ(slashes.error().message(), "sign in");

  // A success status with JSON that stops after 16 characters, which is the column the decode
  // error reports.
  fake.script(Json{{"path", "/auth/v1/token"}, {"status", 200}, {"body", "{\"access_token\":"}});
  auto garbled = block_on(connect(fake.url, "pk-test", kEmail, "pw"));
  EXPECT_EQ(failure(garbled), "sign in: EOF while parsing a value at line 1 column 16");
}

TEST(Requests, CarryTheirExactHeadersAndBodies) {
  FakeBackend fake(base_scenario());
  auto client = connect_ok(fake);
  // The token is read before the calls so that each recorded request can be checked against the
  // same one. It lasts 3600 seconds, so no renewal changes it midway.
  std::string auth = "Bearer " + block_on(client->session_snapshot()).access_token;
  // Drops the recorded sign-in, so that the first recorded request is the claim and the indices
  // line up with the table below.
  fake.reset();

  const std::vector<std::string> engines{"codex"};
  auto job = block_on(claim_next_job(*client, engines, {}));
  ASSERT_TRUE(job.ok()) << job.error().one_line();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->title, "Bracket");
  auto beat = block_on(rest::rpc(*client, "worker_heartbeat", Json{{"p_status", nullptr}}));
  ASSERT_TRUE(beat.ok()) << beat.error().one_line();
  // The scenario answers the heartbeat with 204, and a reply without content is a success holding
  // no value.
  EXPECT_FALSE(beat->has_value());
  auto inserted = block_on(rest::insert(*client, "job_events", Json::array({Json{{"job_id", "j1"}, {"kind", "log"}, {"message", nullptr}, {"payload", {{"code", "x"}}}}})));
  ASSERT_TRUE(inserted.ok()) << inserted.error().one_line();
  auto inputs = block_on(select_input_artifacts(*client, "j1"));
  ASSERT_TRUE(inputs.ok()) << inputs.error().one_line();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].name, "a b.dxf");
  EXPECT_EQ((*inputs)[1].storage_path, "j1/b.dxf");
  auto status = block_on(select_job_status(*client, "j1"));
  ASSERT_TRUE(status.ok()) << status.error().one_line();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].status, "cancelled");
  auto content = block_on(client->download(kArtifactsBucket, "j1/a b.dxf"));
  ASSERT_TRUE(content.ok()) << content.error().one_line();
  EXPECT_EQ(*content, "0\nSECTION\n");
  // The length is given because the bytes contain a NUL, where a plain literal would end. The 0xff
  // makes them invalid as UTF-8, so the upload must treat them as raw bytes.
  std::string bytes("STEP\0\xff", 6);
  auto uploaded = block_on(client->upload(kArtifactsBucket, "j1/output/u-1-part ü.step", "model/step", bytes));
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().one_line();

  // One row for each call above, in the same order, since rows are matched by index. A null body
  // means that the text form is not compared, as for the binary upload. Paths are expected
  // percent-encoded with their slashes kept: the space becomes %20 and ü becomes %C3%BC.
  struct Expect {
    const char* method;
    const char* path;
    const char* query;
    const char* content_type;
    const char* prefer;
    const char* upsert;
    const char* body;
  } expected[] = {
      {"POST", "/rest/v1/rpc/claim_next_job", "", "application/json", "(absent)", "(absent)",
       R"({"p_builtin_agents":[],"p_engines":["codex"]})"},
      {"POST", "/rest/v1/rpc/worker_heartbeat", "", "application/json", "(absent)", "(absent)", R"({"p_status":null})"},
      {"POST", "/rest/v1/job_events", "", "application/json", "return=minimal", "(absent)",
       R"([{"job_id":"j1","kind":"log","message":null,"payload":{"code":"x"}}])"},
      {"GET", "/rest/v1/job_artifacts", "select=name,storage_path&job_id=eq.j1&kind=eq.input&order=created_at.asc",
       "(absent)", "(absent)", "(absent)", ""},
      {"GET", "/rest/v1/jobs", "select=status&id=eq.j1", "(absent)", "(absent)", "(absent)", ""},
      {"GET", "/storage/v1/object/job-artifacts/j1/a%20b.dxf", "", "(absent)", "(absent)", "(absent)", ""},
      {"POST", "/storage/v1/object/job-artifacts/j1/output/u-1-part%20%C3%BC.step", "", "model/step", "(absent)",
       "false", nullptr},
  };
  auto reqs = fake.requests();
  // Has to be an ASSERT: the loop indexes expected by the number of requests and would run past
  // its end if there were more.
  ASSERT_EQ(reqs.size(), std::size(expected));
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Json& r = reqs[i];
    const Expect& e = expected[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(r["method"], e.method);
    EXPECT_EQ(r["path"], e.path);
    EXPECT_EQ(r["query"], e.query);
    EXPECT_EQ(header(r, "apikey"), "pk-test");
    EXPECT_EQ(header(r, "authorization"), auth);
    EXPECT_EQ(header(r, "user-agent"), "korvane-worker/0.3.0");
    EXPECT_EQ(header(r, "content-type"), e.content_type);
    EXPECT_EQ(header(r, "prefer"), e.prefer);
    EXPECT_EQ(header(r, "x-upsert"), e.upsert);
    if (e.body) {
      EXPECT_EQ(r["body"], e.body);
    }
  }
  // The upload is the seventh request. Its six bytes are compared in base64, which keeps the NUL
  // and the 0xff intact.
  EXPECT_EQ(reqs[6]["body_b64"], "U1RFUAD/");
  EXPECT_EQ(fake.requests_to("/rest/v1/job_events").size(), 1u);
}

TEST(Requests, AStreamedInsertSendsTheHeldBytesOnEveryAttempt) {
  FakeBackend fake(base_scenario());
  auto client = connect_ok(fake);
  Json rows = Json::array();
  for (int i = 0; i < 40; ++i) {
    // Each message mixes non-ASCII letters with a stray 0xff byte, so the streamed text has to
    // match the ordinary insert even where the input is not valid UTF-8.
    rows.push_back(Json{{"job_id", "j1"}, {"kind", "agent_message"}, {"message", "Größe " + std::to_string(i) + " \xff"},
                        {"payload", {{"n", i}}}});
  }
  const std::string text = to_json_text(rows);
  korvane::testing::TempDir spill("korvane-spill");
  // Two thirds wait in the file, the rest in memory.
  const size_t cut = text.size() * 2 / 3;
  auto body = std::make_shared<SpillBuffer>(cut, spill.path);
  ASSERT_TRUE(body->append(std::string_view(text).substr(0, cut)).ok());
  ASSERT_TRUE(body->append(std::string_view(text).substr(cut)).ok());
  // Both parts must hold something, otherwise the transfer would never cross from the file to
  // memory and the test would prove less than it claims.
  ASSERT_GT(body->spilled_bytes(), 0u);
  ASSERT_GT(body->memory_bytes(), 0u);
  fake.reset();

  // The ordinary insert comes first and serves as the reference for the streamed ones. The same
  // body object is then sent repeatedly, so sending must not use it up.
  ASSERT_TRUE(block_on(rest::insert(*client, "job_events", rows)).ok());
  ASSERT_TRUE(block_on(insert_job_events(*client, body)).ok());
  // A redirect that keeps the method makes the transfer send the body again.
  fake.script(Json{{"method", "POST"}, {"path", "/rest/v1/job_events"}, {"status", 307},
                   {"headers", {{"Location", fake.url + "/rest/v1/job_events"}}}});
  ASSERT_TRUE(block_on(insert_job_events(*client, body)).ok());

  auto reqs = fake.requests_to("/rest/v1/job_events");
  // Four requests from three calls: the ordinary insert, the first streamed one, the one answered
  // with 307, and its repeat at the redirect target.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["body"], text);
  for (size_t i = 1; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i]["body_b64"], reqs[0]["body_b64"]);
    // Equal headers mean that the backend cannot tell a streamed insert from an ordinary one,
    // including on the repeat after the redirect.
    EXPECT_EQ(reqs[i]["headers"], reqs[0]["headers"]);
  }
  // The size is known before sending, so the body goes out with a length and not in chunks.
  EXPECT_EQ(header(reqs[1], "content-length"), std::to_string(text.size()));
  EXPECT_EQ(header(reqs[1], "transfer-encoding"), "(absent)");
}

TEST(Requests, AStreamedInsertWhoseBodyFailsIsNotSent) {
  // Fails or ends early after its first ten bytes.
  struct BrokenBody : HttpBodySource {
    bool fails;
    explicit BrokenBody(bool f) : fails(f) {}
    // Promises 100 bytes, of which read_at delivers ten. The gap is what the sender has to notice.
    std::uint64_t size() const override { return 100; }
    Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) const override {
      if (offset < 10) {
        // Never hands out more than the caller's buffer or the ten bytes hold: a read of 64 at
        // offset 0 gives 10, and one of 64 at offset 4 gives 6.
        std::size_t count = std::min<std::size_t>(n, 10 - offset);
        std::fill(out, out + count, '[');
        return count;
      }
      if (fails) return Error("disk gone");
      // Zero bytes before the promised size is the early end. It is no error of the source, so the
      // sender has to raise its own.
      return std::size_t{0};
    }
  };
  FakeBackend fake(base_scenario());
  auto client = connect_ok(fake);
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "fails" : "ends early");
    auto sent = block_on(insert_job_events(*client, std::make_shared<BrokenBody>(fails)));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "insert job_events");
    // The root cause sits last in the chain: the source's own error when reading fails, and the
    // sender's text when the source merely stops.
    EXPECT_EQ(sent.error().chain().back(), fails ? "disk gone" : "the request body ended early");
  }
  // The connection may have been opened and part of the body sent before the failure, so the check
  // is only that no request arrived with all 100 bytes. It also holds when none was recorded.
  for (const auto& r : fake.requests_to("/rest/v1/job_events")) EXPECT_NE(r["body"].get<std::string>().size(), 100u);
}

TEST(Requests, FailuresNameTheirObject) {
  FakeBackend fake(base_scenario());
  auto client = connect_ok(fake);

  // The scenario defines no start_job, so the backend answers as for an unknown function.
  auto missing_fn = block_on(start_job(*client, "j9"));
  EXPECT_EQ(failure(missing_fn),
            "rpc start_job: 404 Not Found (PGRST202): Could not find the function public.start_job in the schema cache");
  ASSERT_NE(missing_fn.error().find<ApiError>(), nullptr);
  EXPECT_EQ(missing_fn.error().find<ApiError>()->status, 404);

  // The claim reply has to be one object. The same job wrapped in an array is refused, although
  // its fields are complete.
  fake.script(Json{{"path", "/rest/v1/rpc/claim_next_job"}, {"json", Json::array({{{"id", "j1"}, {"title", "t"}, {"instructions", "i"}}})}});
  EXPECT_EQ(failure(block_on(claim_next_job(*client, {}, {}))),
            "decode rpc claim_next_job: invalid type: map, expected a string");
  // A row of nulls stands for an empty queue. It must come back as a success without a job, not as
  // a decode error over the null id.
  fake.script(Json{{"path", "/rest/v1/rpc/claim_next_job"}, {"json", {{"id", nullptr}, {"title", nullptr}}}});
  auto none = block_on(claim_next_job(*client, {}, {}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(failure(block_on(rest::insert(*client, "nope", Json::object()))),
            "insert nope: 404 Not Found (42P01): relation \"public.nope\" does not exist");
  // An empty body with status 200 is read as JSON null, so a select that needs a list reports a
  // type error instead of returning no rows.
  fake.script(Json{{"path", "/rest/v1/jobs"}, {"status", 200}, {"body", ""}});
  EXPECT_EQ(failure(block_on(select_job_status(*client, "j1"))),
            "select jobs: invalid type: null, expected a sequence");

  // Messages show the object path as the caller gave it, with its space, not the encoded form used
  // in the URL.
  EXPECT_EQ(failure(block_on(client->download(kArtifactsBucket, "j1/no such.dxf"))),
            "download j1/no such.dxf: 400 Bad Request: Object not found");
  // This object is already in the scenario. Uploads send x-upsert: false, so the existing content
  // is kept and the call fails.
  EXPECT_EQ(failure(block_on(client->upload(kArtifactsBucket, "j1/a b.dxf", "image/vnd.dxf", "x"))),
            "upload j1/a b.dxf: 400 Bad Request: The resource already exists");
  // The line break would end the Content-Type header and start a second x-upsert that allows
  // overwriting. The value is refused as a whole instead of being cut at the break.
  auto bad_type = block_on(client->upload(kArtifactsBucket, "j1/n.txt", "text/plain\r\nx-upsert: true", "x"));
  EXPECT_EQ(bad_type.error().message(), "upload j1/n.txt");
  EXPECT_EQ(bad_type.error().chain().back(), "invalid value for header Content-Type");

  // A body that breaks off midway carries the transport's error alone.
  fake.script(Json{{"path", "/storage/v1/object/job-artifacts/j1/a%20b.dxf"}, {"body", "0\nSEC"}, {"truncate", true}});
  auto cut = block_on(client->download(kArtifactsBucket, "j1/a b.dxf"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "error decoding response body");
}

TEST(Session, RenewsBeforeExpiryWithoutTheCallerNoticing) {
  FakeBackend fake(base_scenario(30));  // every token is within the renewal margin
  auto client = connect_ok(fake);
  // Taken before any call, because the first heartbeat replaces the session along with its refresh
  // token.
  std::string first_refresh = block_on(client->session_snapshot()).refresh_token;

  for (int i = 0; i < 2; ++i) {
    auto beat = block_on(worker_heartbeat(*client, false));
    ASSERT_TRUE(beat.ok()) << beat.error().one_line();
  }
  auto tokens = fake.requests_to("/auth/v1/token");
  // One sign-in and one refresh per heartbeat, since the renewed tokens also last just 30 seconds.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1]["query"], "grant_type=refresh_token");
  EXPECT_EQ(tokens[1]["body"], to_json_text(Json{{"refresh_token", first_refresh}}));
  EXPECT_EQ(header(tokens[1], "authorization"), "(absent)");
  EXPECT_EQ(header(tokens[1], "apikey"), "pk-test");
  EXPECT_EQ(tokens[2]["query"], "grant_type=refresh_token");
  // The heartbeats went out with the freshest token each time.
  auto beats = fake.requests_to("/rest/v1/rpc/worker_heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  // Different tokens on the two heartbeats show that each renewal was stored and used, not merely
  // requested.
  EXPECT_NE(header(beats[0], "authorization"), header(beats[1], "authorization"));
}

TEST(Session, FailedRefreshFallsBackToPasswordSignIn) {
  LogCapture logs;
  FakeBackend fake(base_scenario(30));
  auto client = connect_ok(fake);
  // Limited by its query to the refresh, so the password sign-in that follows on the same path
  // still gets the normal answer.
  fake.script(Json{{"path", "/auth/v1/token"}, {"query", "grant_type=refresh_token"}, {"status", 400},
                   {"json", {{"code", 400}, {"error_code", "refresh_token_not_found"}, {"msg", "Invalid Refresh Token: Refresh Token Not Found"}}}});

  // Only prepares the request. The renewal happens in this step, before anything is sent to the
  // jobs table.
  auto prepared = block_on(client->authorized("GET", "/rest/v1/jobs?select=status"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().one_line();
  EXPECT_EQ(bearer(*prepared), "Bearer " + block_on(client->session_snapshot()).access_token);
  auto queries = fake.requests_to("/auth/v1/token");
  // Sign-in, failed refresh, second sign-in. The count is taken after session_snapshot was read,
  // so it also shows that a snapshot does not renew a token that is about to expire.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[1]["query"], "grant_type=refresh_token");
  EXPECT_EQ(queries[2]["query"], "grant_type=password");
  EXPECT_EQ(client->user_id, "user-1");

  std::vector<std::string> warns;
  for (const auto& l : logs.lines())
    if (l.find(" WARN ") != std::string::npos) warns.push_back(l);
  // The recovered failure is logged once, as a warning that carries the cause. The caller gets no
  // error, so this line is its only trace.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(" WARN korvane_worker::supabase: token refresh failed (refresh token: 400 Bad Request "
                          "(refresh_token_not_found): Invalid Refresh Token: Refresh Token Not Found), signing in "
                          "again"),
            std::string::npos)
      << warns[0];
}

TEST(Session, WhenBothRenewalsFailTheOldSessionStays) {
  LogCapture logs;
  FakeBackend fake(base_scenario(30));
  auto client = connect_ok(fake);
  // Kept to prove that two failed renewals leave the stored session as it was.
  AuthSession before = block_on(client->session_snapshot());
  fake.script(Json::array({
      {{"path", "/auth/v1/token"}, {"query", "grant_type=refresh_token"}, {"status", 400}, {"json", {{"msg", "no"}}}},
      {{"path", "/auth/v1/token"}, {"query", "grant_type=password"}, {"status", 503}, {"body", "down"}},
  }));

  auto rpc = block_on(rest::rpc(*client, "worker_heartbeat", Json::object()));
  // The error is that of the last attempt, the password sign-in. A reply that is not JSON is
  // quoted as plain text after the status.
  EXPECT_EQ(failure(rpc), "sign in: 503 Service Unavailable: down");
  EXPECT_EQ(block_on(client->session_snapshot()).access_token, before.access_token);

  // The next call starts over with a refresh using the old refresh token.
  auto again = block_on(rest::rpc(*client, "worker_heartbeat", Json::object()));
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  auto tokens = fake.requests_to("/auth/v1/token");
  // Sign-in, failed refresh, failed sign-in, then the refresh that succeeds. Equal bodies in the
  // second and fourth show that the old refresh token was kept and used again.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1]["body"], tokens[3]["body"]);
  EXPECT_EQ(tokens[3]["query"], "grant_type=refresh_token");
  // Only the second call reached the function. The first stopped at the failed renewal and did not
  // go out with the old token.
  EXPECT_EQ(fake.requests_to("/rest/v1/rpc/worker_heartbeat").size(), 1u);
}

TEST(Session, ConcurrentCallersShareOneRenewal) {
  FakeBackend fake(base_scenario(30));
  auto client = connect_ok(fake);
  // Changed after the sign-in, so the client's current token is still due for renewal but the next
  // one lasts an hour. With 30 seconds throughout, each caller would rightly renew for itself and
  // sharing could not be seen.
  fake.set_scenario(Json{{"expires_in", 3600}});

  auto tokens = block_on([](std::shared_ptr<SupabaseClient> c) -> Task<std::vector<std::string>> {
    // Sized before the tasks start, because each task holds a reference to its slot and a growing
    // vector would move them.
    std::vector<std::optional<Result<HttpRequest>>> got(3);
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle> tasks;
    for (auto& slot : got) {
      // The client and the slot are passed as parameters, which live in the coroutine's own frame.
      // Captures would live in this temporary lambda, which is gone before the task finishes.
      tasks.push_back(spawn_task(ex, [](std::shared_ptr<SupabaseClient> c, std::optional<Result<HttpRequest>>& out) -> Task<void> {
        out = co_await c->authorized("POST", "/rest/v1/rpc/worker_heartbeat");
      }(c, slot)));
    }
    // All tasks must end before the slots are read, and before this frame, which owns the slots,
    // goes away.
    for (auto& t : tasks) co_await t.join();
    std::vector<std::string> out;
    for (auto& g : got) out.push_back(g && g->ok() ? bearer(g->value()) : "failed");
    co_return out;
  }(client));

  EXPECT_EQ(fake.requests_to("/auth/v1/token").size(), 2u);  // sign-in and one refresh
  ASSERT_EQ(tokens.size(), 3u);
  // Three equal headers that match the stored session rule out a caller that went on with the old
  // token.
  EXPECT_EQ(tokens[0], "Bearer " + block_on(client->session_snapshot()).access_token);
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_EQ(tokens[2], tokens[0]);
}

TEST(RegisterWithCode, SendsKeyAndCodeWithoutAuthorizationOrUserAgent) {
  Json scenario = base_scenario();
  scenario["registration_codes"] = {{"ABC-123", {{"email", "w2@example.test"}, {"password", "s3cret"}, {"name", "lathe"}}}};
  FakeBackend fake(scenario);

  // The trailing slash of the address and the white space around the code must both be removed, as
  // the exact path and body below show.
  auto reg = block_on(register_with_code(fake.url + "/", "pk-test", "  ABC-123 \n"));
  ASSERT_TRUE(reg.ok()) << reg.error().one_line();
  EXPECT_EQ(reg->email, "w2@example.test");
  EXPECT_EQ(reg->name, "lathe");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/functions/v1/register-worker");
  EXPECT_EQ(reqs[0]["body"], R"({"code":"ABC-123"})");
  EXPECT_EQ(header(reqs[0], "apikey"), "pk-test");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  // Registration happens before the worker has an account, so there is no token to send, only the
  // publishable key.
  EXPECT_EQ(header(reqs[0], "authorization"), "(absent)");
  EXPECT_EQ(header(reqs[0], "user-agent"), "(absent)");

  // Codes work once.
  EXPECT_EQ(failure(block_on(register_with_code(fake.url, "pk-test", "ABC-123"))),
            "registration failed (400 Bad Request): invalid or expired registration code");
}

TEST(Transport, TimeOutsProxiesAndUnreachableServers) {
  FakeBackend fake(base_scenario());
  fake.script(Json{{"path", "/slow"}, {"delay", 2}, {"body", "late"}});
  HttpRequest slow;
  slow.url = fake.url + "/slow";
  // Far shorter than the scripted delay, so the limit ends the call before the reply comes.
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = block_on(http_send(slow));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "error sending request for url (" + fake.url + "/slow)");

  // The upper-case HTTP_PROXY is honoured; the fake stands in as the proxy.
  ::setenv("HTTP_PROXY", fake.url.c_str(), 1);
  HttpRequest via_proxy;
  // Names under .invalid never resolve, so this request can succeed only by going through the
  // proxy.
  via_proxy.url = "http://backend.invalid/rest/v1/jobs?select=status";
  // The settings are read while HTTP_PROXY is set and apply only inside this lambda. The variable
  // is removed again before the first assertion, because a failed ASSERT leaves the test at once
  // and would leave it set for later tests.
  auto proxied = [&] {
    ScopedHttpSettings read_at_start(http_settings_from_env([](const std::string& n) { return platform::get_env(n); }));
    return block_on(http_send(via_proxy));
  }();
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(proxied.ok()) << proxied.error().one_line();
  auto seen = fake.requests_to("/rest/v1/jobs");
  ASSERT_EQ(seen.size(), 1u);
  // The Host header names the real target, which shows that the fake was addressed as a proxy and
  // not as the server itself.
  EXPECT_EQ(header(seen[0], "host"), "backend.invalid");

  // Nothing is expected to listen on port 1, so the connection itself fails. The outer message
  // then speaks of the server as a whole, without the URL.
  auto unreachable = block_on(register_with_code("http://127.0.0.1:1", "pk", "c"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(), "could not reach the Korvane server");
}
