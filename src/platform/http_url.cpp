#include "platform/http_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace korvane {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, which, &raw, 0);
  std::unique_ptr<char, TextDeleter> text(raw);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text.get());
}

}  // namespace

std::optional<HttpUrlParts> http_url_parts(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // The transfer adds CURLU_GUESS_SCHEME, which only ever applies to a text
  // without a scheme; those are refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  return HttpUrlParts{std::move(*scheme), part(u.get(), CURLUPART_HOST).value_or("")};
}

}  // namespace korvane
