// The RPC URL read once, by the parser that sends it (libcurl's, through
// platform/http_url.hpp): the launch decision compares its host with the
// loopback names, and the client refuses to send to a URL it cannot read.
// So FreeCAD is only ever started for the host the calls then go to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct RpcUrl {
  std::string text;    // what is sent: the URL without its surrounding blanks
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv4 dotted, IPv6 in brackets; empty only where the scheme needs none
};

// None when the text is no absolute URL that libcurl can read. Spaces and
// control characters around it are dropped, as URL parsers do; inside it
// they are refused, so the URL the host was read from is the URL that is sent.
std::optional<RpcUrl> parse_rpc_url(std::string_view url);

}  // namespace korvane
