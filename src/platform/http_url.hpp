// A URL read the way the HTTP transfer reads it: with libcurl's own URL
// parser, so that a decision about where a request goes (the proxy rule,
// whether a server is on this machine) is made on the host it is sent to.
// URL texts that different parsers split differently (a backslash before
// an '@', say) cannot then lead a decision astray.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct HttpUrlParts {
  std::string scheme;  // lower case
  // As libcurl writes it: percent-encoding decoded, IPv4 dotted, IPv6 in
  // brackets without a zone, names in the letter case given. Empty only for
  // a scheme that needs no host (file:).
  std::string host;
};

// None when libcurl cannot read the text as an absolute URL. A URL without a scheme
// is refused rather than guessed to be http; any scheme is read, supported
// or not, so the caller can tell a wrong scheme from a broken URL.
std::optional<HttpUrlParts> http_url_parts(std::string_view url);

}  // namespace korvane
