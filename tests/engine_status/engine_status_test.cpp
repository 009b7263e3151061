/*
 * Checks the two forms in which an engine's status leaves the program: the JSON parameters and a
 * one-line summary for people. Both start from an EngineStatus whose parts may each be unknown,
 * and both must keep "unknown" apart from "known to be empty". full_status() supplies the filled
 * sample for both groups of tests.
 */
#include "engine_status/engine_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace korvane;

namespace {

// The sample has gaps on purpose: the first limit has no model, the second no reset time, and the
// account no organization.
EngineStatus full_status() {
  EngineStatus s;
  s.subscription = Subscription{"max", "Claude Max"};
  s.limits = std::vector<UsageLimit>{
      {"five_hour", "5-hour limit", std::nullopt, 42.0, "2026-01-05T14:00:00Z"},
      {"weekly_model", "Weekly \u00b7 Opus", "Opus", 12.25, std::nullopt},
  };
  // Value first, then the name to show. Sorted keys turn this round in the JSON: {"low", "Low"}
  // becomes {"name":"Low","value":"low"}.
  s.efforts = std::vector<EffortOption>{{"low", "Low"}, {"high", "high"}};
  s.effort_default = "high";
  s.account = Account{"ops@example.com", std::nullopt};
  return s;
}

}  // namespace

// Unknown parts are written as null and not left out, so the set of keys stays the same.
TEST(EngineStatusParams, NothingLearntIsAllNull) {
  EXPECT_EQ(to_json_text(engine_status_params(EngineStatus{})),
            R"({"p_account":null,"p_status":{"effort_default":null,"efforts":null,"limits":null,"subscription":null}})");
}

TEST(EngineStatusParams, EveryPartWrittenWithSortedKeys) {
  // The limit without a model has no "model" key but always a "resets_at";
  // a whole percentage keeps its fractional part; the organization is null.
  EXPECT_EQ(to_json_text(engine_status_params(full_status())),
            R"({"p_account":{"email":"ops@example.com","organization":null},)"
            R"("p_status":{"effort_default":"high",)"
            R"("efforts":[{"name":"Low","value":"low"},{"name":"high","value":"high"}],)"
            R"("limits":[{"id":"five_hour","label":"5-hour limit","resets_at":"2026-01-05T14:00:00Z","used_percent":42.0},)"
            R"({"id":"weekly_model","label":"Weekly · Opus","model":"Opus","resets_at":null,"used_percent":12.25}],)"
            R"("subscription":{"kind":"max","label":"Claude Max"}}})");
}

TEST(EngineStatusParams, EmptyLimitListAndNonFinitePercent) {
  EngineStatus s;
  // A list that is known but empty gives [], while a list never set gives null as in the first
  // test.
  s.limits = std::vector<UsageLimit>{};
  EXPECT_EQ(to_json_text(engine_status_params(s)["p_status"]["limits"]), "[]");

  // JSON has no way to write infinity or NaN. Such a percentage becomes null, and the limit stays
  // in the list.
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
    s.limits = std::vector<UsageLimit>{{"other", "x", std::nullopt, v, std::nullopt}};
    EXPECT_EQ(to_json_text(engine_status_params(s)["p_status"]["limits"]),
              R"([{"id":"other","label":"x","resets_at":null,"used_percent":null}])");
  }
}

// Takes a status from nothing known to fully known. The subscription appears by its label only, so
// kind "pro" with label "Basic" gives "Basic".
TEST(EngineStatusSummary, Forms) {
  EXPECT_EQ(engine_status_summary(EngineStatus{}), "subscription not reported; usage limits not reported");

  EngineStatus basic;
  basic.subscription = Subscription{"pro", "Basic"};
  // 42 is shown as "42%" here, while the JSON test expects 42.0 for the same number.
  basic.limits = std::vector<UsageLimit>{{"five_hour", "5-hour limit", std::nullopt, 42, std::nullopt},
                                         {"weekly", "Weekly \u00b7 all models", std::nullopt, 7.5, std::nullopt}};
  EXPECT_EQ(engine_status_summary(basic), "Basic; 5-hour limit 42%, Weekly \u00b7 all models 7.5%");

  // An empty list says "no usage limits", a missing one "usage limits not reported".
  basic.limits = std::vector<UsageLimit>{};
  EXPECT_EQ(engine_status_summary(basic), "Basic; no usage limits");

  // Account and efforts are not part of it.
  EXPECT_EQ(engine_status_summary(full_status()), "Claude Max; 5-hour limit 42%, Weekly \u00b7 Opus 12.25%");
}

// A number is written with just the digits it needs and without an exponent: 1e21 becomes a 1 with
// 21 zeros, 1e-7 becomes 0.0000001. Values outside 0 to 100 are shown as they are, not clamped.
// Infinity and NaN come out as text instead of failing.
TEST(EngineStatusSummary, PercentForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12"},      {12.25, "12.25"}, {0.0, "0"},          {7.5, "7.5"},        {100, "100"},
      {0.1, "0.1"},      {0.001, "0.001"}, {-3.5, "-3.5"},      {150, "150"},        {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {33.333333333333336, "33.333333333333336"},
      {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_percent(c.value), c.text) << c.value;
}
