/*
 * Checks how log records are rendered, which ones a filter lets through and how the filter is read
 * from the environment. The format and filter tests work on plain values through format_record and
 * parse_filter. The other two install logging state that outlives a single call, then ask
 * log::enabled about it or send records through a capture function into a vector guarded by a
 * mutex. Lines gathered there have to be taken out between steps, or they would count towards the
 * next check.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

using namespace korvane;
using log::Level;

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;
void capture(const std::string& line) {
  std::lock_guard lk(g_mu);
  g_lines.push_back(line);
}
// Empties the vector in the same locked step that returns it, so a line is handed out once and
// none is lost between the copy and the clearing.
std::vector<std::string> take() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_lines, {});
}

// 2026-01-02T03:04:05.000042Z
constexpr long long kWhen = 1767323045LL * 1000000 + 42;

}  // namespace

// kWhen counts microseconds, so its trailing 42 has to be padded to .000042. String and number
// fields alike print bare, as job=j1 and attempt=2.
TEST(LogFormat, PlainLine) {
  EXPECT_EQ(log::format_record(kWhen, Level::Info, "korvane_worker::acp", "prompt sent", {{"job", "j1"}, {"attempt", 2}},
                               false),
            "2026-01-02T03:04:05.000042Z  INFO korvane_worker::acp: prompt sent job=j1 attempt=2");
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  // Level names are padded on the left to five characters, which puts two spaces before INFO and
  // one before DEBUG. A record without fields ends right after its message.
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(log::format_record(0, level, "t", "m", {}, false), "1970-01-01T00:00:00.000000Z " + text + " t: m");
  }
}

TEST(LogFormat, ColoursOnlyWhenAskedAndEveryRecordStaysOneLine) {
  // Only pieces are searched for, because colour sequences may stand between them.
  std::string coloured = log::format_record(kWhen, Level::Warn, "korvane_worker", "m", {{"k", "v"}}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
  EXPECT_NE(coloured.find("korvane_worker"), std::string::npos);

  // Line breaks and ESC turn into visible escapes, the stray byte FF becomes U+FFFD, and the tab
  // stays. Field values go through the same treatment as the message.
  std::string hostile = log::format_record(kWhen, Level::Info, "agent", "line\nforged\r\x1b[31m\tx\xff",
                                           {{"stderr", "a\nb"}}, false);
  EXPECT_EQ(hostile.find('\n'), std::string::npos);
  EXPECT_EQ(hostile.find('\r'), std::string::npos);
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile, "2026-01-02T03:04:05.000042Z  INFO agent: line\\nforged\\r\\x1b[31m\tx\xEF\xBF\xBD stderr=a\\nb");
}

TEST(LogFilter, DirectivesAndWhatTheyLetThrough) {
  struct Case {
    const char* text;
    std::vector<std::tuple<Level, const char*, bool>> checks;
  };
  // A directive for a target overrides the bare level and also covers names below it, split at
  // "::". With warn,korvane_worker::acp=trace, acp::rpc passes at trace, while acpx is a different
  // name, falls back to warn and drops Info.
  const std::vector<Case> cases = {
      {"info", {{Level::Info, "korvane_worker", true}, {Level::Debug, "korvane_worker", false}, {Level::Error, "agent", true}}},
      {"DEBUG", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"warn,korvane_worker::acp=trace",
       {{Level::Trace, "korvane_worker::acp", true},
        {Level::Trace, "korvane_worker::acp::rpc", true},
        {Level::Info, "korvane_worker::acpx", false},
        {Level::Info, "korvane_worker", false},
        {Level::Warn, "korvane_worker", true}}},
      {"debug,agent=off", {{Level::Error, "agent", false}, {Level::Debug, "korvane_worker::runner", true}}},
      // A bare word that is not a level names a target, at every level.
      {"loud", {{Level::Trace, "loud", true}, {Level::Error, "korvane_worker", false}}},
      {"korvane_worker", {{Level::Trace, "korvane_worker::worker", true}, {Level::Error, "agent", false}}},
      {" info , agent=debug ", {{Level::Debug, "agent", true}, {Level::Debug, "korvane_worker", false}}},
      {"", {{Level::Error, "korvane_worker", false}}},
  };
  for (const auto& c : cases) {
    log::Filter f;
    ASSERT_TRUE(log::parse_filter(c.text, f)) << c.text;
    for (const auto& [level, target, want] : c.checks) {
      EXPECT_EQ(f.enabled(level, target), want) << "'" << c.text << "' " << target << " " << static_cast<int>(level);
    }
  }
  // One bad directive rejects the whole text, even next to a good one. A word after "=" must be a
  // level, so agent=loud fails although loud alone names a target.
  for (const char* bad : {"=info", "agent=", "agent=loud", "info,a b", "debug,!"}) {
    log::Filter f;
    EXPECT_FALSE(log::parse_filter(bad, f)) << bad;
  }
}

TEST(LogInit, ReadsTheFilterFromTheEnvironment) {
  struct Case {
    const char* filter;  // nullptr = unset
    bool debug_passes;
    bool info_passes;
  };
  const std::vector<Case> cases = {
      {nullptr, false, true},
      {"debug", true, true},
      {"debug=loud", false, true},  // unparsable: back to info
      {"\xff", false, true},        // not UTF-8: back to info
      {"", false, false},           // empty: nothing at all
      {"korvane_worker=error", false, false},
  };
  for (const auto& c : cases) {
    if (c.filter) ::setenv(log::kFilterVar, c.filter, 1);
    else ::unsetenv(log::kFilterVar);
    // Has to come after the variable is set, and each call must replace the filter of the one
    // before: debug passes in the second case only if the variable is read again.
    log::init_logging();
    EXPECT_EQ(log::enabled(Level::Debug, "korvane_worker::worker"), c.debug_passes) << (c.filter ? c.filter : "unset");
    EXPECT_EQ(log::enabled(Level::Info, "korvane_worker::worker"), c.info_passes) << (c.filter ? c.filter : "unset");
  }
  ::unsetenv(log::kFilterVar);
}

TEST(LogRecord, OnlyRecordsThatPassReachTheOutput) {
  log::Filter f;
  ASSERT_TRUE(log::parse_filter("info,agent=debug", f));
  log::init_logging_for(f, false, capture);
  // Drops anything captured before this point, so the count below starts from zero.
  take();
  log::debug("korvane_worker::runner", "dropped");
  log::debug("agent", "kept", {{"job", "j"}});
  log::error("korvane_worker", "also kept");
  auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG agent: kept job=j"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ERROR korvane_worker: also kept"), std::string::npos) << lines[1];
  // Takes capture out of use again, so records logged by later tests in this process do not pile
  // up in g_lines.
  log::init_logging_for(log::Filter{}, false, nullptr);
}
