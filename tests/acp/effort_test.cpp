#include <gtest/gtest.h>

#include "acp/acp_client.hpp"

using namespace korvane;

namespace {

AcpSession with_options(const char* config_options) {
  AcpSession s;
  Json options = *parse_json(config_options);
  for (const auto& o : options) s.config_options.push_back(o);
  return s;
}

}  // namespace

TEST(ChooseEffort, NearestOfferedLevel) {
  const char* lmh = R"([{"category":"model","id":"m","options":[{"value":"high"}]},
                        {"category":"thought_level","id":"effort","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}])";
  const char* lh = R"([{"category":"thought_level","id":"e","options":[{"value":"low"},{"value":"high"}]}])";
  const char* hl = R"([{"category":"thought_level","id":"e","options":[{"value":"high"},{"value":"low"}]}])";
  const char* words = R"([{"category":"thought_level","id":"e","options":[{"value":"fast"},{"name":"x"},{"value":"deep"}]}])";
  const char* bad_first = R"([{"category":"thought_level","id":1,"options":[{"value":"low"}]},
                              {"category":"thought_level","id":"e","options":[{"value":"low"}]}])";
  const char* no_options = R"([{"category":"thought_level","id":"e","options":{}}])";
  struct Case {
    const char* options;
    std::string wanted;
    std::optional<EffortChoice> want;
  } cases[] = {
      {lmh, "high", EffortChoice{"effort", "high"}},
      {lmh, "max", EffortChoice{"effort", "high"}},
      {lmh, "xhigh", EffortChoice{"effort", "high"}},
      {lmh, "turbo", std::nullopt},
      {lh, "medium", EffortChoice{"e", "low"}},
      {hl, "medium", EffortChoice{"e", "low"}},
      {words, "deep", EffortChoice{"e", "deep"}},
      {words, "low", std::nullopt},
      {bad_first, "low", std::nullopt},
      {no_options, "low", std::nullopt},
      {"[]", "low", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_effort(with_options(c.options), c.wanted), c.want) << c.options << " " << c.wanted;
}
