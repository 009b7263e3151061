/*
 * Writes whole values through the library's dump, and single strings through a direct scan that
 * copies stretches needing no escape in one go. On invalid UTF-8 the scan gives up and hands the
 * string to the dump, so the repair is the same either way. U+0000 is replaced in a second pass
 * after the dump, but on the spot in the scan.
 */
#include "util/json/writer.hpp"

#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view kNulReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kNulEscape = "\\u0000";

// `text` (written by the writer) with each escaped U+0000 written as U+FFFD.
// Outside strings JSON text holds no backslash, so walking escape by escape
// from the first backslash finds exactly the escapes.
std::string replace_nul_escapes(std::string text) {
  // A match may still be an escaped backslash followed by plain u0000; the loop below tells the
  // two apart.
  if (text.find(kNulEscape) == std::string::npos) return text;
  const size_t first = text.find('\\');
  std::string out = text.substr(0, first);
  out.reserve(text.size());
  for (size_t i = first; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
    } else if (text.compare(i, kNulEscape.size(), kNulEscape) == 0) {
      out += kNulReplacement;
      i += kNulEscape.size();
    } else {
      out.append(text, i, 2);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string to_json_text(const Json& value, NulChar nul) {
  // The replace handler puts U+FFFD for invalid UTF-8, where dump would otherwise throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return nul == NulChar::kReplace ? replace_nul_escapes(std::move(text)) : text;
}

void append_json_string(std::string& out, std::string_view s, NulChar nul) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Whether any byte of w is below n (n <= 0x80).
  const auto has_below = [](std::uint64_t w, std::uint64_t n) { return ((w - kOnes * n) & ~w & kHigh) != 0; };
  // The XOR turns a byte equal to c into zero, the one value below 1.
  const auto has_byte = [&](std::uint64_t w, unsigned char c) { return has_below(w ^ (kOnes * c), 1); };
  const std::size_t start = out.size();
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      // Eight bytes that need no escape join the pending run uncopied. Otherwise one character is
      // handled below and the test is tried again after it.
      if ((w & kHigh) == 0 && !has_below(w, 0x20) && !has_byte(w, '"') && !has_byte(w, '\\')) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const Utf8Unit unit = decode_utf8_front(s.substr(i));
      if (!unit.valid) {
        // Drops the opening quote and all written since, keeping what `out` held before the call.
        out.resize(start);
        out += to_json_text(Json(std::string(s)), nul);
        return;
      }
      i += unit.size;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The pending run must go out before the escape that follows it.
    out.append(p + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0':
        if (nul == NulChar::kReplace) {
          out += kNulReplacement;
          break;
        }
        [[fallthrough]];
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    // The next run starts behind the escaped byte, which has been written already.
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

}  // namespace korvane
