#include "freecad/rpc_url.hpp"

#include "platform/http_url.hpp"
#include "util/text.hpp"

namespace korvane {

std::optional<RpcUrl> parse_rpc_url(std::string_view url) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  auto parts = http_url_parts(url);
  if (!parts) return std::nullopt;
  // Host names are compared without regard to ASCII case, as the resolver does.
  return RpcUrl{std::string(url), std::move(parts->scheme), lower_ascii(parts->host)};
}

}  // namespace korvane
