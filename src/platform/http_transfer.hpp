// One HTTP transfer on a libcurl easy handle: the request checked and set
// as options, the reply read back through libcurl's callbacks, and the
// outcome told apart (a response, a body error, a transport failure). The
// client in platform/http.cpp performs it, blocking or on an event loop;
// only that client includes this header.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace korvane::http_detail {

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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Validates the request and sets every option of one transfer on `c`.
// `on_close`, when given, hears of every socket of the transfer before it
// is closed.
Status setup_transfer(CURL* c, Exchange& x, const HttpSettings& settings, curl_closesocket_callback on_close,
                      void* owner);

// The outcome of a transfer that libcurl ended with `rc`. Only a reply
// whose status libcurl itself took as the origin's counts as a response;
// everything short of that is a transport failure.
Result<HttpResponse> transfer_result(CURL* c, Exchange& x, CURLcode rc);

}  // namespace korvane::http_detail
