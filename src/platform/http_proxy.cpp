/*
 * Turns the proxy variables into settings and picks one URL's proxy from them. The environment is
 * reached only through the lookup passed in and no state is kept, so proxy_for depends on its
 * arguments alone. It asks loopback_host first, and a loopback host ends the choice before any
 * setting is consulted.
 */
#include "platform/http_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>


#include "platform/http_url.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

std::string first_set(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = lookup(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

bool loopback_host(std::string_view host) {
  std::string h = lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    // inet_pton refuses a zone, so "::1%lo" is cut to "::1" first.
    if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  }
  if (h == "localhost" || h == "localhost.") return true;
  // A bare IPv6 address comes back bracketed and ends in the branch above, so this recurses once
  // at most.
  if (h.find(':') != std::string::npos) return loopback_host("[" + h + "]");
  // The resolver also takes the short and numeric IPv4 forms ("127.1",
  // "0x7f000001", "2130706433"); inet_aton reads them the same way. Only
  // the characters of those forms may appear, since inet_aton would also
  // accept text after a blank.
  if (h.empty() || h.find_first_not_of("0123456789abcdefx.") != std::string::npos) return false;
  in_addr a4{};
  if (::inet_aton(h.c_str(), &a4) == 0) return false;
  // In host order the first octet is on top: "127.1" gives 0x7f000001, and the shift leaves 127.
  return (ntohl(a4.s_addr) >> 24) == 127;
}

ProxySettings proxy_settings_from_env(const EnvLookup& lookup) {
  ProxySettings out;
  out.http_proxy = first_set(lookup, "HTTP_PROXY", "http_proxy");
  out.https_proxy = first_set(lookup, "HTTPS_PROXY", "https_proxy");
  out.all_proxy = first_set(lookup, "ALL_PROXY", "all_proxy");
  out.no_proxy = first_set(lookup, "NO_PROXY", "no_proxy");
  return out;
}

ProxyChoice proxy_for(std::string_view url, const ProxySettings& settings) {
  ProxyChoice out;
  if (auto parts = http_url_parts(url); parts && loopback_host(parts->host)) return out;
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : lower_ascii(url.substr(0, sep));
  if (scheme == "http") out.proxy = settings.http_proxy;
  if (scheme == "https") out.proxy = settings.https_proxy;
  // Also reached when the URL has no scheme or another one.
  if (out.proxy.empty()) out.proxy = settings.all_proxy;
  out.no_proxy = settings.no_proxy;
  return out;
}

}  // namespace korvane
