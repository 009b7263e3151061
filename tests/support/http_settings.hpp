// Lets one test send with other HTTP settings than the process's, as if
// start-up had read them, and puts the former ones back after it.
#pragma once

#include <utility>

#include "platform/http.hpp"

namespace korvane::testing {

class ScopedHttpSettings {
 public:
  explicit ScopedHttpSettings(HttpSettings settings) : former_(http_settings()) {
    set_http_settings(std::move(settings));
  }
  ~ScopedHttpSettings() { set_http_settings(std::move(former_)); }
  ScopedHttpSettings(const ScopedHttpSettings&) = delete;
  ScopedHttpSettings& operator=(const ScopedHttpSettings&) = delete;

 private:
  HttpSettings former_;
};

}  // namespace korvane::testing
