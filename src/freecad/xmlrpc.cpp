#include "freecad/xmlrpc.hpp"

namespace korvane {

namespace {

// The five entities a string value may hold. None is a prefix of another
// and none is made by writing another's character, so one pass from left to
// right reads exactly what replacing them one kind after the other would,
// with "&amp;" last ("&amp;lt;" stays the text "&lt;").
struct Entity {
  std::string_view text;
  char character;
};
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    out.append(text.substr(pos, amp - pos));
    pos = amp;
    if (pos == text.size()) break;
    const Entity* hit = nullptr;
    for (const auto& e : kEntities) {
      if (text.substr(pos, e.text.size()) == e.text) hit = &e;
    }
    if (hit) {
      out.push_back(hit->character);
      pos += hit->text.size();
    } else {
      out.push_back('&');
      ++pos;
    }
  }
  return out;
}

constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";

}  // namespace

std::string xml_escape(std::string_view text) {
  // One pass: each character is written once, so an "&" of an entity
  // written here is never escaped again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xmlrpc_params(const std::vector<std::string>& params) {
  std::string out;
  for (const auto& p : params) {
    out += "<param><value><string>";
    out += xml_escape(p);
    out += "</string></value></param>";
  }
  return out;
}

std::string xmlrpc_request_body(std::string_view method, const std::vector<std::string>& params) {
  std::string out = "<?xml version=\"1.0\"?><methodCall><methodName>";
  out += method;
  out += "</methodName><params>";
  out += xmlrpc_params(params);
  out += "</params></methodCall>";
  return out;
}

std::optional<std::string> xmlrpc_string_value(std::string_view piece) {
  auto end = piece.find(kStringClose);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(piece.substr(0, end));
}

std::vector<std::string> collect_xmlrpc_strings(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (auto piece : pieces) {
    if (auto v = xmlrpc_string_value(piece)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> xmlrpc_strings(std::string_view reply) {
  std::vector<std::string_view> pieces;
  auto pos = reply.find(kStringOpen);
  while (pos != std::string_view::npos) {
    auto start = pos + kStringOpen.size();
    auto next = reply.find(kStringOpen, start);
    pieces.push_back(reply.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    pos = next;
  }
  return collect_xmlrpc_strings(pieces);
}

Result<std::string> xmlrpc_read_reply(std::string_view method, std::string body) {
  if (body.find("<fault>") == std::string::npos) return body;
  std::string joined;
  auto strings = xmlrpc_strings(body);
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) joined += ' ';
    joined += strings[i];
  }
  return Error("FreeCAD RPC " + std::string(method) + " failed: " + joined);
}

}  // namespace korvane
