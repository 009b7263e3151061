// The one gate every backend reply passes: a 2xx reply goes on untouched,
// any other becomes an ApiError built from the backend's error body. The
// three services answer errors in their own shapes (PostgREST
// {"code","details","hint","message"}, auth {"code","error_code","msg"},
// storage {"statusCode","error","message"}); one rule reads them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

struct ApiError {
  std::uint16_t status = 0;
  std::optional<std::string> code;  // the backend's machine-readable code, when it gave a string
  std::string message;
};

// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_text(unsigned status);
// "{status} ({code}): {message}" or "{status}: {message}".
std::string api_error_text(const ApiError& error);
// "ApiError { status: 400, code: Some(\"P0002\"), message: \"m\" }".
std::string api_error_debug(const ApiError& error);

// The ApiError of a reply with this status and body text.
ApiError api_error_from_body(unsigned status, std::string_view body);
// The ApiError wrapped as an Error, found again with find<ApiError>().
Error api_error(ApiError error);

// The reply itself when its status is 2xx, else the error holding its ApiError.
Result<HttpResponse> check_response(HttpResponse response);

// check_response, then the whole body decoded: an empty body stands for JSON
// null (read by `from_value`), anything else is read as JSON text. No
// context is added.
template <class T>
Result<T> read_json(HttpResponse response, Result<T> (*from_text)(std::string_view),
                    Result<T> (*from_value)(const Json&)) {
  KV_TRY(HttpResponse ok, check_response(std::move(response)));
  if (ok.body_error) return std::move(*ok.body_error);
  if (ok.body.empty()) return from_value(Json(nullptr));
  return from_text(ok.body);
}

}  // namespace korvane
