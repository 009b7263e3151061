// Log capture for the unit tests: while one is alive, the process-wide logger
// writes its lines (no colour) into a list the test reads back; at the end
// logging is off again. The logger takes a plain function, so the lines live
// in one process-wide list: one capture at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace korvane::testing {

class LogCapture {
 public:
  // `filter` takes the directives KORVANE_LOG takes ("info", "debug,agent=off").
  explicit LogCapture(const char* filter = "info") {
    log::Filter f;
    if (!log::parse_filter(filter, f)) throw std::invalid_argument(std::string("bad log filter: ") + filter);
    clear();
    log::init_logging_for(f, false, &sink);
  }
  ~LogCapture() {
    log::Filter off;
    log::parse_filter("off", off);
    log::init_logging_for(off, false, nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex());
    return stored();
  }
  // The lines holding `needle`, in order.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  size_t count(const std::string& needle) const { return matching(needle).size(); }
  void clear() {
    std::lock_guard lk(mutex());
    stored().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& stored() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const std::string& line) {
    std::lock_guard lk(mutex());
    stored().push_back(line);
  }
};

}  // namespace korvane::testing
