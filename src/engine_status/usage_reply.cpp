#include "engine_status/usage_reply.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "util/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view kSeparator = "** \u2014 **";  // blank, EM DASH, blank
constexpr std::string_view kPercentEnd = "%**";
constexpr std::string_view kResets = "Resets ";
constexpr std::string_view kWeeklyPrefix = "Weekly \u00b7 ";  // MIDDLE DOT

// A decimal floating-point number: optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan in any letter case.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ascii_nocase(body, "nan")) return std::nan("");
  // Only digits, one point, and an exponent are allowed from here on; this
  // keeps hex forms and "nan(...)" out of the library parser.
  for (char c : body)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
      return std::nullopt;
  double value = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what strtod makes of it (±inf or 0).
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Reads 1 or 2 decimal digits.
std::optional<int> read_number(std::string_view& s, size_t max_digits) {
  size_t n = 0;
  int value = 0;
  while (n < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[n]))) {
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s[0]))) s.remove_prefix(1);
}

bool read_literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// An English month name, abbreviated or in full, any letter case; 0 to 11.
std::optional<int> read_month(std::string_view& s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november",
      "december"};
  size_t n = 0;
  while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view word = s.substr(0, n);
  for (int m = 0; m < 12; ++m) {
    if (equals_ascii_nocase(word, kMonths[m].substr(0, 3)) || equals_ascii_nocase(word, kMonths[m])) {
      s.remove_prefix(n);
      return m;
    }
  }
  return std::nullopt;
}

struct WallClock {
  int year, month, day, hour, minute;  // month 0-11
};

// "%b %d, %I:%M %p" after the year: blanks in the pattern match any run of
// white space (none included), as strptime does.
std::optional<WallClock> parse_wall_clock(std::string_view s, int year) {
  WallClock w{year, 0, 0, 0, 0};
  skip_blanks(s);
  auto month = read_month(s);
  if (!month) return std::nullopt;
  skip_blanks(s);
  auto day = read_number(s, 2);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  if (!read_literal(s, ',')) return std::nullopt;
  skip_blanks(s);
  auto hour = read_number(s, 2);
  if (!hour || *hour < 1 || *hour > 12) return std::nullopt;
  if (!read_literal(s, ':')) return std::nullopt;
  auto minute = read_number(s, 2);
  if (!minute || *minute > 59) return std::nullopt;
  skip_blanks(s);
  if (s.size() != 2 || !(s[1] == 'm' || s[1] == 'M')) return std::nullopt;
  bool pm;
  if (s[0] == 'a' || s[0] == 'A') pm = false;
  else if (s[0] == 'p' || s[0] == 'P') pm = true;
  else return std::nullopt;
  w.month = *month;
  w.day = *day;
  w.hour = *hour % 12 + (pm ? 12 : 0);
  w.minute = *minute;
  // A day the month does not have (30 February).
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = (w.month == 1 && !leap) ? 28 : kDays[w.month];
  if (w.day > days) return std::nullopt;
  return w;
}

bool same_wall_clock(const std::tm& tm, const WallClock& w) {
  return tm.tm_year + 1900 == w.year && tm.tm_mon == w.month && tm.tm_mday == w.day && tm.tm_hour == w.hour &&
         tm.tm_min == w.minute && tm.tm_sec == 0;
}

// The instant at which the local clock shows `w`: every offset from UTC in
// force within a day of it is tried, and an instant counts only when the C
// library's zone rules show exactly that wall-clock time there. None in a
// skipped hour; the earlier of two in a repeated one.
std::optional<std::time_t> local_instant(const WallClock& w) {
  std::tm as_utc{};
  as_utc.tm_year = w.year - 1900;
  as_utc.tm_mon = w.month;
  as_utc.tm_mday = w.day;
  as_utc.tm_hour = w.hour;
  as_utc.tm_min = w.minute;
  std::time_t naive = timegm(&as_utc);
  if (naive == static_cast<std::time_t>(-1)) return std::nullopt;
  tzset();
  std::optional<std::time_t> best;
  for (std::time_t probe : {naive - 86400, naive, naive + 86400}) {
    std::tm local{};
    if (!localtime_r(&probe, &local)) continue;
    std::time_t candidate = naive - local.tm_gmtoff;
    std::tm check{};
    if (!localtime_r(&candidate, &check) || !same_wall_clock(check, w)) continue;
    if (!best || candidate < *best) best = candidate;
  }
  return best;
}

int local_year(std::time_t now) {
  tzset();
  std::tm local{};
  if (!localtime_r(&now, &local)) return 1970;
  return local.tm_year + 1900;
}

// Drops a trailing zone name ("(Europe/Berlin)") but keeps "AM"/"PM".
std::string_view without_zone_name(std::string_view text) {
  auto blank = text.rfind(' ');
  if (blank == std::string_view::npos) return text;
  std::string_view last = text.substr(blank + 1);
  if (!last.empty() && last.back() == 'M') return text;
  return text.substr(0, blank);
}

std::optional<std::string> resets_at(std::string_view reset_text, std::time_t now) {
  std::string_view text = without_zone_name(reset_text);
  int year = local_year(now);
  auto at = parse_reset_time(text, year);
  if (!at) return std::nullopt;
  if (*at < now - kResetTimeWindowSecs) {
    at = parse_reset_time(text, year + 1);
    if (!at) return std::nullopt;
  }
  return format_rfc3339_utc(*at);
}

}  // namespace

std::optional<std::time_t> parse_reset_time(std::string_view reset_text, int year) {
  auto wall = parse_wall_clock(reset_text, year);
  if (!wall) return std::nullopt;
  return local_instant(*wall);
}

std::string format_rfc3339_utc(std::time_t instant) {
  std::tm utc{};
  gmtime_r(&instant, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

std::optional<UsageLimit> parse_usage_line(std::string_view line, std::time_t now) {
  std::string_view rest = trim_white_space(line);
  if (rest.substr(0, 2) != "**") return std::nullopt;
  rest.remove_prefix(2);

  auto sep = rest.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view raw_label = rest.substr(0, sep);
  rest.remove_prefix(sep + kSeparator.size());

  auto pct = rest.find(kPercentEnd);
  if (pct == std::string_view::npos) return std::nullopt;
  auto used = parse_decimal(trim_white_space(rest.substr(0, pct)));
  if (!used) return std::nullopt;
  rest.remove_prefix(pct + kPercentEnd.size());

  UsageLimit limit;
  limit.used_percent = *used;
  auto resets = rest.find(kResets);
  if (resets != std::string_view::npos) {
    limit.resets_at = resets_at(trim_white_space(rest.substr(resets + kResets.size())), now);
  }

  // Agents escape Markdown in labels ("5\-hour limit").
  for (char c : raw_label)
    if (c != '\\') limit.label.push_back(c);

  if (limit.label == "Weekly \u00b7 all models") {
    limit.id = "weekly";
  } else if (limit.label == "5-hour limit") {
    limit.id = "five_hour";
  } else if (std::string_view(limit.label).substr(0, kWeeklyPrefix.size()) == kWeeklyPrefix) {
    limit.id = "weekly_model";
    limit.model = limit.label.substr(kWeeklyPrefix.size());
  } else {
    limit.id = "other";
  }
  return limit;
}

std::vector<UsageLimit> parse_usage_reply(std::string_view reply, std::time_t now) {
  std::vector<UsageLimit> out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = reply.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto limit = parse_usage_line(line, now)) out.push_back(std::move(*limit));
    if (last) break;
    start = end + 1;
  }
  return out;
}

}  // namespace korvane
