/*
 * Filters, formats and writes log records through one process-wide logger. record holds the
 * logger's mutex from the filter test to the end of the write, so its lines do not mix between
 * threads and the settings cannot change halfway through one. Before any init call, records from
 * Info up go to standard output in colour. A sink, when set, takes the lines instead.
 */
#include "util/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane::log {

namespace {

struct Logger {
  Filter filter{{{"", static_cast<int>(Level::Info)}}};
  bool color = true;
  void (*sink)(const std::string&) = nullptr;
  // Any thread may write a record, work on the blocking pool included: the
  // log is no state of the event loop's.
  std::mutex m;
};

// Built on first use, which C++ makes thread-safe, so logging works even while other statics are
// being initialised.
Logger& logger() {
  static Logger l;
  return l;
}

// The numbers are those of Level; 5 lies above Error, so a directive with it lets nothing through.
bool parse_level(std::string_view s, int& out) {
  const std::string l = lower_ascii(s);
  if (l == "trace") out = 0;
  else if (l == "debug") out = 1;
  else if (l == "info") out = 2;
  else if (l == "warn") out = 3;
  else if (l == "error") out = 4;
  else if (l == "off") out = 5;
  else return false;
  return true;
}

// A prefix matches the whole target or up to a "::" boundary: korvane_worker covers
// korvane_worker::acp but not korvane_workers.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Names are padded to five characters so that the targets line up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // The longest matching prefix wins, and >= lets the later of two equal ones win:
    // "agent=off,agent=debug" leaves agent at debug.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // A target no directive matches is silent: with "agent=debug" alone, even an Error of
  // korvane_worker is dropped.
  return best && static_cast<int>(level) >= best->level;
}

// Collects into a local filter, so `out` is untouched when a directive is malformed. A text
// without directives is accepted and gives a filter that lets nothing through.
bool parse_filter(std::string_view text, Filter& out) {
  Filter f;
  size_t pos = 0;
  // After a trailing comma `pos` equals the size; substr is still valid there and gives an empty
  // item.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Surrounding blanks are tolerated; an empty item between commas is not a directive.
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      size_t eq = item.find('=');
      Filter::Directive d;
      if (eq == std::string_view::npos) {
        // A bare level leaves the target empty, which matches every target.
        if (!parse_level(item, d.level)) {
          // A bare word that is not a level names a target at every level.
          for (char c : item)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
          d.target = std::string(item);
          d.level = 0;
        }
      } else {
        d.target = std::string(item.substr(0, eq));
        // Blanks beside the '=' are not stripped, so "agent= off" is malformed.
        if (d.target.empty() || !parse_level(item.substr(eq + 1), d.level)) return false;
      }
      f.directives.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  out = std::move(f);
  return true;
}

void init_logging() {
  Filter filter{{{"", static_cast<int>(Level::Info)}}};
  if (const char* v = std::getenv(kFilterVar)) {
    Filter parsed;
    // A value that does not parse is dropped whole, leaving Info for every target.
    if (is_valid_utf8(v) && parse_filter(v, parsed)) filter = std::move(parsed);
  }
  const char* nc = std::getenv("NO_COLOR");
  // NO_COLOR counts only when it is not empty, whatever its text says.
  bool color = !(nc && *nc && is_valid_utf8(nc));
  init_logging_for(std::move(filter), color);
}

// Swaps all three settings under the lock, so a record on another thread sees either the old set
// or the new one.
void init_logging_for(Filter filter, bool color, void (*sink)(const std::string&)) {
  auto& l = logger();
  std::lock_guard lk(l.m);
  l.filter = std::move(filter);
  l.color = color;
  l.sink = sink;
}

// The answer holds for the moment only; record tests the filter again under its own lock.
bool enabled(Level level, std::string_view target) {
  auto& l = logger();
  std::lock_guard lk(l.m);
  return l.filter.enabled(level, target);
}

// Uses no logger state, so it needs no lock. As an example, 1500000 splits into 1 second and
// 500000 microseconds and is written 1970-01-01T00:00:01.500000Z.
std::string format_record(long long now_micros, Level level, std::string_view target, std::string_view message,
                          const Fields& fields, bool color) {
  std::time_t secs = static_cast<std::time_t>(now_micros / 1000000);
  long long micros = now_micros % 1000000;
  std::tm tm{};
  // gmtime_r fills the local `tm`, where gmtime would share one buffer between threads.
  gmtime_r(&secs, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line;
  if (color) {
    line += "\x1b[2m";
    line += ts;
    line += "\x1b[0m ";
    line += level_color(level);
    line += level_text(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += ts;
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  // A record is one line whatever it carries: messages and values (agent
  // output, error bodies) can neither forge a record nor reach the terminal
  // raw.
  line += escape_control_chars(message);
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m";
    line += '=';
    line += escape_control_chars(f.value);
  }
  return line;
}

void record(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  auto& l = logger();
  std::lock_guard lk(l.m);
  if (!l.filter.enabled(level, target)) return;
  // Reading the clock under the lock keeps the lines in the order of their times, unless the clock
  // is set back.
  auto now = std::chrono::system_clock::now();
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_record(us, level, target, message, fields, l.color);
  if (l.sink) {
    // The sink runs with the mutex held, so it must not call back into record, enabled or
    // init_logging_for. It gets the line without a line break.
    l.sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed per record, so that a crash does not lose lines still in the buffer.
  std::fflush(stdout);
}

}  // namespace korvane::log
