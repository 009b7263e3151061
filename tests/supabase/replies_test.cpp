/*
 * Checks how an HTTP reply becomes either a value or a typed error. Error bodies in several
 * services' shapes are reduced to a status, an optional code and a message; check_response
 * attaches that as a cause callers can look up, and read_json goes on to parse the body of a
 * successful reply. The status is judged before the body is parsed, so a failed request reports
 * the service's message and not a parsing error.
 */
#include "supabase/replies.hpp"

#include <gtest/gtest.h>

#include "util/json/record_reader.hpp"
#include "supabase/records.hpp"

using namespace korvane;

namespace {

// Leaves body_error untouched; a test sets it afterwards to act out a body that broke off.
HttpResponse reply(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// Only string fields count: a numeric message is passed over for error, and a numeric code for
// error_code. message wins over msg, and error_description over error. An empty code is still a
// code and prints as "()". A body that is not a JSON object becomes the message as it stands, and
// an invalid byte is replaced by U+FFFD.
TEST(ApiErrors, ReadFromEachServicesErrorBody) {
  struct {
    unsigned status;
    const char* body;
    const char* text;
    std::optional<std::string> code;
  } cases[] = {
      // PostgREST
      {400, R"({"code":"P0002","details":null,"hint":null,"message":"job cannot start"})",
       "400 Bad Request (P0002): job cannot start", "P0002"},
      // auth
      {400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
       "400 Bad Request (invalid_credentials): Invalid login credentials", "invalid_credentials"},
      // storage: statusCode is not a code
      {400, R"({"statusCode":"404","error":"not_found","message":"Object not found"})",
       "400 Bad Request: Object not found", std::nullopt},
      {400, R"({"message":"a","msg":"b"})", "400 Bad Request: a", std::nullopt},
      {400, R"({"message":5,"error":"boom"})", "400 Bad Request: boom", std::nullopt},
      {400, R"({"error_description":"d","error":"e"})", "400 Bad Request: d", std::nullopt},
      {403, R"({"code":42501,"message":"denied"})", "403 Forbidden: denied", std::nullopt},
      {403, R"({"code":42501,"error_code":"x","message":"denied"})", "403 Forbidden (x): denied", "x"},
      {400, R"({"message":"","code":""})", "400 Bad Request (): ", ""},
      {404, R"("just text")", R"(404 Not Found: "just text")", std::nullopt},
      {404, R"([{"message":"inner"}])", R"(404 Not Found: [{"message":"inner"}])", std::nullopt},
      {502, "<html>Bad gateway</html>", "502 Bad Gateway: <html>Bad gateway</html>", std::nullopt},
      {500, "", "500 Internal Server Error: ", std::nullopt},
      {599, R"({"message":"m"})", "599 <unknown status code>: m", std::nullopt},
      {306, "x", "306 <unknown status code>: x", std::nullopt},
      {418, "", "418 I'm a teapot: ", std::nullopt},
      {400, "{\"message\":\"bad \xff byte\"}", "400 Bad Request: bad \xEF\xBF\xBD byte", std::nullopt},
  };
  for (const auto& c : cases) {
    ApiError e = api_error_from_body(c.status, c.body);
    EXPECT_EQ(api_error_text(e), c.text) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.status, c.status);
  }
}

TEST(ApiErrors, DebugFormShowsBareStatusAndQuotedTexts) {
  EXPECT_EQ(api_error_debug({400, "P0002", "say \"hi\"\n"}),
            R"(ApiError { status: 400, code: Some("P0002"), message: "say \"hi\"\n" })");
  EXPECT_EQ(api_error_debug({404, std::nullopt, ""}), R"(ApiError { status: 404, code: None, message: "" })");
}

TEST(CheckResponse, PassesOnly2xxAndWrapsTheRestAsTypedError) {
  for (long s : {200L, 201L, 204L, 299L}) EXPECT_TRUE(check_response(reply(s, "{}")).ok()) << s;
  for (long s : {300L, 304L, 400L, 401L, 500L}) {
    auto r = check_response(reply(s, R"({"code":"c","message":"m"})"));
    ASSERT_FALSE(r.ok()) << s;
    // The lookup by type gives the caller status and code as fields, with no need to take the
    // message text apart.
    const ApiError* e = r.error().find<ApiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, s);
    EXPECT_EQ(e->code, "c");
  }
  // An error reply whose body broke off reads as an empty body.
  HttpResponse broken = reply(503, R"({"message":"par)");
  broken.body_error = Error("connection reset");
  EXPECT_EQ(check_response(broken).error().one_line(), "503 Service Unavailable: ");
}

TEST(ReadJson, EmptyBodiesAndBrokenBodies) {
  auto as_value = [](HttpResponse r) {
    // Both readers are passed because an empty body has no text to parse: it counts as null and
    // goes to the value reader, which is why the token error below has no line or column.
    return read_json<Json>(std::move(r), &parse_json_value, &json_value_from_value);
  };
  auto as_token = [](HttpResponse r) {
    return read_json<TokenResponse>(std::move(r), &parse_token_response, &token_response_from_value);
  };
  auto v = as_value(reply(204, ""));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(as_token(reply(200, "")).error().one_line(), "invalid type: null, expected struct TokenResponse");
  // Two spaces are not an empty body, so they reach the text parser and fail there.
  EXPECT_EQ(as_value(reply(200, "  ")).error().one_line(), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(as_value(reply(401, R"({"message":"JWT expired","code":"PGRST301"})")).error().one_line(),
            "401 Unauthorized (PGRST301): JWT expired");
  HttpResponse cut = reply(200, R"({"a":)");
  cut.body_error = Error("partial body");
  // On a 2xx reply the transfer error wins over the parse error that the cut-off JSON would give.
  EXPECT_EQ(as_value(cut).error().one_line(), "partial body");
}
