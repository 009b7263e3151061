// The proxy rule of the HTTP client: which proxy, if any, a request to one
// URL goes through, from the proxy variables read once at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The proxy variables, each the first non-empty of its upper- and
// lower-case spelling (HTTP_PROXY before http_proxy); empty texts mean unset.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;
};
ProxySettings proxy_settings_from_env(const EnvLookup& lookup);

// The proxy for one URL: http_proxy or https_proxy by the URL's scheme, else
// all_proxy; no_proxy lists the hosts that go direct. Empty texts mean none.
// A URL whose host is a loopback address or "localhost" never goes through a
// proxy: a proxy elsewhere cannot reach this machine's loopback, and on this
// machine it would only be a detour.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_for(std::string_view url, const ProxySettings& settings);

// True for "localhost" (any letter case, a final dot allowed), any IPv4
// address in 127.0.0.0/8 in the forms the system resolver accepts, and
// ::1 or an IPv4-mapped 127 address, with or without brackets.
bool loopback_host(std::string_view host);

}  // namespace korvane
