// One chunk of an agent's standard output: cut into lines, each classified
// and routed the way the connection does it.
#include <algorithm>

#include "acp/rpc.hpp"
#include "check.hpp"
#include "util/text.hpp"

using namespace korvane;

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
    StdoutLine got = classify_stdout_line(line);
    if (got.kind == StdoutLine::Kind::NotJson) {
      fuzz::check(is_valid_utf8(got.text), "text of a line that is not JSON is valid UTF-8");
      continue;
    }
    if (got.kind != StdoutLine::Kind::Message) continue;
    RoutedMessage routed = route_agent_message(got.message);
    if (auto* request = std::get_if<IncomingRequest>(&routed)) {
      fuzz::check(!request->id.is_null(), "an agent request has an id");
      (void)to_json_text(make_error_reply(request->id, kMethodNotFoundCode, request->method));
    }
  }

  // The lossy decoder every path above relies on.
  std::string lossy = utf8_lossy(input);
  fuzz::check(is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
  if (is_valid_utf8(input)) fuzz::check(lossy == input, "lossy decoding keeps valid text");
  return 0;
}
