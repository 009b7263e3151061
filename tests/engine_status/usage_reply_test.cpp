/*
 * Checks the reading of the agent's usage reply at three levels: a reset text into an instant, a
 * single line into a limit, and a whole reply into a list. Reset times are written in local time,
 * so the fixture lets a test set TZ and puts the old value back afterwards. The current time or
 * the year is passed in rather than read from the clock, which keeps the results repeatable. A
 * line can match and still have no reset time, and the tests keep those two outcomes apart.
 */
#include "engine_status/usage_reply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace korvane;

namespace {

// Runs a test body under a fixed TZ and puts the old one back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset and empty differ: with nothing saved, TearDown removes TZ instead of setting it.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Changing the variable alone does not oblige the C library to reread the zone; tzset does
    // that.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Takes ordinary calendar numbers, while std::tm counts years from 1900 and months from 0: year
// 2026 and month 1 become 126 and 0. timegm reads the fields as UTC, so the result does not depend
// on the zone a test has set.
std::time_t utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

// Central European time written as a POSIX rule, so no zone files are needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC, with summer time from the second Sunday in March to the first in
// November, both changes at the default hour of 02:00.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

std::optional<std::string> reset_of(const std::string& line, std::time_t now) {
  auto limit = parse_usage_line(line, now);
  // Keeps a refused line apart from a matched one without a reset time; both would otherwise come
  // out as nullopt.
  if (!limit) return "NO MATCH";
  return limit->resets_at;
}

}  // namespace

using UsageLine = ZoneTest;
using ResetTime = ZoneTest;

TEST_F(UsageLine, Grammar) {
  zone("UTC0");
  std::time_t now = utc(2026, 1, 4, 12, 0);
  // The label decides the id: "Weekly · all models" is weekly, while other text after "Weekly · "
  // is taken as the model name, even when empty, and a label without those blanks falls to other.
  // Percentages are not clamped, so 150 and -5 pass, the latter written as -0.5e1. The long dash
  // with its blanks and the sign inside the bold markers are required.
  struct Case {
    const char* line;
    const char* id;  // nullptr: no match
    const char* label;
    std::optional<std::string> model;
    double used;
  } cases[] = {
      {"**5-hour limit** \u2014 **42%** used \u00b7 Resets Jan 5, 3:00 PM (UTC)", "five_hour", "5-hour limit",
       std::nullopt, 42},
      {"**Weekly \u00b7 all models** \u2014 **7.5%** used", "weekly", "Weekly \u00b7 all models", std::nullopt, 7.5},
      {"**Weekly \u00b7 Opus** \u2014 **3%**", "weekly_model", "Weekly \u00b7 Opus", "Opus", 3},
      {"**Weekly \u00b7 ** \u2014 **3%**", "weekly_model", "Weekly \u00b7 ", "", 3},
      {"**5\\-hour limit** \u2014 **1%**", "five_hour", "5-hour limit", std::nullopt, 1},
      {"**Daily** \u2014 **150%**", "other", "Daily", std::nullopt, 150},
      {"**Weekly\u00b7Opus** \u2014 **2%**", "other", "Weekly\u00b7Opus", std::nullopt, 2},
      // White space around the line, inside the number field, NBSP and ideographic space at the ends.
      {"  \t**Daily** \u2014 ** 12.5 %**  ", "other", "Daily", std::nullopt, 12.5},
      {"\u00a0\u3000**Daily** \u2014 **-0.5e1%**", "other", "Daily", std::nullopt, -5},
      {"**Daily** \u2014 **+4%**", "other", "Daily", std::nullopt, 4},
      {"**Daily** \u2014 **.5%**", "other", "Daily", std::nullopt, 0.5},
      // No match.
      {"*5-hour limit** \u2014 **42%**", nullptr, "", std::nullopt, 0},
      {"- **5-hour limit** \u2014 **42%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** - **42%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit**\u2014**42%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **42**%", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **forty%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **0x10%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **+-1%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **nan(1)%**", nullptr, "", std::nullopt, 0},
      {"**5-hour limit** \u2014 **%**", nullptr, "", std::nullopt, 0},
      {"", nullptr, "", std::nullopt, 0},
      {"# Usage", nullptr, "", std::nullopt, 0},
      {"Your plan resets soon.", nullptr, "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = parse_usage_line(c.line, now);
    if (!c.id) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->id, c.id) << c.line;
    EXPECT_EQ(got->label, c.label) << c.line;
    EXPECT_EQ(got->model, c.model) << c.line;
    EXPECT_DOUBLE_EQ(got->used_percent, c.used) << c.line;
  }
}

TEST_F(UsageLine, NonFiniteWordsAreNumbers) {
  std::time_t now = utc(2026, 1, 4, 12, 0);
  // Such a word gives a matched line with a non-finite percentage, so code that uses used_percent
  // cannot assume a finite value.
  for (const char* word : {"inf", "INF", "Infinity", "-inf"}) {
    auto got = parse_usage_line(std::string("**X** \u2014 **") + word + "%**", now);
    ASSERT_TRUE(got) << word;
    EXPECT_TRUE(std::isinf(got->used_percent)) << word;
  }
  auto nan = parse_usage_line("**X** \u2014 **NaN%**", now);
  ASSERT_TRUE(nan);
  // NaN compares unequal even to itself, hence isnan and not an equality check.
  EXPECT_TRUE(std::isnan(nan->used_percent));
}

TEST_F(UsageLine, ResetTimes) {
  zone(kBerlin);
  // From this moment, 12:00 UTC on 4 January, the 48-hour edge is 12:00 UTC on 2 January. "Jan 2,
  // 1:00 PM" in CET is exactly that and keeps 2026; "Jan 1, 3:00 PM" is 70 hours back and moves to
  // 2027.
  std::time_t jan4 = utc(2026, 1, 4, 12, 0);
  struct Case {
    const char* line;
    std::time_t now;
    std::optional<std::string> resets_at;
  } cases[] = {
      // The zone name in parentheses goes; the time is read in local time (CET = UTC+1).
      {"**5-hour limit** \u2014 **42%** used \u00b7 Resets Jan 5, 3:00 PM (Europe/Berlin)", jan4,
       "2026-01-05T14:00:00Z"},
      {"**L** \u2014 **1%** Resets Jan 5, 3:00 PM", jan4, "2026-01-05T14:00:00Z"},
      {"**L** \u2014 **1%** Resets Jan 5, 11:30 AM", jan4, "2026-01-05T10:30:00Z"},
      {"**L** \u2014 **1%** Resets jan 05, 12:05 AM", jan4, "2026-01-04T23:05:00Z"},
      {"**L** \u2014 **1%** Resets January 5, 12:00 PM", jan4, "2026-01-05T11:00:00Z"},
      // Summer time (CEST = UTC+2).
      {"**L** \u2014 **1%** Resets Jul 1, 9:00 AM (CEST)", jan4, "2026-07-01T07:00:00Z"},
      {"**L** \u2014 **1%**Resets Jan 5, 3:00 PM", jan4, "2026-01-05T14:00:00Z"},
      // More than 48 hours back: the agent means next year.
      {"**L** \u2014 **1%** Resets Jan 1, 3:00 PM", jan4, "2027-01-01T14:00:00Z"},
      {"**L** \u2014 **1%** Resets Jan 2, 3:00 PM", utc(2026, 12, 30, 12, 0), "2027-01-02T14:00:00Z"},
      // Less than, or exactly, 48 hours back: still this year.
      {"**L** \u2014 **1%** Resets Jan 3, 3:00 PM", jan4, "2026-01-03T14:00:00Z"},
      {"**L** \u2014 **1%** Resets Jan 2, 1:00 PM", jan4, "2026-01-02T12:00:00Z"},
      // 29 February long past in a leap year: next year has none.
      {"**L** \u2014 **1%** Resets Feb 29, 3:00 PM", utc(2028, 3, 5, 12, 0), std::nullopt},
      {"**L** \u2014 **1%** Resets Feb 29, 3:00 PM", utc(2028, 2, 28, 12, 0), "2028-02-29T14:00:00Z"},
      // No reset time, but the limit still counts.
      {"**L** \u2014 **1%** used", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets Feb 30, 3:00 PM", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets soon", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets tomorrow", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets Jan 5, 13:00 PM", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets Jan 5 3:00 PM", jan4, std::nullopt},
      {"**L** \u2014 **1%** Resets Foo 5, 3:00 PM", jan4, std::nullopt},
      // A zone name with a blank in it leaves half of it behind.
      {"**L** \u2014 **1%** Resets Jan 5, 3:00 PM (New York)", jan4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reset_of(c.line, c.now), c.resets_at) << c.line;
}

TEST_F(ResetTime, DaylightSavingChangesUnderFixedZone) {
  zone(kNewYork);  // 2026: summer time from 8 March 02:00, back on 1 November 02:00
  // 1:59 AM on 8 March is still EST (UTC-5) and 3:00 AM is EDT (UTC-4), giving 06:59 and 07:00,
  // one real minute apart. On 1 November 1:30 AM is read as EDT, 05:30 UTC; the second 1:30, in
  // EST, would be 06:30.
  struct Case {
    const char* text;
    std::optional<std::string> utc;
  } cases[] = {
      {"Mar 8, 1:59 AM", "2026-03-08T06:59:00Z"},
      {"Mar 8, 2:00 AM", std::nullopt},  // the skipped hour
      {"Mar 8, 2:30 AM", std::nullopt},
      {"Mar 8, 3:00 AM", "2026-03-08T07:00:00Z"},
      {"Nov 1, 12:59 AM", "2026-11-01T04:59:00Z"},
      {"Nov 1, 1:00 AM", "2026-11-01T05:00:00Z"},  // occurs twice: the earlier (EDT) instant
      {"Nov 1, 1:30 AM", "2026-11-01T05:30:00Z"},
      {"Nov 1, 2:00 AM", "2026-11-01T07:00:00Z"},
      {"Jan 15, 9:00 AM", "2026-01-15T14:00:00Z"},
      {"Jul 15, 9:00 AM", "2026-07-15T13:00:00Z"},
  };
  for (const auto& c : cases) {
    // The year is given outright, so the 48-hour rule for whole lines plays no part here.
    auto at = parse_reset_time(c.text, 2026);
    EXPECT_EQ(at ? std::optional(format_rfc3339_utc(*at)) : std::nullopt, c.utc) << c.text;
  }
}

TEST_F(ResetTime, ZoneDatabase) {
  // TZ names a zone file in this test, so without the database the name would not bring Berlin's
  // rules.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zone database";
  zone("Europe/Berlin");  // 2026: summer time from 29 March 02:00, back on 25 October 03:00
  // On 25 October 2:30 AM comes first in CEST, giving 00:30 UTC, while 3:30 AM comes only in CET,
  // giving 02:30.
  struct Case {
    const char* text;
    std::optional<std::string> utc;
  } cases[] = {
      {"Mar 29, 2:30 AM", std::nullopt},
      {"Mar 29, 3:30 AM", "2026-03-29T01:30:00Z"},
      {"Oct 25, 2:30 AM", "2026-10-25T00:30:00Z"},
      {"Oct 25, 3:30 AM", "2026-10-25T02:30:00Z"},
  };
  for (const auto& c : cases) {
    auto at = parse_reset_time(c.text, 2026);
    EXPECT_EQ(at ? std::optional(format_rfc3339_utc(*at)) : std::nullopt, c.utc) << c.text;
  }
}

TEST_F(UsageLine, ReplyLinesInOrder) {
  zone("UTC0");
  // Mixes CRLF with bare line feeds, and neither ending may stop a line from matching. Heading,
  // blank line and prose are skipped without ending the scan, and the limits keep the order of the
  // reply.
  std::string reply =
      "# Usage\r\n"
      "\r\n"
      "**5-hour limit** \u2014 **42%** used\r\n"
      "Some prose.\n"
      "**Weekly \u00b7 all models** \u2014 **7.5%** used \u00b7 Resets Jan 9, 10:00 AM (UTC)\n"
      "**Weekly \u00b7 Opus** \u2014 **1%**";  // last line without a line feed
  auto limits = parse_usage_reply(reply, utc(2026, 1, 4, 12, 0));
  ASSERT_EQ(limits.size(), 3u);
  EXPECT_EQ(limits[0], (UsageLimit{"five_hour", "5-hour limit", std::nullopt, 42, std::nullopt}));
  EXPECT_EQ(limits[1],
            (UsageLimit{"weekly", "Weekly \u00b7 all models", std::nullopt, 7.5, "2026-01-09T10:00:00Z"}));
  EXPECT_EQ(limits[2], (UsageLimit{"weekly_model", "Weekly \u00b7 Opus", "Opus", 1, std::nullopt}));

  EXPECT_TRUE(parse_usage_reply("Nothing to see here.\n", 0).empty());
  EXPECT_TRUE(parse_usage_reply("", 0).empty());
}
