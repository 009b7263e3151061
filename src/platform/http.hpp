// The one HTTP function: HTTP/1.1 over libcurl's multi interface, driven by
// the event loop of the coroutine that sends, so no thread waits on a
// transfer and abandoning a call (cancelling the coroutine) ends its
// transfer at once. Every backend call and the FreeCAD XML-RPC client go
// through http_send; requests are plain values built by their callers.
// One transfer's set-up and reading live in http_transfer, the proxy rule
// in http_proxy; the environment they depend on is read once at start-up
// into HttpSettings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_proxy.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"
#include "version.hpp"

namespace korvane {

inline const std::string kUserAgent = std::string("korvane-worker/") + kVersion;
inline constexpr long kMaxRedirects = 10;

// A request body read in pieces, for bodies too large to hold as one text.
// The transfer may ask for the same bytes again: a followed 307 or 308
// redirect starts the body over from offset 0.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to `n` bytes from `offset` into `out`; fewer only at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) const = 0;
};

// Where the body of a 2xx reply goes, piece by piece as it arrives, for
// bodies too large to hold as one text. The body of any other reply (an
// error, a redirect) is still held in HttpResponse::body, bounded by
// max_body_bytes or else by kMaxHeldBodyWithSink, so that it can be read
// as an error.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // A failure ends the transfer; the response then carries it as body_error.
  virtual Status write(std::string_view piece) = 0;
};

inline constexpr std::size_t kMaxHeldBodyWithSink = std::size_t{1} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is read from here instead of `body`, with the same
  // Content-Length and bytes on the wire.
  std::shared_ptr<const HttpBodySource> body_source;
  // Sends the User-Agent "korvane-worker/{version}" unless turned off.
  bool user_agent = true;
  // Overall limit for the whole exchange, reply body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // A reply whose body would pass this many bytes is cut off as it arrives
  // (an announced length already passing it ends the transfer before the
  // body); the response then carries body_error and no body.
  std::optional<std::size_t> max_body_bytes;
  // When set, a 2xx reply's body goes here instead of HttpResponse::body.
  std::shared_ptr<HttpBodySink> body_sink;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // "Not Found" and so on
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the reply's status and headers arrived but its body broke off
  // or timed out; `body` then holds only what arrived.
  std::optional<Error> body_error;
};

// A transport failure (no connection, time-out, TLS, an unusable URL or
// header) is an Error; any HTTP status, 4xx and 5xx included, is a response.
// A request is sent at most once: a connection that breaks before the reply
// is this call's failure, since the server may have applied what it read,
// and only the caller decides whether to try again. Redirects are followed
// only where the new place gets the same request: 307 and 308 always, 301,
// 302 and 303 for a GET or HEAD without a body; any other 3xx reply with a
// Location is a failure naming its status and the place.
// An exception thrown while the reply is read (an allocation that fails)
// passes on to the caller once the transfer has ended.
// Through a proxy the status is always the origin server's: a tunnel the
// proxy accepted and that then failed is a transport failure.
// Transfers of one event loop share its connections; they must be awaited
// on that loop's thread.
Task<Result<HttpResponse>> http_send(HttpRequest request);

// The same transfer, blocking the calling thread; for test helpers that
// have no event loop.
Result<HttpResponse> http_send_blocking(const HttpRequest& request);

// Fails when the HTTP library could not be initialised.
Status http_ready();

// The first value of a reply header, compared without regard to ASCII case.
std::optional<std::string> response_header(const HttpResponse& response, std::string_view name);

// Header names must be HTTP tokens; values may hold tab and visible bytes
// only, so a value can never end a header line early.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The certificate authorities the operator names for TLS, read from the
// environment as curl reads them: CURL_CA_BUNDLE (a file) when set, else
// SSL_CERT_FILE (a file) and SSL_CERT_DIR (a folder of hashed certificates,
// as OpenSSL's c_rehash makes), each alone or both. A named file takes the
// place of the system's bundle, a named folder that of its folder. Empty
// texts mean none: the system's store then serves.
struct CaChoice {
  std::string file;
  std::string dir;
};
CaChoice ca_from_env(const EnvLookup& lookup);

// What the environment says about how requests leave this machine.
struct HttpSettings {
  ProxySettings proxy;
  CaChoice ca;
};
HttpSettings http_settings_from_env(const EnvLookup& lookup);

// The settings every later transfer of the process is made with. Start-up
// sets them once, after the .env files are loaded and before any request;
// until then they are empty (no proxy, the system's certificates). Not for
// use while a transfer is being set up on another thread.
void set_http_settings(HttpSettings settings);
const HttpSettings& http_settings();

}  // namespace korvane
