// The host of an RPC URL as a URL parser writes it: the launch decision
// compares it with the loopback names, and the client refuses to send to a
// URL without one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct RpcUrl {
  std::string text;    // what is sent: the URL without its surrounding blanks
  std::string scheme;  // lower case
  std::string host;    // names in lower case, IPv4 dotted, IPv6 in brackets
};

// None when the text is no absolute URL with a non-empty host. Spaces and
// control characters around it are dropped, as URL parsers do; inside it
// they are refused, so the URL the host was read from is the URL that is sent.
std::optional<RpcUrl> parse_rpc_url(std::string_view url);

}  // namespace korvane
