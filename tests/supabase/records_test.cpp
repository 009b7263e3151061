/*
 * Checks how JSON becomes typed records, some read from an already parsed value and some straight
 * from text. Each result is flattened to one string, the fields joined by bars or the error text,
 * so a single table can mix successes and failures. The two routes differ: errors from text carry
 * a line and column and a repeated key is refused, while a parsed value has lost both the
 * positions and the repeats. Objects are matched by key and arrays by position. Job options come
 * last; there unsuitable values fall back instead of failing.
 */
#include "supabase/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "util/json/record_reader.hpp"

using namespace korvane;

namespace {

// The added quotes keep an empty string, shown as two quote marks, apart from an absent one, shown
// as none.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// Callers name T explicitly, because a lambda or plain function is not itself a std::function and
// deducing T from the second argument would fail.
template <class T>
std::string outcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return show(r.value());
}

// Options are printed as JSON text, so a job sent without them ends in null, just like one that
// sends null.
std::string show_job(const Job& j) {
  return j.id + "|" + j.title + "|" + j.instructions + "|" + opt(j.builtin_agent) + "|" + opt(j.engine) + "|" +
         to_json_text(j.options);
}
std::string show_token(const TokenResponse& t) {
  return t.access_token + "|" + t.refresh_token + "|" + std::to_string(t.expires_in) + "|" + t.user.id + "|" +
         to_json_text(t.user.app_metadata);
}
std::string show_registration(const Registration& r) { return r.email + "|" + r.password + "|" + opt(r.name); }

struct Case {
  const char* input;
  const char* expected;
};

// A mismatch does not stop the loop, and its message carries the input, so one run reports every
// failing row of the table.
void run_table(const char* what, const std::vector<Case>& cases, const std::function<std::string(std::string_view)>& read) {
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << what << " reading " << c.input;
}

Json value_of(std::string_view text) { return Json::parse(text); }

}  // namespace

// Unknown keys are skipped and key case matters, so "ID" leaves id missing. An array fills id,
// title, instructions, builtin_agent, engine and options in that order. The last three may be cut
// off the end, so three elements pass, while two are too few and seven too many. Being optional
// does not loosen the type: engine may be null but not true.
TEST(Records, JobFromValue) {
  run_table("job", {
      {R"({"id":"j1","title":"T","instructions":"do"})", "j1|T|do|none|none|null"},
      {R"({"id":"j1","title":"T","instructions":"do","options":null,"builtin_agent":null,"status":"queued","created_at":"x"})",
       "j1|T|do|none|none|null"},
      {R"({"id":"j1","title":"T","instructions":"do","builtin_agent":"","engine":"codex","options":{"effort":"high"}})",
       R"(j1|T|do|""|"codex"|{"effort":"high"})"},
      {R"({"ID":"j1","title":"T","instructions":"do"})", "error: missing field `id`"},
      {R"({"id":"j1","instructions":"do"})", "error: missing field `title`"},
      {R"(["a","b","c"])", "a|b|c|none|none|null"},
      {R"(["a","b","c",null,"e",[1]])", R"(a|b|c|none|"e"|[1])"},
      {R"(["a","b"])", "error: invalid length 2, expected struct Job with 6 elements"},
      {R"(["a","b","c",null,null,null,7])", "error: invalid length 7, expected fewer elements in array"},
      {R"([{"id":"a","title":"b","instructions":"c"}])", "error: invalid type: map, expected a string"},
      {R"("job")", R"(error: invalid type: string "job", expected struct Job)"},
      {"null", "error: invalid type: null, expected struct Job"},
      {R"({"id":5,"title":"T","instructions":"do"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id":"j","title":"T","instructions":"do","engine":true})",
       "error: invalid type: boolean `true`, expected a string"},
      {R"({"id":"j","title":{},"instructions":"do"})", "error: invalid type: map, expected a string"},
  }, [](std::string_view t) { return outcome<Job>(job_from_value(value_of(t)), show_job); });
}

TEST(Records, OtherRowsFromValue) {
  EXPECT_EQ(outcome<WorkerRow>(worker_row_from_value(value_of(R"({"id":"w","name":"n","x":1})")),
                               [](const WorkerRow& w) { return w.id + "|" + w.name; }),
            "w|n");
  EXPECT_EQ(outcome<WorkerRow>(worker_row_from_value(value_of(R"(["w"])")),
                               [](const WorkerRow& w) { return w.id; }),
            "error: invalid length 1, expected struct WorkerRow with 2 elements");
  // The outer array is the list and the empty inner one is a row, so the length error is about the
  // row; the list itself has one entry.
  EXPECT_EQ(outcome<std::vector<JobStatusRow>>(job_status_rows_from_value(value_of(R"([[]])")),
                                               [](const auto&) { return std::string("ok"); }),
            "error: invalid length 0, expected struct JobStatusRow with 1 element");
  // Null does not stand for an empty list; it is refused because it is not a sequence.
  EXPECT_EQ(outcome<std::vector<InputArtifact>>(input_artifacts_from_value(Json(nullptr)),
                                                [](const auto&) { return std::string("ok"); }),
            "error: invalid type: null, expected a sequence");
}

TEST(Records, TokenResponseFromText) {
  const char* user = R"("user":{"id":"u1","app_metadata":{"role":"worker"}})";
  // The text before the expires_in value is 53 characters long, so an error in that value is
  // reported at column 53 plus its length: 3600.0 gives 59 and -1 gives 55.
  auto body = [&](const std::string& expires) {
    return std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") + expires + "," + user + "}";
  };
  // Inputs and expected texts are paired by index, so a new case must go in at the same place in
  // both lists, which must stay equally long.
  std::vector<std::string> inputs = {
      body("3600"),
      body("3600.0"),
      body("\"3600\""),
      body("-1"),
      body("18446744073709551615"),
      body("18446744073709551616"),
      R"({"access_token":"a","refresh_token":"r","expires_in":1})",
      R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":"x"})",
      R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":"u"}})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1,"user":{"id":"u"}})",
      R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":"u"}} x)",
      "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":1,\"user\":{\"id\":\"u\"}} \n\t\r",
      R"(["a","r",1,["u"],5])",
      R"(["a","r",1,["u"]])",
      R"({"access_token":"a",)",
      "  ",
  };
  // expires_in must be a whole number that fits 64 unsigned bits: 18446744073709551615 is read,
  // but one more no longer fits and is reported as floating point. app_metadata may be missing
  // from the object or the array form and then prints as null. Whitespace after the closing brace
  // is accepted, but the stray x is not.
  std::vector<std::string> expected = {
      R"(a|r|3600|u1|{"role":"worker"})",
      "error: invalid type: floating point `3600.0`, expected u64 at line 1 column 59",
      R"(error: invalid type: string "3600", expected u64 at line 1 column 59)",
      "error: invalid value: integer `-1`, expected u64 at line 1 column 55",
      R"(a|r|18446744073709551615|u1|{"role":"worker"})",
      "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 73",
      "error: missing field `user` at line 1 column 55",
      R"(error: invalid type: string "x", expected struct TokenUser at line 1 column 65)",
      "a|r|1|u|null",
      "error: duplicate field `access_token` at line 1 column 34",
      "error: trailing characters at line 1 column 75",
      "a|r|1|u|null",
      "error: trailing characters at line 1 column 18",
      "a|r|1|u|null",
      "error: EOF while parsing a value at line 1 column 20",
      "error: EOF while parsing a value at line 1 column 2",
  };
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(outcome<TokenResponse>(parse_token_response(inputs[i]), show_token), expected[i]) << inputs[i];
  EXPECT_EQ(outcome<TokenResponse>(token_response_from_value(Json(nullptr)), show_token),
            "error: invalid type: null, expected struct TokenResponse");
}

// The direct reader stops at the end of the second email key, column 20. Parsing to a value first
// keeps the later entry, so the same text then succeeds with email b.
TEST(Records, TextAndValueDifferOnRepeatedKeys) {
  const char* text = R"({"email":"a","email":"b","password":"p"})";
  EXPECT_EQ(outcome<Registration>(parse_registration(text), show_registration),
            "error: duplicate field `email` at line 1 column 20");
  auto value = parse_json_value(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(outcome<Registration>(registration_from_value(*value), show_registration), "b|p|none");
}

// An object may leave name out or set it to null, but the array form needs all three elements,
// with null in last place for no name. This is stricter than the job's array, which may stop after
// its required fields.
TEST(Records, Registration) {
  run_table("registration", {
      {R"({"email":"e","password":"p"})", "e|p|none"},
      {R"({"email":"e","password":"p","name":null})", "e|p|none"},
      {R"({"email":"e","password":"p","name":""})", R"(e|p|"")"},
      {R"(["e","p"])", "error: invalid length 2, expected struct Registration with 3 elements at line 1 column 9"},
      {R"(["e","p",null])", "e|p|none"},
      {R"({"password":"p"})", "error: missing field `email` at line 1 column 16"},
      {"null", "error: invalid type: null, expected struct Registration at line 1 column 4"},
  }, [](std::string_view t) { return outcome<Registration>(parse_registration(t), show_registration); });
  EXPECT_EQ(outcome<Registration>(registration_from_value(Json(nullptr)), show_registration),
            "error: invalid type: null, expected struct Registration");
}

TEST(Records, InputListsFromText) {
  // The semicolon after each entry makes the number and order of rows visible, and an empty list
  // gives an empty string.
  auto names = [](const std::vector<InputArtifact>& v) {
    std::string out;
    for (const auto& a : v) out += a.name + ">" + a.storage_path + ";";
    return out;
  };
  // One list may mix rows in object and array form. A bad row fails the whole list, with no
  // partial result.
  run_table("inputs", {
      {"[]", ""},
      {R"([{"name":"a.dxf","storage_path":"j/a.dxf"},["b","j/b"]])", "a.dxf>j/a.dxf;b>j/b;"},
      {R"([{"name":"a.dxf"}])", "error: missing field `storage_path` at line 1 column 17"},
      {R"({"name":"a"})", "error: invalid type: map, expected a sequence at line 1 column 12"},
      {R"([{"name":"a","storage_path":"p"},])", "error: trailing comma at line 1 column 34"},
  }, [&](std::string_view t) { return outcome<std::vector<InputArtifact>>(parse_input_artifacts(t), names); });
}

// None of these inputs is an error: options that are not an object, or a field of the wrong type,
// give the defaults. The locale is en only for exactly that lower-case text and otherwise zh-CN,
// so "en-US" does not count. An empty effort string is kept and differs from no effort.
TEST(ReadJobOptions, OnlyStringEffortAndExactEnglishCount) {
  struct Case {
    const char* options;
    std::optional<std::string> effort;
    std::string locale;
  } cases[] = {
      {"null", std::nullopt, "zh-CN"},
      {"[\"en\"]", std::nullopt, "zh-CN"},
      {"{}", std::nullopt, "zh-CN"},
      {"\"en\"", std::nullopt, "zh-CN"},
      {R"({"effort": "high", "locale": "en"})", "high", "en"},
      {R"({"effort": 3, "locale": "EN"})", std::nullopt, "zh-CN"},
      {R"({"effort": ""})", "", "zh-CN"},
      {R"({"effort": null, "locale": null})", std::nullopt, "zh-CN"},
      {R"({"effort": ["high"], "locale": "en-US"})", std::nullopt, "zh-CN"},
      {R"({"effort": {"level": "high"}, "locale": ""})", std::nullopt, "zh-CN"},
      {R"({"locale": "zh-CN", "other": 1})", std::nullopt, "zh-CN"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced directly, so each options text in the table must be valid
    // JSON.
    JobOptions got = read_job_options(*parse_json(c.options));
    EXPECT_EQ(got.effort, c.effort) << c.options;
    EXPECT_EQ(got.locale, c.locale) << c.options;
  }
}
