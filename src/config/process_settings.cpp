/*
 * Turns two tuning texts into usable values; text that fails a check gives no factor, or the
 * default bound, instead of an error.
 */
#include "config/process_settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/spill_buffer.hpp"

namespace korvane {

std::optional<double> parse_limit_scale(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double factor = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  // Negated so that NaN, which strtod accepts, is refused too.
  if (!(factor > 0.0 && factor <= 1.0)) return std::nullopt;
  return factor;
}

std::chrono::steady_clock::duration LimitScale::scaled(std::chrono::steady_clock::duration limit) const {
  if (!factor) return limit;
  // The product counts in double; the cast drops the fraction, so 3 ticks at 0.5 become 1.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * *factor);
}

std::size_t parse_batch_memory(const std::optional<std::string>& text) {
  std::size_t bytes = 0;
  if (!text || text->empty()) return kSpillMemoryBound;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  // "4k" stops at the k, so end falls short and the default holds.
  if (ec != std::errc() || end != text->data() + text->size() || bytes == 0) return kSpillMemoryBound;
  return bytes;
}

}  // namespace korvane
