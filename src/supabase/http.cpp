/*
 * Performs one HTTP exchange on the calling thread with libcurl, and offers the same as a
 * coroutine that hands the work to the blocking pool. The request is checked first, then its
 * proxy, headers and body are set on the thread's own easy handle, and during the transfer
 * on_header and on_body fill a Transfer on the stack. That Transfer decides how a failure is told:
 * as an Error before the final headers, as a response with body_error after them. The threads
 * share only CurlGlobal, whose mutexes guard the DNS and TLS caches behind its share handle.
 */
#include "supabase/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/env.hpp"

namespace korvane {

namespace {

// One libcurl set-up per process: global init, and a share handle for DNS
// answers and TLS sessions. Connections are kept per pool thread (see
// thread_easy), since libcurl cannot share one connection cache between
// threads safely.
struct CurlGlobal {
  CURLcode init = CURLE_FAILED_INIT;
  // Stays null when either set-up step fails; transfers then run without CURLOPT_SHARE, each
  // handle using its own caches.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so a DNS lookup does not wait
  // for a thread that holds the TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlGlobal() {
    init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return;
    share = curl_share_init();
    if (!share) return;
    // The static callbacks get the object back through this pointer, so it must keep its address
    // for as long as the share is used.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The access mode is ignored: a reader locks as exclusively as a writer, because std::mutex has
  // no shared mode.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlGlobal*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlGlobal*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

// The local static is initialised once even when several threads arrive together, so
// curl_global_init cannot run twice.
CurlGlobal& curl_global() {
  // Never destroyed: pool threads may still finish a transfer at exit.
  static CurlGlobal* g = new CurlGlobal();
  return *g;
}

// What the callbacks gather in one transfer. It spans redirects: each status line clears the
// headers, so `response` ends up describing the last reply.
struct Transfer {
  HttpResponse response;
  // True once the headers of the reply that will be handed back are complete.
  bool final_headers = false;
  // Belongs to the current reply only; together with a 3xx status it means that libcurl goes on to
  // another one.
  bool saw_location = false;
};

// The data has no terminating zero, so the length is passed along. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Called once per header line of every reply, redirects and interim replies
// included; a status line starts a new reply.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    t->response.reason.clear();
    t->saw_location = false;
    t->final_headers = false;
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in `rest`: the digits give 404, i stops at
    // 3, and the trimmed remainder is the reason.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      long code = 0;
      size_t i = 0;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
      t->response.status = code;
      t->response.reason = trim_line(rest.substr(i));
    }
    return size * count;
  }
  std::string trimmed = trim_line(line);
  // The empty line ends a header block. A 100 is interim and a 302 with Location is followed, so
  // neither is final; a 304, or a 302 without Location, is.
  if (trimmed.empty()) {
    long s = t->response.status;
    bool interim = s >= 100 && s < 200;
    bool followed = s >= 300 && s < 400 && s != 304 && t->saw_location;
    t->final_headers = !interim && !followed;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) {
    std::string name = trimmed.substr(0, colon);
    std::string value = trim_line(std::string_view(trimmed).substr(colon + 1));
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "location") t->saw_location = true;
    // The name keeps its case and repeated headers stay separate entries in order of arrival,
    // which is why response_header folds case and returns the first.
    t->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

std::string lower_ascii(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// An empty variable counts as unset: with HTTP_PROXY empty, http_proxy is still consulted.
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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Each pool thread keeps one transfer handle, and with it its own cache of
// open connections, so that consecutive requests reuse them.
CURL* thread_easy() {
  thread_local std::unique_ptr<CURL, EasyDeleter> easy;
  if (easy) {
    // The reset clears every option of the previous request but keeps the open connections, so
    // each request must set all it needs again.
    curl_easy_reset(easy.get());
  } else {
    easy.reset(curl_easy_init());
  }
  return easy.get();
}
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Status http_ready() {
  auto& g = curl_global();
  if (g.init != CURLE_OK) return Error(std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(g.init));
  return {};
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    // Space and colon are missing from this set, so a name cannot run into its value, nor a method
    // into the URL on the request line.
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is an empty value.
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

ProxyChoice proxy_from_env(std::string_view url, const EnvLookup& lookup) {
  ProxyChoice out;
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

Result<HttpResponse> http_send_blocking(const HttpRequest& request) {
  auto& g = curl_global();
  KV_CHECK(http_ready());
  std::string where = "error sending request for url (" + request.url + ")";

  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return Error("invalid header name " + name).context(where);
    if (!valid_header_value(value)) return Error("invalid value for header " + name).context(where);
  }
  if (request.method.empty() || !valid_header_name(request.method)) {
    return Error("invalid HTTP method").context(where);
  }

  CURL* c = thread_easy();
  if (!c) return Error("cannot create an HTTP transfer").context(where);
  // Zeroed so that curl_error finds an empty detail when libcurl writes none.
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would not be safe with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (g.share) curl_easy_setopt(c, CURLOPT_SHARE, g.share);
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return Error("invalid URL").context(where);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds for redirect targets what the line above holds for the first URL: a reply cannot send
  // the transfer on to another scheme such as file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP/1.1 only, so TLS offers the single ALPN protocol "http/1.1".
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest version allowed, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the requested host; the peer check above covers only its
  // chain of trust.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Counts redirects too, since they belong to the same transfer. A value of 0 would mean no limit
  // to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  // libcurl alone ignores the upper-case HTTP_PROXY, so the choice is made
  // here and handed over explicitly; an empty proxy turns its own lookup off.
  ProxyChoice proxy = proxy_from_env(request.url, [](const std::string& n) { return platform::get_env(n); });
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);

  bool has_content_type = false;
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (lower_ascii(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // libcurl copies the text, so `line` may go out of scope.
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  raw_list = curl_slist_append(raw_list, "Expect:");
  // The list is not copied by CURLOPT_HTTPHEADER, so this owner must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);

  // A GET with a body takes the last branch, as do PATCH and DELETE: POST mode sends the body and
  // CUSTOMREQUEST then replaces the method's name.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Only the pointer is stored, so `request` must outlive the transfer; the size set before it
    // lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // Without this libcurl labels every body as a form.
    if (!has_content_type) header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // A 200 whose body times out returns with status 200 and the part received. A failure while
  // connecting, or between redirects, is an Error that names the URL.
  if (rc != CURLE_OK) {
    if (t.final_headers) {
      t.response.body_error = curl_error(rc, errbuf).context("error decoding response body");
      return std::move(t.response);
    }
    return curl_error(rc, errbuf).context(where);
  }
  if (t.response.status == 0) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
  }
  // The move must be written out, because a member of a local is not moved implicitly and the
  // whole body would be copied.
  return std::move(t.response);
}

namespace {
// Built outside the coroutine: g++ 12 miscompiles a lambda init-capture that
// moves from a coroutine's parameter.
auto send_job(HttpRequest request) {
  // The closure owns the request, so the pool thread does not depend on the caller's copy.
  return [request = std::move(request)]() { return http_send_blocking(request); };
}
}  // namespace

Task<Result<HttpResponse>> http_send(HttpRequest request) {
  co_return co_await run_blocking(send_job(std::move(request)));
}

}  // namespace korvane
