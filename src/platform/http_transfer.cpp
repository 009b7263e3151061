#include "platform/http_transfer.hpp"

#include <sys/socket.h>

#include <cctype>

#include "platform/http_proxy.hpp"
#include "util/text.hpp"

// The hook that sees every send of a transfer came with 7.80.
#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80 or newer is needed"
#endif

namespace korvane::http_detail {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string size_text(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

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


}  // namespace

Status setup_transfer(CURL* c, Exchange& x, const HttpSettings& settings, curl_closesocket_callback on_close,
                      void* owner) {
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
  const CaChoice& ca = settings.ca;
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
  ProxyChoice proxy = proxy_for(request.url, settings.proxy);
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

namespace {

constexpr const char* kResendRefused =
    "the connection broke before the reply; the request is not sent again, as the server may have applied it";

}  // namespace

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

}  // namespace korvane::http_detail
