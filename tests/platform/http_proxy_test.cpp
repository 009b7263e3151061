// The proxy rule: which proxy variable serves a URL, which hosts count as
// loopback, and that a loopback URL never goes through the proxy that the
// environment names.
#include <gtest/gtest.h>

#include <map>

#include "platform/http_proxy.hpp"

using namespace korvane;

namespace {

// Serves the lookup from a map, so the results do not depend on the variables of the test process.
// A missing name gives nullopt, which stays distinct from a variable that is set but empty.
ProxySettings settings_of(std::map<std::string, std::string> env) {
  return proxy_settings_from_env([&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

TEST(Proxies, ChosenByScemeInEitherLetterCase) {
  auto choose = [](const char* url, std::map<std::string, std::string> env) {
    // Both results are joined into one string: "|" alone means neither a proxy nor an exception
    // list.
    auto p = proxy_for(url, settings_of(std::move(env)));
    return p.proxy + "|" + p.no_proxy;
  };
  EXPECT_EQ(choose("http://a", {{"HTTP_PROXY", "http://up:1"}}), "http://up:1|");
  EXPECT_EQ(choose("http://a", {{"http_proxy", "http://low:1"}}), "http://low:1|");
  // HTTP_PROXY does not serve https URLs, and without ALL_PROXY there is nothing to fall back on.
  EXPECT_EQ(choose("https://a", {{"HTTP_PROXY", "http://up:1"}}), "|");
  // The scheme's own variable wins over ALL_PROXY, and the scheme is recognised in capitals too.
  EXPECT_EQ(choose("HTTPS://a", {{"https_proxy", "http://s:1"}, {"ALL_PROXY", "socks5://all:1"}}), "http://s:1|");
  EXPECT_EQ(choose("https://a", {{"all_proxy", "socks5://all:1"}, {"NO_PROXY", "localhost,.internal"}}),
            "socks5://all:1|localhost,.internal");
  // An empty HTTP_PROXY names no proxy, while the exception list is still reported.
  EXPECT_EQ(choose("http://a", {{"HTTP_PROXY", ""}, {"no_proxy", "*"}}), "|*");
}

TEST(Loopback, HostsOfThisMachineOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The whole 127 block counts, not just 127.0.0.1. The two numeric forms are that address as one
  // number: 127 * 2^24 + 1 = 2130706433 = 0x7f000001. Names must match as a whole, so a loopback
  // prefix or suffix is not enough, and brackets are accepted around IPv6 addresses but not around
  // 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"127.1", true},       // the resolver's short form
      {"0x7f000001", true},  // and its numeric forms
      {"2130706433", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::1%25lo]", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"127.0.0.1.example.com", false},
      {"localhost.example.com", false},
      {"mylocalhost", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[127.0.0.1]", false},
      {"127.0.0.1 x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
}

TEST(Loopback, UrlsOfLoopbackHostsGoDirect) {
  // http has its own proxy and https falls back to ALL_PROXY, and NO_PROXY names an unrelated
  // host. An empty answer below can therefore come only from the loopback rule.
  const ProxySettings settings = settings_of({{"HTTP_PROXY", "http://proxy.example:3128"},
                                               {"ALL_PROXY", "socks5://proxy.example:1080"},
                                               {"NO_PROXY", "example.test"}});
  auto proxy_of = [&](const char* url) { return proxy_for(url, settings).proxy; };
  EXPECT_EQ(proxy_of("http://127.0.0.1:9875/RPC2"), "");
  // The host has to be cut out from between the credentials and the port, and compared without
  // regard to case.
  EXPECT_EQ(proxy_of("http://user:pw@LocalHost:54321/auth/v1/token"), "");
  EXPECT_EQ(proxy_of("https://[::1]:8443/x"), "");
  EXPECT_EQ(proxy_of("http://127.0.0.1.example.com/x"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_of("https://10.0.0.1/x"), "socks5://proxy.example:1080");
}
