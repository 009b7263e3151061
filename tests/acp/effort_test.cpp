/*
 * Checks two choices made from what an agent session offers: an effort level for a wanted word,
 * and a mode in which the agent asks. Rows of a table hold JSON text, with_options turns it into
 * an AcpSession, and the chooser reads that session, so no agent process has to run. The rows fix
 * the fallbacks, the precedence between sources, and what malformed options lead to.
 */
#include <gtest/gtest.h>

#include "acp/acp_client.hpp"

using namespace korvane;

namespace {

// Fills config_options alone. The parse result is dereferenced unchecked, so a row must hold valid
// JSON. The named local keeps the parsed array alive while the loop walks it.
AcpSession with_options(const char* config_options) {
  AcpSession s;
  Json options = *parse_json(config_options);
  for (const auto& o : options) s.config_options.push_back(o);
  return s;
}

}  // namespace

TEST(ChooseEffort, NearestOfferedLevel) {
  // The model option comes first and also offers "high", yet the expected id is "effort": the
  // option is found by category, not by a matching value.
  const char* lmh = R"([{"category":"model","id":"m","options":[{"value":"high"}]},
                        {"category":"thought_level","id":"effort","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}])";
  const char* lh = R"([{"category":"thought_level","id":"e","options":[{"value":"low"},{"value":"high"}]}])";
  // The levels of lh in reverse. "medium" lies equally near to both, and "low" is expected either
  // way, so a tie goes to the lower level, not to the one listed first.
  const char* hl = R"([{"category":"thought_level","id":"e","options":[{"value":"high"},{"value":"low"}]}])";
  // Words off the known scale match only exactly: "deep" is found beyond an entry that has no
  // value, while "low" has nothing to be near to.
  const char* words = R"([{"category":"thought_level","id":"e","options":[{"value":"fast"},{"name":"x"},{"value":"deep"}]}])";
  // The numeric id spoils the first thought_level option, and the well-formed second one is not
  // tried, so the result is nullopt.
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

TEST(ChooseAskingMode, ModeOptionThenListedModes) {
  using Kind = AskingMode::Kind;
  struct Case {
    const char* name;
    const char* config_options;
    const char* modes;
    Kind kind;
    // Tells the two sources apart: a Set from a config option carries that option's id, a Set from
    // the listed modes leaves this empty.
    std::string config_id;
    std::string value;
  } cases[] = {
      {"mode option away from asking", R"([{"category":"mode","id":"mode","currentValue":"auto",
          "options":[{"value":"acceptEdits"},{"value":"default"},{"value":"auto"}]}])", "null", Kind::Set, "mode", "default"},
      {"preferred id wins over option order", R"([{"category":"mode","id":"m","currentValue":"agent",
          "options":[{"value":"workspace-write"},{"value":"default"}]}])", "null", Kind::Set, "m", "default"},
      {"grouped options", R"([{"category":"mode","id":"m","currentValue":"agent",
          "options":[{"group":"g","name":"G","options":[{"value":"agent"},{"value":"workspace-write"}]}]}])", "null",
       Kind::Set, "m", "workspace-write"},
      {"already asking", R"([{"category":"mode","id":"m","currentValue":"workspace-write",
          "options":[{"value":"workspace-write"},{"value":"default"}]}])", "null", Kind::Already, "", ""},
      {"mode option wins over listed modes", R"([{"category":"mode","id":"m","currentValue":"build",
          "options":[{"value":"build"},{"value":"plan"}]}])",
       R"({"currentModeId":"autoEdit","availableModes":[{"id":"default"}]})", Kind::Unoffered, "", ""},
      {"listed modes only", "[]", R"({"currentModeId":"yolo","availableModes":[{"id":"yolo"},{"id":"default"}]})",
       Kind::Set, "", "default"},
      {"listed modes already asking", "[]", R"({"currentModeId":"default","availableModes":[{"id":"default"}]})",
       Kind::Already, "", ""},
      {"an option without an id is passed over", R"([{"category":"mode","currentValue":"auto","options":[{"value":"default"}]}])",
       "null", Kind::Unoffered, "", ""},
      {"no modes at all", R"([{"category":"thought_level","id":"e","options":[{"value":"default"}]}])", "null",
       Kind::Unoffered, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpSession s = with_options(c.config_options);
    s.modes = *parse_json(c.modes);
    AskingMode got = choose_asking_mode(s);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.config_id, c.config_id);
    EXPECT_EQ(got.value, c.value);
  }
}
