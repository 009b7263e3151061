/*
 * Turns backend replies into either the untouched response or a typed error. check_response
 * decides by status alone; for a failure, api_error_from_body picks message and code out of the
 * body, and api_error stores the result together with its readable text. The text and debug forms
 * are both built from the same ApiError, so they cannot disagree on its fields.
 */
#include "supabase/replies.hpp"

#include "util/json/record_reader.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Gives nullptr for a status not listed, such as 103 or 306, so a caller must test the result
// before using it as text.
const char* reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// The first member among `keys` whose value is a JSON string.
std::optional<std::string> first_string(const Json& body, std::initializer_list<const char*> keys) {
  // The order of `keys` decides, not the order in the body. A member that is not a string is
  // passed over: {"message":null,"msg":"x"} read with message, msg gives "x".
  for (const char* key : keys) {
    if (auto s = json_string(body, key)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::string status_text(unsigned status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string api_error_text(const ApiError& e) {
  if (e.code) return status_text(e.status) + " (" + *e.code + "): " + e.message;
  return status_text(e.status) + ": " + e.message;
}

std::string api_error_debug(const ApiError& e) {
  // An absent code is the bare word None, while a code whose text is None shows as Some("None"),
  // so the two stay apart.
  std::string code = e.code ? "Some(" + debug_quoted(*e.code) + ")" : "None";
  return "ApiError { status: " + std::to_string(e.status) + ", code: " + code +
         ", message: " + debug_quoted(e.message) + " }";
}

ApiError api_error_from_body(unsigned status, std::string_view body) {
  ApiError e;
  e.status = static_cast<std::uint16_t>(status);
  // Converted before parsing because this text may itself become the message.
  std::string text = utf8_lossy(body);
  auto parsed = parse_json_value(text);
  // A body that is not JSON counts as null, so neither search below finds a member: a 502 with the
  // body "upstream down" gets that text as its message and no code.
  Json value = parsed.ok() ? std::move(parsed).value() : Json(nullptr);
  // "message" comes before "error" because storage sends both:
  // {"error":"not_found","message":"Object not found"} gives "Object not found".
  auto message = first_string(value, {"message", "msg", "error_description", "error"});
  e.message = message ? *message : text;
  // Auth can send a number as "code"; it is no string, so
  // {"code":400,"error_code":"invalid_credentials"} gives "invalid_credentials".
  e.code = first_string(value, {"code", "error_code"});
  return e;
}

Error api_error(ApiError error) {
  // Written before the call below moves `error` away; as arguments of one call the two would have
  // no fixed order.
  std::string text = api_error_text(error);
  return Error::typed(std::move(text), std::move(error));
}

Result<HttpResponse> check_response(HttpResponse response) {
  // A body_error is left in the response even here, so whoever needs the body must check it, as
  // read_json does.
  if (response.status >= 200 && response.status <= 299) return response;
  // A body that broke off counts as no body at all.
  std::string_view body = response.body_error ? std::string_view() : std::string_view(response.body);
  // With an empty body the message is empty too, and a 503 reads "503 Service Unavailable: ".
  return api_error(api_error_from_body(static_cast<unsigned>(response.status), body));
}

}  // namespace korvane
