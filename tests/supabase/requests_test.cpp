// Request building and the session's timing, as plain functions.
#include <gtest/gtest.h>

#include <map>

#include "supabase/client.hpp"
#include "supabase/registration.hpp"
#include "supabase/rest.hpp"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Collecting into a map drops the order of the headers and keeps the last value of a repeated
// name, so comparisons with it test the exact set of names and values, not their sequence.
std::map<std::string, std::string> header_map(const HttpRequest& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) out[k] = v;
  return out;
}

}  // namespace

// A reply is absent only for a bare null or an object whose id is present and null. A missing id
// still counts as a reply, an array is not looked into, and falsy values such as 0 and false are
// replies too.
TEST(RpcReplies, NullAndNullIdMeanNoReply) {
  struct {
    const char* json;
    bool reply;
  } cases[] = {
      {"null", false},
      {R"({"id":null,"title":null})", false},
      {R"({"id":null,"title":"t"})", false},
      {R"({"title":"t"})", true},
      {R"({"id":"j"})", true},
      {R"([{"id":null}])", true},
      {R"("text")", true},
      {"0", true},
      {"false", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::rpc_reply_value(Json::parse(c.json)).has_value(), c.reply) << c.json;
}

TEST(ServerUrls, OnlyTrailingSlashesAreRemoved) {
  EXPECT_EQ(trim_trailing_slashes("https://x.supabase.co///"), "https://x.supabase.co");
  EXPECT_EQ(trim_trailing_slashes("https://x.supabase.co/ "), "https://x.supabase.co/ ");
  EXPECT_EQ(trim_trailing_slashes("https://x.supabase.co\\"), "https://x.supabase.co\\");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(TokenRequests, BodiesAndHeaders) {
  // The quote in the password shows that the body is escaped as JSON: p"w has to go out as p\"w.
  auto sign_in = password_sign_in_request("http://h", "pk", "w@x", "p\"w");
  EXPECT_EQ(sign_in.method, "POST");
  EXPECT_EQ(sign_in.url, "http://h/auth/v1/token?grant_type=password");
  EXPECT_EQ(sign_in.body, R"({"email":"w@x","password":"p\"w"})");
  EXPECT_EQ(header_map(sign_in), (std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"apikey", "pk"}}));
  EXPECT_TRUE(sign_in.user_agent);
  EXPECT_EQ(sign_in.timeout, 120s);

  auto refresh = refresh_request("http://h", "pk", "rt");
  EXPECT_EQ(refresh.url, "http://h/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(refresh.body, R"({"refresh_token":"rt"})");
  EXPECT_EQ(header_map(refresh).count("Authorization"), 0u);

  // The path is joined to the base with its query untouched. The whole header map is compared, so
  // a Content-Type on this GET would fail the test.
  auto prepared = authorized_request("GET", "http://h", "/rest/v1/jobs?select=status", "pk", "at");
  EXPECT_EQ(prepared.url, "http://h/rest/v1/jobs?select=status");
  EXPECT_EQ(header_map(prepared), (std::map<std::string, std::string>{{"Authorization", "Bearer at"}, {"apikey", "pk"}}));
}

TEST(Registration, RequestCarriesKeyAndTrimmedCodeOnly) {
  // The base ends in a space, which shields its slashes from trimming, so both survive in the URL.
  // The code, by contrast, loses white space at both ends.
  auto r = registration_request("http://h// ", "pk", "  ABC-123\n");
  EXPECT_EQ(r.url, "http://h// /functions/v1/register-worker");
  EXPECT_EQ(registration_request("http://h//", "pk", "x").url, "http://h/functions/v1/register-worker");
  EXPECT_EQ(r.body, R"({"code":"ABC-123"})");
  // A code of nothing but white space becomes an empty string and the request is still built;
  // nothing is refused at this stage.
  EXPECT_EQ(registration_request("http://h", "pk", " \t ").body, R"({"code":""})");
  EXPECT_EQ(header_map(r), (std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"apikey", "pk"}}));
  EXPECT_FALSE(r.user_agent);
}

TEST(Registration, ReplyOutcomes) {
  // Flattens either outcome into one string, so each case below is a single comparison. "(none)"
  // tells a missing name from an empty one.
  auto outcome = [](long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    auto reg = registration_from_reply(std::move(r));
    if (!reg.ok()) return "error: " + reg.error().one_line();
    return reg->email + "|" + reg->password + "|" + reg->name.value_or("(none)");
  };
  EXPECT_EQ(outcome(200, R"({"email":"e","password":"p","name":"n"})"), "e|p|n");
  EXPECT_EQ(outcome(201, R"({"email":"e","password":"p"})"), "e|p|(none)");
  // An empty body on a success status is decoded as JSON null, which gives a decoding error and
  // not the "registration failed" text.
  EXPECT_EQ(outcome(200, ""), "error: invalid type: null, expected struct Registration");
  EXPECT_EQ(outcome(400, R"({"error":"code expired","message":"ignored"})"),
            "error: registration failed (400 Bad Request): code expired");
  // The server's own words are used only when the body is JSON with a string under "error". HTML,
  // an object, a number or an empty body all fall back to "unexpected response".
  EXPECT_EQ(outcome(404, "<html>nope</html>"), "error: registration failed (404 Not Found): unexpected response");
  EXPECT_EQ(outcome(400, R"({"error":{"reason":"x"}})"), "error: registration failed (400 Bad Request): unexpected response");
  EXPECT_EQ(outcome(400, R"({"error":7})"), "error: registration failed (400 Bad Request): unexpected response");
  EXPECT_EQ(outcome(500, ""), "error: registration failed (500 Internal Server Error): unexpected response");
  // An empty string is still a string, so it is taken as it is and the message ends after the
  // colon.
  EXPECT_EQ(outcome(409, R"({"error":""})"), "error: registration failed (409 Conflict): ");
}

TEST(Session, RenewsWithSixtySecondsOrLessLeft) {
  auto now = std::chrono::steady_clock::now();
  AuthSession s{"a", "r", now + 60s};
  EXPECT_TRUE(session_due(s, now));
  // The limit is inclusive: exactly 60 s left is due, and one nanosecond more is not.
  s.expires_at = now + 60s + 1ns;
  EXPECT_FALSE(session_due(s, now));
  s.expires_at = now;
  EXPECT_TRUE(session_due(s, now));

  TokenResponse t{"a", "r", 0, {}};
  EXPECT_TRUE(session_due(auth_session_from_token(t, now), now));
  // With 61 s the session is not due at once, but a second later exactly 60 s remain and it is.
  t.expires_in = 61;
  EXPECT_FALSE(session_due(auth_session_from_token(t, now), now));
  EXPECT_TRUE(session_due(auth_session_from_token(t, now), now + 1s));
  // A lifetime beyond the clock's range saturates instead of wrapping around.
  t.expires_in = UINT64_MAX;
  auto forever = auth_session_from_token(t, now);
  EXPECT_EQ(forever.expires_at, SteadyTime::max());
  EXPECT_FALSE(session_due(forever, now));
}

// The role is compared as an exact string, with no trimming or case folding, and metadata that is
// not an object is refused like a wrong role.
TEST(Session, OnlyTheExactWorkerRolePasses) {
  struct {
    const char* metadata;
    bool ok;
  } cases[] = {
      {R"({"role":"worker","other":1})", true},
      {R"({"role":"Worker"})", false},
      {R"({"role":"worker "})", false},
      {R"({"role":["worker"]})", false},
      {R"({"roles":"worker"})", false},
      {R"({"role":null})", false},
      {"null", false},
      {R"("worker")", false},
  };
  for (const auto& c : cases) {
    TokenUser user{"u", Json::parse(c.metadata)};
    auto st = check_worker_role(user, "w@example.test");
    EXPECT_EQ(st.ok(), c.ok) << c.metadata;
    if (!st.ok()) {
      // The text is the same for every refused row, whatever the metadata held.
      EXPECT_EQ(st.error().one_line(),
                "account w@example.test is not a worker (app_metadata.role != \"worker\"); add workers with "
                "`korvane-worker register <code>`");
    }
  }
}

TEST(Headers, ValuesThatCouldEndAHeaderLineAreRefused) {
  EXPECT_TRUE(valid_header_value("application/json; charset=utf-8\t"));
  EXPECT_TRUE(valid_header_value("caf\xC3\xA9"));
  // A line break would end the header, and what follows would be read as a header of its own.
  EXPECT_FALSE(valid_header_value("text/plain\r\nx-upsert: true"));
  // The explicit length keeps the NUL inside the string; built from the bare literal, it would
  // stop after "a".
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_TRUE(valid_header_name("x-upsert"));
  EXPECT_FALSE(valid_header_name("bad name"));
  EXPECT_FALSE(valid_header_name(""));
}
