#include "util/text.hpp"

#include <cstdint>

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

}  // namespace

Utf8Unit decode_utf8_front(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const Lead lead = lead_of(byte(0));
  if (lead.size == 0) return {kReplacementChar, 1, false};
  char32_t cp = lead.bits;
  for (std::size_t k = 1; k < lead.size; ++k) {
    const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
    const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
    // The bytes so far are the maximal subpart: one invalid unit.
    if (k >= bytes.size() || byte(k) < lo || byte(k) > hi) return {kReplacementChar, k, false};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return {cp, lead.size, true};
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

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Unit u = decode_utf8_front(bytes);
    if (!u.valid) return false;
    bytes.remove_prefix(u.size);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Unit u = decode_utf8_front(bytes);
    if (u.valid) {
      out.append(bytes.substr(0, u.size));
    } else {
      append_utf8(out, kReplacementChar);
    }
    bytes.remove_prefix(u.size);
  }
  return out;
}

std::size_t count_chars(std::string_view bytes) {
  std::size_t n = 0;
  for (; !bytes.empty(); ++n) bytes.remove_prefix(decode_utf8_front(bytes).size);
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t kept = 0;
  for (std::size_t seen = 0; seen < n && kept < text.size(); ++seen) kept += decode_utf8_front(text.substr(kept)).size;
  if (kept == text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + "\xE2\x80\xA6";
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view bytes) {
  // One pass forward: the decoder's units are only well defined from the
  // front, so the end is found as the end of the last unit that is not blank.
  std::size_t begin = bytes.size(), end = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Unit u = decode_utf8_front(bytes.substr(i));
    if (!u.valid || !is_white_space(u.cp)) {
      if (begin == bytes.size()) begin = i;
      end = i + u.size;
    }
    i += u.size;
  }
  if (begin >= end) return bytes.substr(0, 0);
  return bytes.substr(begin, end - begin);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace korvane
