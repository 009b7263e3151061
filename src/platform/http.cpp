#include "platform/http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_transfer.hpp"
#include "util/text.hpp"

namespace korvane {

using http_detail::EasyHandle;
using http_detail::Exchange;
using http_detail::setup_transfer;
using http_detail::transfer_result;

namespace {

// Process-wide libcurl initialisation; never torn down, as libcurl asks.
CURLcode curl_global() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init;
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

HttpSettings http_settings_from_env(const EnvLookup& lookup) {
  return HttpSettings{proxy_settings_from_env(lookup), ca_from_env(lookup)};
}

namespace {

HttpSettings& settings_in_use() {
  static HttpSettings settings;
  return settings;
}

}  // namespace

void set_http_settings(HttpSettings settings) { settings_in_use() = std::move(settings); }

const HttpSettings& http_settings() { return settings_in_use(); }

namespace {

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
  KV_CHECK(setup_transfer(easy.get(), *x, http_settings(), nullptr, nullptr));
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
  const HttpSettings& settings = http_settings();
  KV_CO_CHECK(setup_transfer(pending->easy.get(), pending->x, settings, &close_socket, multi.get()));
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
