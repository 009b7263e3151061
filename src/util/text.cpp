#include "util/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvane {

namespace {

// What a lead byte starts: the sequence length, the range its second byte
// must fall in (the narrower ranges rule out overlong forms, surrogates and
// values above U+10FFFF), and the lead's own payload bits.
struct Lead {
  std::size_t size = 0;  // 0: starts no sequence
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0, c};
  if (c < 0xC2) return {};  // a continuation byte, or an overlong two-byte lead
  if (c < 0xE0) return {2, 0x80, 0xBF, static_cast<char32_t>(c & 0x1F)};
  if (c < 0xF0) {
    char32_t bits = c & 0x0F;
    if (c == 0xE0) return {3, 0xA0, 0xBF, bits};
    if (c == 0xED) return {3, 0x80, 0x9F, bits};
    return {3, 0x80, 0xBF, bits};
  }
  if (c < 0xF5) {
    char32_t bits = c & 0x07;
    if (c == 0xF0) return {4, 0x90, 0xBF, bits};
    if (c == 0xF4) return {4, 0x80, 0x8F, bits};
    return {4, 0x80, 0xBF, bits};
  }
  return {};
}

// The unit at p[0..n), n > 0. Inline so the scans below pay no call per
// multi-byte character.
inline Utf8Unit decode_at(const unsigned char* p, std::size_t n) {
  const Lead lead = lead_of(p[0]);
  if (lead.size == 0) return {kReplacementChar, 1, false};
  char32_t cp = lead.bits;
  for (std::size_t k = 1; k < lead.size; ++k) {
    const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
    const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
    // The bytes so far are the maximal subpart: one invalid unit.
    if (k >= n || p[k] < lo || p[k] > hi) return {kReplacementChar, k, false};
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return {cp, lead.size, true};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bytes from the front up to the first invalid unit: the whole text when it
// is valid. Eight ASCII bytes are passed at a time.
std::size_t valid_prefix_size(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(p + i) & kHighBits) == 0) {
      i += 8;
    } else if (p[i] < 0x80) {
      ++i;
    } else {
      Utf8Unit u = decode_at(p + i, n - i);
      if (!u.valid) return i;
      i += u.size;
    }
  }
  return n;
}

// On valid text every character starts with the one byte that is not a
// continuation byte (10xxxxxx). Walks `bytes` until `limit` characters have
// been passed; gives the bytes taken and the characters passed.
struct Walk {
  std::size_t size = 0;
  std::size_t chars = 0;
};
Walk walk_valid(std::string_view bytes, std::size_t limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Walk w;
  // A character ends where the next one starts, so the walk stops at the
  // (limit + 1)-th start, or at the end.
  while (w.size + 8 <= n) {
    const std::uint64_t word = load8(p + w.size);
    const std::uint64_t continuation = word & ~(word << 1) & kHighBits;
    // One bit per continuation byte, summed into the top byte.
    const std::size_t starts = 8 - static_cast<std::size_t>(((continuation >> 7) * kLowBits) >> 56);
    if (w.chars + starts > limit) break;
    w.chars += starts;
    w.size += 8;
  }
  for (; w.size < n; ++w.size) {
    if ((p[w.size] & 0xC0) == 0x80) continue;
    if (w.chars == limit) return w;
    ++w.chars;
  }
  return w;
}

// The same on any text: valid stretches as above, each invalid unit one
// character.
Walk walk_chars(std::string_view bytes, std::size_t limit) {
  Walk total;
  while (total.size < bytes.size() && total.chars < limit) {
    std::string_view rest = bytes.substr(total.size);
    const std::size_t valid = valid_prefix_size(rest);
    const Walk w = walk_valid(rest.substr(0, valid), limit - total.chars);
    total.size += w.size;
    total.chars += w.chars;
    if (w.size < valid || valid == rest.size() || total.chars == limit) break;
    total.size += decode_at(reinterpret_cast<const unsigned char*>(rest.data()) + valid, rest.size() - valid).size;
    ++total.chars;
  }
  return total;
}

bool is_ascii_blank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

}  // namespace

Utf8Unit decode_utf8_front(std::string_view bytes) {
  if (bytes.empty()) return {};
  return decode_at(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Unit u = decode_utf8_front(bytes);
    out.push_back(u.cp);
    bytes.remove_prefix(u.size);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
  std::string out;
  for (const char32_t* p = begin; p != end; ++p) append_utf8(out, *p);
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix_size(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t valid = valid_prefix_size(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (true) {
    out.append(bytes.substr(0, valid));
    if (valid == bytes.size()) return out;
    bytes.remove_prefix(valid);
    bytes.remove_prefix(decode_utf8_front(bytes).size);
    append_utf8(out, kReplacementChar);
    valid = valid_prefix_size(bytes);
  }
}

std::size_t count_chars(std::string_view bytes) {
  // One pass: eight ASCII bytes at a time, else one unit, valid or not.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(p + i) & kHighBits) == 0) {
      i += 8;
      chars += 8;
    } else {
      i += p[i] < 0x80 ? 1 : decode_at(p + i, n - i).size;
      ++chars;
    }
  }
  return chars;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // Every character has at least one byte.
  if (text.size() <= n) return std::string(text);
  const std::size_t kept = walk_chars(text, n).size;
  if (kept == text.size()) return std::string(text);
  std::string out;
  out.reserve(kept + kCutTextMark.size());
  out.append(text.substr(0, kept));
  out += kCutTextMark;
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

std::string_view trim_white_space(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    if (p[begin] < 0x80) {
      if (!is_ascii_blank(p[begin])) break;
      ++begin;
      continue;
    }
    Utf8Unit u = decode_at(p + begin, bytes.size() - begin);
    if (!u.valid || !is_white_space(u.cp)) break;
    begin += u.size;
  }
  if (begin == bytes.size()) return bytes.substr(0, 0);
  // The end is found from the back. An ASCII byte is always a unit of its
  // own, so units are well defined after it; a non-ASCII tail is decoded
  // forward from the last ASCII byte before it (or from `begin`, a unit
  // start whose unit is not blank, so the tail keeps at least that).
  std::size_t end = bytes.size();
  while (true) {
    if (p[end - 1] < 0x80) {
      if (!is_ascii_blank(p[end - 1])) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > begin && p[start - 1] >= 0x80) --start;
    std::size_t kept_end = start;
    for (std::size_t i = start; i < end;) {
      Utf8Unit u = decode_at(p + i, bytes.size() - i);
      i += u.size;
      if (!u.valid || !is_white_space(u.cp)) kept_end = i;
    }
    end = kept_end;
    if (end > start) break;
  }
  return bytes.substr(begin, end - begin);
}

std::string escape_control_chars(std::string_view text) {
  std::string in = utf8_lossy(text);
  std::string out;
  out.reserve(in.size());
  char buf[12];
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto u = static_cast<unsigned char>(in[i]);
    if (u == '\n') {
      out += "\\n";
    } else if (u == '\r') {
      out += "\\r";
    } else if ((u < 0x20 && u != '\t') || u == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else if (u == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      // The text is valid UTF-8 here, so 0xC2 leads a two-byte character;
      // a second byte up to 0x9F makes it U+0080..U+009F.
      std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(in[i + 1]));
      out += buf;
      ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::string escape_control_chars_by_line(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out += escape_control_chars(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace korvane
