#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "platform/env.hpp"
#include "util/text.hpp"

// The hook that sees every send of a transfer came with 7.80.
#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80 or newer is needed"
#endif

namespace korvane {

namespace {

// Process-wide libcurl initialisation; never torn down, as libcurl asks.
CURLcode curl_global() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init;
}

constexpr std::size_t kMiB = 1024 * 1024;

std::string size_text(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string lower_ascii(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request in flight: what libcurl reads from and writes into. It stays
// at one address from set-up to the end of the transfer.
struct Exchange {
  HttpRequest request;
  std::string where;  // the context of every transport failure
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  // True once the headers of the reply that will be handed back are complete.
  bool final_headers = false;
  // The first non-empty Location of the reply being read: the one libcurl
  // follows.
  std::optional<std::string> location;
  bool too_large = false;
  // Sends libcurl may start: the request itself and one more for each
  // redirect followed. Any other send is libcurl resending the request on a
  // fresh connection after the one it used broke before the reply, and the
  // server may already have applied the first copy.
  int sends = 0;
  int sends_allowed = 1;
  bool resend_refused = false;
  std::string resend_cause;  // what libcurl said of the broken connection
  std::optional<Error> refused_redirect;
  // Where the next read of a streamed body starts; libcurl moves it back to
  // 0 before it sends the body again.
  std::uint64_t upload_offset = 0;
  std::optional<Error> upload_error;
  // A failed write of the body sink; the transfer ends with it.
  std::optional<Error> sink_error;
  // An exception out of a callback, held until the transfer has ended: it
  // must not unwind through libcurl's own frames.
  std::exception_ptr thrown;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// How much of the current reply's body may be held in memory: none of it
// goes there when the reply is a 2xx headed for the body sink.
std::optional<std::size_t> held_body_limit(const Exchange& x) {
  if (!x.request.body_sink) return x.request.max_body_bytes;
  if (success_status(x.response.status)) return std::nullopt;
  return x.request.max_body_bytes.value_or(kMaxHeldBodyWithSink);
}

size_t on_upload_read(char* out, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const HttpBodySource& source = *x->request.body_source;
  if (x->upload_offset >= source.size()) return 0;
  auto got = source.read_at(x->upload_offset, out, size * count);
  if (!got.ok() || got.value() == 0) {
    x->upload_error = got.ok() ? Error("the request body ended early") : std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  x->upload_offset += got.value();
  return got.value();
}

int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->request.body_source->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x->upload_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t take_body(Exchange* x, char* data, size_t n) {
  if (x->request.body_sink && success_status(x->response.status)) {
    Status put = x->request.body_sink->write(std::string_view(data, n));
    if (put.ok()) return n;
    x->sink_error = std::move(put).error();
    return 0;
  }
  std::optional<std::size_t> limit = held_body_limit(*x);
  if (limit && x->response.body.size() + n > *limit) {
    x->too_large = true;
    x->response.body.clear();
    x->response.body.shrink_to_fit();
    return 0;  // any other count aborts the transfer
  }
  x->response.body.append(data, n);
  return n;
}

// Called right before the request goes out, each time: the first send, the
// send to each place a redirect names, and libcurl's own resends.
int on_send(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (x->sends >= x->sends_allowed) {
    x->resend_refused = true;
    x->resend_cause = x->errbuf;
    return CURL_PREREQFUNC_ABORT;
  }
  ++x->sends;
  return CURL_PREREQFUNC_OK;
}

// A redirect is followed only when the new place gets the same request.
// After 301, 302 and 303 libcurl sends a request with a body on without it
// (a POST as a GET), and the reply there would pass for the original's; the
// other 3xx codes are no redirects to follow at all.
bool redirect_keeps_request(long status, const HttpRequest& request) {
  if (status == 307 || status == 308) return true;
  bool bodiless = (request.method == "GET" || request.method == "HEAD") && request.body.empty() && !request.body_source;
  return bodiless && (status == 301 || status == 302 || status == 303);
}

// The place a redirect names, as shown in an error: a hostile server's text,
// so cut short and kept to valid UTF-8.
constexpr std::size_t kShownLocationChars = 200;

Error refused_redirect_error(long status, const std::string& location, const HttpRequest& request) {
  bool body = !request.body.empty() || request.body_source;
  return Error("redirect " + std::to_string(status) + " to " + truncate_chars(utf8_lossy(location), kShownLocationChars) +
               " not followed for " + request.method + (body ? " with a body" : ""));
}

// The announced length of a reply, when it has a valid one.
std::optional<std::size_t> content_length(const HttpResponse& response) {
  auto v = response_header(response, "content-length");
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : *v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Called once per header line of every reply, redirects and interim replies
// included; a status line starts a new reply. A proxy's answer to CONNECT
// never comes here (CURLOPT_SUPPRESS_CONNECT_HEADERS).
size_t take_header(Exchange* x, char* data, size_t n) {
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    x->response.headers.clear();
    x->response.reason.clear();
    x->response.status = 0;
    x->location.reset();
    x->final_headers = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      long code = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
      x->response.status = code;
      x->response.reason = trim_line(rest.substr(i));
    }
    return n;
  }
  std::string trimmed = trim_line(line);
  if (trimmed.empty()) {
    long s = x->response.status;
    if (s >= 100 && s < 200) return n;  // an interim reply; the real one follows
    // libcurl follows every 3xx reply with a Location; those that would
    // change the request end the transfer here, before it does.
    if (s >= 300 && s < 400 && x->location) {
      if (!redirect_keeps_request(s, x->request)) {
        x->refused_redirect = refused_redirect_error(s, *x->location, x->request);
        return 0;
      }
      ++x->sends_allowed;
      return n;
    }
    x->final_headers = true;
    if (std::optional<std::size_t> limit = held_body_limit(*x)) {
      auto announced = content_length(x->response);
      if (announced && *announced > *limit) {
        x->too_large = true;
        return 0;
      }
    }
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) {
    std::string name = trimmed.substr(0, colon);
    std::string value = trim_line(std::string_view(trimmed).substr(colon + 1));
    if (!x->location && !value.empty() && lower_ascii(name) == "location") x->location = value;
    x->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

// libcurl's callback for `take`: an exception is held for the end of the
// transfer (returning 0 ends it), never unwound through libcurl's frames.
template <size_t (*take)(Exchange*, char*, size_t)>
size_t callback(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  try {
    return take(x, data, size * count);
  } catch (...) {
    x->thrown = std::current_exception();
    return 0;
  }
}

std::optional<std::string> first_set(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = lookup(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

Error curl_error(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail && *detail) {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    text += " (" + d + ")";
  }
  return Error(text);
}

// Sockets the worker's children must never inherit.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::set<int> open_sockets() {
  std::set<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = std::stoi(name);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  return fds;
}

// A multi handle opens a socket pair of its own to be woken up, without
// close-on-exec; whatever sockets appeared meanwhile are marked.
CURLM* new_multi_handle() {
  std::set<int> before = open_sockets();
  CURLM* multi = curl_multi_init();
  for (int fd : open_sockets()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace

Status http_ready() {
  CURLcode init = curl_global();
  if (init != CURLE_OK) return Error(std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(init));
  return {};
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> response_header(const HttpResponse& response, std::string_view name) {
  std::string want = lower_ascii(name);
  for (const auto& [n, v] : response.headers) {
    if (lower_ascii(n) == want) return v;
  }
  return std::nullopt;
}

namespace {

// The host part of a URL as libcurl reads it (an IPv6 literal keeps its
// brackets); none when the URL cannot be read.
std::optional<std::string> url_host(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
  }
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

bool loopback_host(std::string_view host) {
  std::string h = lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  }
  if (h == "localhost" || h == "localhost.") return true;
  if (h.find(':') != std::string::npos) return loopback_host("[" + h + "]");
  // The resolver also takes the short and numeric IPv4 forms ("127.1",
  // "0x7f000001", "2130706433"); inet_aton reads them the same way. Only
  // the characters of those forms may appear, since inet_aton would also
  // accept text after a blank.
  if (h.empty() || h.find_first_not_of("0123456789abcdefx.") != std::string::npos) return false;
  in_addr a4{};
  if (::inet_aton(h.c_str(), &a4) == 0) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

ProxyChoice proxy_from_env(std::string_view url, const EnvLookup& lookup) {
  ProxyChoice out;
  if (auto host = url_host(url); host && loopback_host(*host)) return out;
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : lower_ascii(url.substr(0, sep));
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = first_set(lookup, "HTTP_PROXY", "http_proxy");
  if (scheme == "https") proxy = first_set(lookup, "HTTPS_PROXY", "https_proxy");
  if (!proxy) proxy = first_set(lookup, "ALL_PROXY", "all_proxy");
  if (proxy) out.proxy = *proxy;
  if (auto np = first_set(lookup, "NO_PROXY", "no_proxy")) out.no_proxy = *np;
  return out;
}

CaChoice ca_from_env(const EnvLookup& lookup) {
  auto set = [&](const char* name) {
    std::optional<std::string> v = lookup(name);
    return v && !v->empty() ? *v : std::string();
  };
  CaChoice out;
  out.file = set("CURL_CA_BUNDLE");
  if (!out.file.empty()) return out;
  out.file = set("SSL_CERT_FILE");
  out.dir = set("SSL_CERT_DIR");
  return out;
}

namespace {

// Validates the request and sets every option of one transfer on `c`.
// `on_close`, when given, hears of every socket of the transfer before it
// is closed.
Status setup_transfer(CURL* c, Exchange& x, curl_closesocket_callback on_close, void* owner) {
  const HttpRequest& request = x.request;
  x.where = "error sending request for url (" + request.url + ")";
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return Error("invalid header name " + name).context(x.where);
    if (!valid_header_value(value)) return Error("invalid value for header " + name).context(x.where);
  }
  if (request.method.empty() || !valid_header_name(request.method)) {
    return Error("invalid HTTP method").context(x.where);
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PRIVATE, &x);
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return Error("invalid URL").context(x.where);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl sends a request again, unasked, when a reused connection breaks
  // before the first byte of the reply; this hook refuses that second send.
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_send);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  // HTTP/1.1 only, so TLS offers the single ALPN protocol "http/1.1".
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A self-hosted backend behind a private CA is trusted the way the
  // operator's other tools (and the agents, which inherit these variables)
  // trust it; the chain and the host name are still verified.
  CaChoice ca = ca_from_env([](const std::string& n) { return platform::get_env(n); });
  if (!ca.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.file.c_str());
  if (!ca.dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca.dir.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A transfer abandoned while its host name is still being looked up
  // leaves the lookup thread behind instead of waiting for it.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
#endif
  if (on_close) {
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, owner);
  }

  // libcurl alone ignores the upper-case HTTP_PROXY, so the choice is made
  // here and handed over explicitly; an empty proxy turns its own lookup off.
  ProxyChoice proxy = proxy_from_env(request.url, [](const std::string& n) { return platform::get_env(n); });
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // The proxy's own "200 Connection established" is not the reply.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());

  bool has_content_type = false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (lower_ascii(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");

  if (request.method == "GET" && request.body.empty() && !request.body_source) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.body_source) {
      // A known size gives the same Content-Length as a body held whole.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size()));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_upload_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &x);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_upload_seek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Without this libcurl labels every body as a form.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  x.header_list.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &callback<take_body>);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &callback<take_header>);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  return {};
}

constexpr const char* kResendRefused =
    "the connection broke before the reply; the request is not sent again, as the server may have applied it";

// The outcome of a transfer that libcurl ended with `rc`. Only a reply
// whose status libcurl itself took as the origin's counts as a response;
// everything short of that is a transport failure.
Result<HttpResponse> transfer_result(CURL* c, Exchange& x, CURLcode rc) {
  if (x.thrown) std::rethrow_exception(x.thrown);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  bool have_reply = x.final_headers && code != 0 && code == x.response.status;
  if (x.too_large && have_reply) {
    x.response.body.clear();
    x.response.body_error = Error("the reply is larger than " + size_text(*held_body_limit(x)));
    return std::move(x.response);
  }
  if (x.sink_error && have_reply) {
    x.response.body_error = std::move(*x.sink_error);
    return std::move(x.response);
  }
  if (rc != CURLE_OK) {
    if (x.upload_error) return std::move(*x.upload_error).context(x.where);
    if (x.refused_redirect) return std::move(*x.refused_redirect).context(x.where);
    if (x.resend_refused) {
      std::string cause = trim_line(x.resend_cause);
      if (cause.empty()) return Error(kResendRefused).context(x.where);
      return Error(cause).context(kResendRefused).context(x.where);
    }
    if (have_reply) {
      x.response.body_error = curl_error(rc, x.errbuf).context("error decoding response body");
      return std::move(x.response);
    }
    return curl_error(rc, x.errbuf).context(x.where);
  }
  if (code == 0) return Error("no reply").context(x.where);
  x.response.status = code;
  return std::move(x.response);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// ---- transfers on an event loop ----

class CurlMulti;

// One transfer awaited by a coroutine. Destroying it (the coroutine ended
// or was abandoned) takes the transfer out of the multi handle, which ends
// it and closes its connection.
struct Pending {
  explicit Pending(const Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  ~Pending();
  Exchange x;
  EasyHandle easy;  // after x: cleaned up while x still stands
  std::shared_ptr<CurlMulti> multi;  // set while the transfer runs
  asio::steady_timer done;           // cancelled when the transfer ends
  bool finished = false;
  CURLcode rc = CURLE_OK;
};

// libcurl's multi interface driven by one event loop: libcurl names the
// sockets and the time-out it waits for, the loop waits for them and hands
// every event back with curl_multi_socket_action. Everything here runs on
// the loop's thread.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  explicit CurlMulti(Executor ex) : ex_(ex), timer_(std::in_place, ex) {
    // Creating a descriptor object registers Asio's descriptor service
    // before this one, so it outlives the shutdown below.
    asio::posix::stream_descriptor touch(ex);
    multi_ = new_multi_handle();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlMulti() { shutdown(); }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  Status start(Pending& p) {
    if (!multi_) return Error("cannot create an HTTP transfer").context(p.x.where);
    CURLMcode mc = curl_multi_add_handle(multi_, p.easy.get());
    if (mc != CURLM_OK) return Error(curl_multi_strerror(mc)).context(p.x.where);
    active_.insert(&p);
    p.multi = shared_from_this();
    return {};
  }

  // Ends a transfer whose coroutine no longer waits for it.
  void abandon(Pending& p) {
    if (!active_.erase(&p)) return;
    if (multi_) curl_multi_remove_handle(multi_, p.easy.get());
  }

  // The event loop is going away: every transfer ends without a reply and
  // every Asio object is released while Asio's services still stand.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    for (Pending* p : active_) {
      if (multi_) curl_multi_remove_handle(multi_, p->easy.get());
    }
    active_.clear();
    while (!watches_.empty()) forget(watches_.begin()->first);
    timer_.reset();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  static int close_socket(void* self, curl_socket_t fd) {
    static_cast<CurlMulti*>(self)->forget(fd);
    return ::close(fd);
  }

 private:
  // One socket libcurl waits on; the descriptor only watches it, libcurl
  // owns and closes it.
  struct Watch {
    curl_socket_t fd;
    std::optional<asio::posix::stream_descriptor> sd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool posted = false;
    bool gone = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* m = static_cast<CurlMulti*>(self);
    if (what == CURL_POLL_REMOVE) {
      m->forget(fd);
      return 0;
    }
    if (m->closed_) return 0;
    auto& w = m->watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>();
      w->fd = fd;
      w->sd.emplace(m->ex_);
      boost::system::error_code ec;
      w->sd->assign(fd, ec);
      if (ec) {
        w->sd.reset();
        m->watches_.erase(fd);
        return -1;
      }
    }
    w->want = what;
    m->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* m = static_cast<CurlMulti*>(self);
    if (m->closed_ || !m->timer_) return 0;
    m->timer_->cancel();
    if (timeout_ms < 0) return 0;
    m->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    m->timer_->async_wait([weak = m->weak_from_this()](boost::system::error_code ec) {
      auto m = weak.lock();
      if (ec || !m || m->closed_) return;
      m->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void forget(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    auto w = it->second;
    watches_.erase(it);
    w->gone = true;
    if (w->sd) {
      w->sd->release();  // cancels its waits; the socket stays libcurl's
      w->sd.reset();
    }
  }

  auto waiter(const std::shared_ptr<Watch>& w, int flag, bool Watch::*pending) {
    return [weak = weak_from_this(), w, flag, pending](boost::system::error_code ec) {
      w.get()->*pending = false;
      auto m = weak.lock();
      if (ec || !m || w->gone || m->closed_) return;
      int wanted = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w->want & wanted)) return;
      m->act(w->fd, flag);
    };
  }

  // Waits for what libcurl wants of the socket. Asio's epoll reactor only
  // reports edges, and libcurl need not read a socket dry, so readiness is
  // asked of the socket itself first.
  void arm(const std::shared_ptr<Watch>& w) {
    if (w->gone || closed_) return;
    pollfd p{w->fd, 0, 0};
    if (w->want & CURL_POLL_IN) p.events |= POLLIN;
    if (w->want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) > 0 && p.revents) {
      int flags = 0;
      if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
      if (!w->posted) {
        w->posted = true;
        asio::post(ex_, [weak = weak_from_this(), w, flags] {
          w->posted = false;
          auto m = weak.lock();
          if (!m || w->gone || m->closed_) return;
          m->act(w->fd, flags);
        });
      }
      return;
    }
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd->async_wait(asio::posix::stream_descriptor::wait_read, waiter(w, CURL_CSELECT_IN, &Watch::reading));
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd->async_wait(asio::posix::stream_descriptor::wait_write, waiter(w, CURL_CSELECT_OUT, &Watch::writing));
    }
  }

  void act(curl_socket_t fd, int flags) {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    collect_done();
    if (fd == CURL_SOCKET_TIMEOUT) return;
    auto it = watches_.find(fd);
    if (it != watches_.end()) arm(it->second);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      for (Pending* p : active_) {
        if (p->easy.get() != easy) continue;
        active_.erase(p);
        p->rc = rc;
        p->finished = true;
        p->done.cancel();
        break;
      }
    }
  }

  Executor ex_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  std::set<Pending*> active_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  bool closed_ = false;
};

Pending::~Pending() {
  if (multi) multi->abandon(*this);
}

// Keeps one CurlMulti per event loop and ends its transfers when the loop
// is shut down.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;

  CurlService(asio::execution_context& ctx, Executor ex) : service(ctx), multi(std::make_shared<CurlMulti>(ex)) {}
  // Only for use_service's sake; multi_for always makes the service first.
  explicit CurlService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {
    if (multi) multi->shutdown();
  }

  std::shared_ptr<CurlMulti> multi;
};

std::shared_ptr<CurlMulti> multi_for(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<CurlService>(ctx)) asio::make_service<CurlService>(ctx, ex);
  return asio::use_service<CurlService>(ctx).multi;
}

int close_socket(void* owner, curl_socket_t fd) { return CurlMulti::close_socket(owner, fd); }

}  // namespace

Result<HttpResponse> http_send_blocking(const HttpRequest& request) {
  KV_CHECK(http_ready());
  auto x = std::make_unique<Exchange>();
  x->request = request;
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("cannot create an HTTP transfer").context("error sending request for url (" + request.url + ")");
  KV_CHECK(setup_transfer(easy.get(), *x, nullptr, nullptr));
  CURLcode rc = curl_easy_perform(easy.get());
  return transfer_result(easy.get(), *x, rc);
}

Task<Result<HttpResponse>> http_send(HttpRequest request) {
  KV_CO_CHECK(http_ready());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<CurlMulti> multi = multi_for(ex);
  auto pending = std::make_unique<Pending>(ex);
  pending->x.request = std::move(request);
  pending->easy.reset(curl_easy_init());
  if (!pending->easy) {
    co_return Error("cannot create an HTTP transfer").context("error sending request for url (" + pending->x.request.url + ")");
  }
  KV_CO_CHECK(setup_transfer(pending->easy.get(), pending->x, &close_socket, multi.get()));
  KV_CO_CHECK(multi->start(*pending));
  if (!pending->finished) {
    boost::system::error_code ec;
    co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Woken without an end: the caller was cancelled. Unwinding destroys
  // `pending`, which ends the transfer.
  if (!pending->finished) throw boost::system::system_error(asio::error::operation_aborted);
  co_return transfer_result(pending->easy.get(), pending->x, pending->rc);
}

}  // namespace korvane
