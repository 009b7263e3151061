// The jobs calls' plain parts: their argument objects as they go over the
// wire, and the code by which the backend says a job is no longer active.
#include "supabase/jobs.hpp"

#include <gtest/gtest.h>

#include "supabase/replies.hpp"

using namespace korvane;

TEST(JobInactive, OnlyTheExactCodeAnywhereInTheChain) {
  auto with_code = [](std::optional<std::string> code) {
    return api_error(ApiError{400, std::move(code), "m"}).context("rpc finish_job");
  };
  EXPECT_TRUE(is_job_inactive(with_code("P0002")));
  EXPECT_TRUE(is_job_inactive(with_code("P0002").context("outer")));
  EXPECT_FALSE(is_job_inactive(with_code("p0002")));
  EXPECT_FALSE(is_job_inactive(with_code("P0002 ")));
  EXPECT_FALSE(is_job_inactive(with_code("42501")));
  EXPECT_FALSE(is_job_inactive(with_code(std::nullopt)));
  // The text alone does not count: only the typed cause does.
  EXPECT_FALSE(is_job_inactive(Error("400 Bad Request (P0002): m")));
}

TEST(JobParams, EveryFunctionGetsItsExactArguments) {
  struct Case {
    const char* what;
    Json got;
    const char* want;
  };
  const Case cases[] = {
      {"claim", claim_params({"claude-code"}, {}), R"({"p_builtin_agents":[],"p_engines":["claude-code"]})"},
      {"claim, nothing logged in", claim_params({}, {"kestrelyn"}),
       R"({"p_builtin_agents":["kestrelyn"],"p_engines":[]})"},
      {"start_job", start_job_params("j-1"), R"({"p_job_id":"j-1"})"},
      {"finish, absent texts", finish_job_params("j-1", {"succeeded", std::nullopt, std::nullopt}),
       R"({"p_error":null,"p_job_id":"j-1","p_result_summary":null,"p_status":"succeeded"})"},
      {"finish, empty texts", finish_job_params("j-1", {"failed", std::string(), std::string()}),
       R"({"p_error":"","p_job_id":"j-1","p_result_summary":"","p_status":"failed"})"},
      {"finish, both texts", finish_job_params("j-1", {"failed", std::string("did it"), std::string("boom")}),
       R"({"p_error":"boom","p_job_id":"j-1","p_result_summary":"did it","p_status":"failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.got), c.want) << c.what;
}
