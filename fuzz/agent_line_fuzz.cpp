// One chunk of an agent's standard output: cut into lines, each classified
// and routed the way the connection does it.
#include <algorithm>

#include "acp/rpc.hpp"
#include "check.hpp"
#include "../tests/support/whole_message_routing.hpp"
#include "util/text.hpp"

using namespace korvane;

namespace {

// What a routed message hands on, as text.
std::string routed_text(const RoutedMessage& routed) {
  std::string out = std::to_string(routed.index()) + " ";
  if (auto* r = std::get_if<IncomingRequest>(&routed))
    return out + r->method + " " + r->id + " " + to_json_text(r->params);
  if (auto* n = std::get_if<AgentNotice>(&routed)) {
    out += std::to_string(n->index()) + " ";
    if (auto* u = std::get_if<notice::SessionUpdate>(n)) return out + to_json_text(u->update);
    if (auto* c = std::get_if<notice::TextChunk>(n)) return out + to_json_text(c->update());
    if (auto* e = std::get_if<notice::Extension>(n)) return out + e->method + " " + to_json_text(e->params);
  }
  if (auto* r = std::get_if<IncomingResponse>(&routed)) {
    out += std::to_string(r->id) + " ";
    if (auto* e = std::get_if<RpcError>(&r->reply)) return out + std::to_string(e->code) + " " + e->message;
    return out + to_json_text(std::get<RpcResult>(r->reply).value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // The stream arrives in pieces of any size; the lines must not depend on where it was cut.
  LineSplitter splitter;
  const size_t cut = size / 3;
  auto lines = splitter.feed(input.substr(0, cut));
  for (auto& line : splitter.feed(input.substr(cut))) lines.push_back(std::move(line));
  const size_t breaks = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
  fuzz::check(lines.size() == breaks, "one line per line feed");
  if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));

  for (const auto& line : lines) {
    WholeLine got = classify_stdout_line(line);
    AgentLine read = read_agent_line(line);
    // Only the line reader tells a line whose values would cost more than
    // it may hold.
    if (read.kind == StdoutLine::Kind::OverBudget) continue;
    fuzz::check(read.kind == got.kind && utf8_lossy(read.text) == got.text,
                "the line reader classifies like the whole parse");
    if (got.kind == StdoutLine::Kind::Message) {
      RoutedMessage whole = route_agent_message(got.message);
      auto* request = std::get_if<IncomingRequest>(&read.routed);
      auto* whole_request = std::get_if<IncomingRequest>(&whole);
      if (request && whole_request) {
        // The id is kept as written, which reads as the id of the whole message.
        fuzz::check(request->method == whole_request->method &&
                        to_json_text(request->params) == to_json_text(whole_request->params) &&
                        *parse_json(request->id) == *parse_json(whole_request->id),
                    "the line reader routes a request like the whole message");
        auto reply =
            parse_json(reply_text(make_error_reply(nullptr, kMethodNotFoundCode, request->method), request->id));
        fuzz::check(reply.ok() && (*reply)["id"] == *parse_json(request->id), "a reply echoes the request's id");
      } else {
        fuzz::check(routed_text(read.routed) == routed_text(whole), "the line reader routes like the whole message");
      }
    }
    if (got.kind == StdoutLine::Kind::NotJson) {
      fuzz::check(is_valid_utf8(got.text), "text of a line that is not JSON is valid UTF-8");
      continue;
    }
    if (got.kind != StdoutLine::Kind::Message) continue;
    RoutedMessage routed = route_agent_message(got.message);
    if (auto* request = std::get_if<IncomingRequest>(&routed))
      fuzz::check(request->id != "null", "an agent request has an id");
  }

  // The lossy decoder every path above relies on.
  std::string lossy = utf8_lossy(input);
  fuzz::check(is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
  if (is_valid_utf8(input)) fuzz::check(lossy == input, "lossy decoding keeps valid text");
  return 0;
}
