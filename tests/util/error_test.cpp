/*
 * Checks how an error prints and what survives as it passes up through callers. Table cases
 * compare the one-line and long forms for errors with zero to two causes. A second test sends a
 * typed error through two functions and one more context, then reads back its messages and its
 * type.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include "util/result.hpp"

using namespace korvane;

namespace {
struct ApiCode {
  int status;
};
// Attached to no error here, so a search for it must come back null.
struct Other {};

Result<int> fails() { return Error::typed("http 503", ApiCode{503}).context("rpc claim_next_job"); }
Result<int> wraps() {
  // On failure this returns the error of `fails()` unchanged: the chain expected below has no
  // entry for this step.
  KV_TRY(int v, fails());
  return v;
}
}  // namespace

TEST(ErrorForms, OneLineAndLongForm) {
  struct Case {
    const char* what;
    Error error;
    std::string one_line;
    std::string long_form;
  };
  // A lone cause is indented without a number; two or more count from 0, outermost first. Further
  // lines of a numbered cause line up under its text, seven spaces in.
  const std::vector<Case> cases = {
      {"no cause", Error("sign in refused"), "sign in refused", "sign in refused"},
      {"one cause", Error("connection refused").context("sign in"), "sign in: connection refused",
       "sign in\n\nCaused by:\n    connection refused"},
      {"two causes", Error("refused").context("connect").context("sign in"), "sign in: connect: refused",
       "sign in\n\nCaused by:\n    0: connect\n    1: refused"},
      {"multi-line single cause", Error("line one\nline two").context("top"), "top: line one\nline two",
       "top\n\nCaused by:\n    line one\n    line two"},
      {"multi-line numbered cause", Error("a\nb").context("mid").context("top"), "top: mid: a\nb",
       "top\n\nCaused by:\n    0: mid\n    1: a\n       b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.one_line(), c.one_line) << c.what;
    EXPECT_EQ(c.error.long_form(), c.long_form) << c.what;
  }

  // Eleven contexts put `e0` at number 10, where the indent shrinks from four spaces to three.
  Error many("e0");
  for (int i = 1; i <= 11; ++i) many = std::move(many).context("e" + std::to_string(i));
  EXPECT_NE(many.long_form().find("\n   10: e0"), std::string::npos) << "two-digit numbers stay right-aligned";
}

TEST(ErrorChain, ContextKeepsTheChainAndTypedCausesAreFound) {
  Result<int> r = wraps().context("claim");
  ASSERT_FALSE(r.ok());
  const Error& e = r.error();
  EXPECT_EQ(e.message(), "claim");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"claim", "rpc claim_next_job", "http 503"}));
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"rpc claim_next_job", "http 503"}));
  ASSERT_NE(e.find<ApiCode>(), nullptr);
  EXPECT_EQ(e.find<ApiCode>()->status, 503);
  EXPECT_EQ(e.find<Other>(), nullptr);

  Error original("base");
  Error copy = original.context("outer");  // the lvalue form leaves the original alone
  EXPECT_EQ(original.one_line(), "base");
  EXPECT_EQ(copy.one_line(), "outer: base");

  Status ok;
  EXPECT_TRUE(std::move(ok).context("unused").ok());
}
