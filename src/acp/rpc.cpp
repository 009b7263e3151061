#include "acp/rpc.hpp"

#include "util/text.hpp"

namespace korvane {

std::string RpcError::display() const { return "agent error " + std::to_string(code) + ": " + message; }

Error rpc_error(const RpcError& e) { return Error::typed(e.display(), e); }

bool needs_authentication(const Error& error) {
  const RpcError* e = error.find<RpcError>();
  return e && e->code == kAuthRequiredCode;
}

Json make_request(std::int64_t id, const std::string& method, Json params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Json make_notification(const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Json make_result_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

Json make_error_reply(const Json& id, std::int64_t code, const std::string& message) {
  Json reply = Json::object();
  reply["error"] = Json{{"code", code}, {"message", message}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (partial_.empty()) return std::nullopt;
  std::string rest = std::move(partial_);
  partial_.clear();
  return rest;
}

StdoutLine classify_stdout_line(std::string_view line) {
  StdoutLine out;
  auto trimmed = trim_white_space(line);
  if (trimmed.empty()) return out;
  // A bad byte inside a string must not cost the whole message (a lost reply
  // leaves its request waiting for ever), so the line is repaired first.
  std::string repaired;
  std::string_view text = trimmed;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    out.kind = StdoutLine::Kind::NotJson;
    out.text = std::string(text);
    return out;
  }
  out.kind = StdoutLine::Kind::Message;
  out.message = std::move(*parsed);
  return out;
}

namespace {

std::optional<std::int64_t> as_int64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace

RoutedMessage route_agent_message(Json message) {
  auto method = json_string(message, "method");
  Json* id = message.is_object() ? json_get_mut(message, "id") : nullptr;
  if (id && id->is_null()) id = nullptr;
  Json* params = message.is_object() ? json_get_mut(message, "params") : nullptr;

  if (method && id) return IncomingRequest{std::move(*method), std::move(*id), params ? std::move(*params) : Json()};
  if (method) {
    if (*method == "session/update") {
      Json* update = params ? json_get_mut(*params, "update") : nullptr;
      if (!update) return std::monostate{};
      return AgentNotice{notice::SessionUpdate{std::move(*update)}};
    }
    if (!method->empty() && (*method)[0] == '_')
      return AgentNotice{notice::Extension{std::move(*method), params ? std::move(*params) : Json()}};
    return std::monostate{};
  }
  if (id) {
    auto n = as_int64(*id);
    if (!n) return std::monostate{};
    if (const Json* err = json_get(message, "error")) {
      RpcError e;
      const Json* code = json_get(*err, "code");
      e.code = code ? as_int64(*code).value_or(kInternalErrorCode) : kInternalErrorCode;
      e.message = json_string(*err, "message").value_or("unknown error");
      return IncomingResponse{*n, std::move(e)};
    }
    Json* result = json_get_mut(message, "result");
    return IncomingResponse{*n, result ? std::move(*result) : Json()};
  }
  return std::monostate{};
}

OneshotReceiver<RpcReply> PendingRequests::insert(std::int64_t id) {
  auto [tx, rx] = make_oneshot<RpcReply>();
  std::lock_guard lk(m_);
  if (closed_) {
    tx.send(*closed_);
  } else {
    slots_.insert_or_assign(id, std::move(tx));
  }
  return std::move(rx);
}

bool PendingRequests::complete(std::int64_t id, RpcReply reply) {
  OneshotSender<RpcReply> slot;
  {
    std::lock_guard lk(m_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  slot.send(std::move(reply));
  return true;
}

void PendingRequests::close(const RpcError& error) {
  std::map<std::int64_t, OneshotSender<RpcReply>> drained;
  {
    std::lock_guard lk(m_);
    closed_ = error;
    drained.swap(slots_);
  }
  for (auto& [id, slot] : drained) slot.send(error);
}

size_t PendingRequests::size() const {
  std::lock_guard lk(m_);
  return slots_.size();
}

}  // namespace korvane
