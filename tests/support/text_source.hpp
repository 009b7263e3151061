// A request body handed over in pieces, as the event log and large uploads
// hand theirs to the HTTP client.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/http.hpp"

namespace korvane::testing {

class TextSource : public HttpBodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) const override {
    std::size_t got = std::min<std::size_t>(n, text_.size() - offset);
    std::memcpy(out, text_.data() + offset, got);
    return got;
  }

 private:
  std::string text_;
};

}  // namespace korvane::testing
