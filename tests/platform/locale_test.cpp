/*
 * Judges lists of environment variables without starting a program: env_gives_utf8_locale says
 * whether a program run with them would get UTF-8, and force_utf8_locale changes a list so that it
 * does. For each category LC_ALL comes first, then the category's own variable, then LANG.
 */
#include "platform/locale.hpp"

#include <gtest/gtest.h>

using namespace korvane;
using namespace korvane::platform;

// LC_CTYPE alone is enough because the categories without a variable fall back to "C", which can
// always be set.
TEST(Utf8Locale, OnlyAnInstalledUtf8LocaleForEveryCategoryCounts) {
  // zz_ZZ is installed nowhere; C.UTF-8 is built into the C library.
  const struct {
    const char* what;
    EnvPairs env;
    bool utf8;
  } cases[] = {
      {"no locale variables", {{"PATH", "/usr/bin:/bin"}}, false},
      {"LANG=C", {{"LANG", "C"}}, false},
      {"LANG=POSIX", {{"LANG", "POSIX"}}, false},
      {"LANG not installed", {{"LANG", "zz_ZZ.UTF-8"}}, false},
      {"LANG=C.UTF-8", {{"LANG", "C.UTF-8"}}, true},
      {"LC_ALL=C over a UTF-8 LANG", {{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}}, false},
      {"LC_ALL=C.UTF-8 over a missing LANG", {{"LANG", "zz_ZZ.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, true},
      {"an empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, true},
      {"LC_CTYPE alone", {{"LC_CTYPE", "C.UTF-8"}}, true},
      // setlocale(LC_ALL, "") fails as a whole, so such a program stays in "C".
      {"one category not installed", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "zz_ZZ.UTF-8"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(env_gives_utf8_locale(c.env), c.utf8) << c.what;
}

TEST(Utf8Locale, ForcingReplacesLcAllAndKeepsTheRest) {
  EnvPairs env = {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}, {"PATH", "/bin"}};
  force_utf8_locale(env);
  // LANG can stay, installed or not, as LC_ALL outranks it.
  EXPECT_EQ(env, (EnvPairs{{"LANG", "zh_CN.UTF-8"}, {"PATH", "/bin"}, {"LC_ALL", "C.UTF-8"}}));
  EXPECT_TRUE(env_gives_utf8_locale(env));
}
