#include "freecad/xmlrpc.hpp"

namespace korvane {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  // "&" first, so the entities written by the later steps are not escaped again.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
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
  std::string value(piece.substr(0, end));
  // "&amp;" last: "&amp;lt;" is the text "&lt;", not "<".
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&apos;", "'");
  replace_all(value, "&amp;", "&");
  return value;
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
