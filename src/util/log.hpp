// Structured logging: one line per record on standard output,
//   2026-01-02T03:04:05.123456Z  INFO korvane_worker::acp: message job=abc
// filtered by the KORVANE_LOG directives ("info" when unset or unreadable).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  template <class N>
  Field(std::string n, N v, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0)
      : name(std::move(n)), value(std::to_string(v)) {}
};
using Fields = std::vector<Field>;

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVar = "KORVANE_LOG";

// A parsed filter: a list of (target prefix, level) directives; the most
// specific matching target wins. Empty target = every target.
struct Filter {
  struct Directive {
    std::string target;
    int level;  // minimum Level that passes, or 5 for "off"
  };
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

// Parses comma-separated directives: "debug", "korvane_worker::acp=trace",
// "agent=off". False when any directive is malformed.
bool parse_filter(std::string_view text, Filter& out);

// Reads the filter variable and NO_COLOR and installs the process-wide logger.
void init_logging();
// For tests: install explicit settings and an output sink.
void init_logging_for(Filter filter, bool color, void (*sink)(const std::string& line) = nullptr);

bool enabled(Level level, std::string_view target);
void record(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// Formats one record (without the line break). `now_micros` is microseconds
// since the Unix epoch, UTC.
std::string format_record(long long now_micros, Level level, std::string_view target, std::string_view message,
                          const Fields& fields, bool color);

inline void trace(std::string_view t, std::string_view m, const Fields& f = {}) { record(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, const Fields& f = {}) { record(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, const Fields& f = {}) { record(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, const Fields& f = {}) { record(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, const Fields& f = {}) { record(Level::Error, t, m, f); }

}  // namespace korvane::log
