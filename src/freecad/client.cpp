/*
 * Turns a method name and string parameters into an HTTP POST, sends it, and reduces the response
 * to the reply body or an error. freecad_call runs these steps in order, and the ping and document
 * list are built on it. The client is only read here, so calls share no changing state.
 */
#include "freecad/client.hpp"

#include "freecad/rpc_url.hpp"
#include "freecad/xmlrpc.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

FreecadClient freecad_rpc_client(std::string rpc_url, std::optional<std::string> rpc_token) {
  while (!rpc_url.empty() && rpc_url.back() == '/') rpc_url.pop_back();
  // The launch target stays unset here; launch_only_if_local fills it in after checking the URL's
  // host.
  FreecadClient client;
  client.rpc_url = std::move(rpc_url);
  client.rpc_token = std::move(rpc_token);
  return client;
}

Result<HttpRequest> freecad_request(const FreecadClient& client, const std::string& method,
                                    const std::vector<std::string>& params) {
  auto url = parse_rpc_url(client.rpc_url);
  if (!url) return Error("invalid FreeCAD RPC URL " + client.rpc_url);
  // The HTTP layer speaks more protocols than FreeCAD's add-on; anything
  // but HTTP would reach something else entirely.
  if (url->scheme != "http" && url->scheme != "https")
    return Error("FreeCAD RPC URL " + client.rpc_url + " is not an http or https URL");
  HttpRequest request;
  request.method = "POST";
  request.url = url->text;
  request.headers.emplace_back("Content-Type", "text/xml");
  if (client.rpc_token) {
    // A line break in the token would otherwise add headers of its own.
    if (!valid_header_value(*client.rpc_token)) return Error("the FreeCAD RPC token is not a valid HTTP header value");
    request.headers.emplace_back("Authorization", "Bearer " + *client.rpc_token);
  }
  request.body = xmlrpc_request_body(method, params);
  request.user_agent = false;
  request.timeout = client.timeout;
  request.max_body_bytes = client.max_reply_bytes;
  return request;
}

Result<std::string> freecad_read_response(const std::string& method, const HttpResponse& response) {
  // Checked before body_error, so a 503 whose body also broke off is reported as the status error.
  if (response.status >= 400 && response.status <= 599) {
    std::string text = "HTTP status " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    return Error(text);
  }
  // A cut body must not reach the reader: it could have lost its "<fault>" and pass for a success.
  if (response.body_error) return response.body_error->context("FreeCAD RPC " + method);
  return xmlrpc_read_reply(method, utf8_lossy(response.body));
}

// The method and parameters are taken by value because the coroutine's frame must own them: the
// method is read again after the send suspends.
Task<Result<std::string>> freecad_call(const FreecadClient& client, std::string method,
                                       std::vector<std::string> params) {
  KV_CO_TRY(auto request, freecad_request(client, method, params));
  KV_CO_TRY(auto response, co_await http_send(std::move(request)));
  co_return freecad_read_response(method, response);
}

Task<bool> freecad_ping(const FreecadClient& client) {
  // A fault reply counts as a failure too, even when its HTTP status is 200.
  auto reply = co_await freecad_call(client, "ping", {});
  co_return reply.ok();
}

Task<Result<std::vector<std::string>>> freecad_list_documents(const FreecadClient& client) {
  KV_CO_TRY(auto body, co_await freecad_call(client, "list_documents", {}));
  co_return xmlrpc_strings(body);
}

}  // namespace korvane
