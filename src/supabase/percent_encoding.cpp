#include "supabase/percent_encoding.hpp"

namespace korvane {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view bytes, bool keep_unreserved) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (keep_unreserved && unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  append_percent_encoded(out, value);
  return out;
}

std::string encode_object_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A "." or ".." segment would be folded away by URL normalisation and
    // move the request out of the object's folder or bucket; written with
    // encoded dots it stays part of the object's name.
    bool dot_segment = segment == "." || segment == "..";
    append_percent_encoded(out, segment, !dot_segment);
    if (end == std::string_view::npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

}  // namespace korvane
