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

namespace {

// The line's text to parse: trimmed, and repaired when it is not valid UTF-8
// (into `repaired`, which then holds it).
std::string_view line_text(std::string_view line, std::string& repaired) {
  std::string_view text = trim_white_space(line);
  // A bad byte inside a string must not cost the whole message (a lost reply
  // leaves its request waiting for ever), so the line is repaired first.
  if (!text.empty() && !is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  return text;
}

}  // namespace

StdoutLine classify_stdout_line(std::string_view line) {
  StdoutLine out;
  std::string repaired;
  std::string_view text = line_text(line, repaired);
  if (text.empty()) return out;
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

namespace {

// The members of a message that routing reads.
struct MessageParts {
  std::optional<std::string> method;  // when a string
  std::optional<Json> id;             // when present and not null
  std::optional<Json> params;
  std::optional<Json> error;  // also when null
  std::optional<Json> result;
  // params, when the reader kept it as strings (the reader's, not copied).
  JsonStrings* strings = nullptr;
};

const std::vector<std::string_view> kRoutedMembers = {"method", "id", "params", "error", "result"};
const std::vector<std::string_view> kParamsPath = {"params"};
// What the params of a text chunk hold; any other key means a tree is wanted.
const std::vector<std::string_view> kChunkKeys = {"sessionId", "update", "sessionUpdate", "content", "type", "text"};

MessageParts message_parts(std::optional<Json>* members, JsonStrings* params = nullptr) {
  MessageParts parts;
  parts.strings = params;
  if (members[0] && members[0]->is_string()) parts.method = std::move(members[0]->get_ref<std::string&>());
  if (members[1] && !members[1]->is_null()) parts.id = std::move(members[1]);
  parts.params = std::move(members[2]);
  parts.error = std::move(members[3]);
  parts.result = std::move(members[4]);
  return parts;
}

// The message's params as a tree; null when absent.
Json whole_params(MessageParts& m) {
  if (m.strings) return m.strings->to_json();
  return m.params ? std::move(*m.params) : Json();
}

// The notice of a session/update whose params were kept as strings.
RoutedMessage strings_update(JsonStrings& params) {
  const std::size_t update = params.find(0, "update");
  if (!update) return std::monostate{};
  const JsonStrings::Entry& e = params.entries[update - 1];
  if (!e.object) return AgentNotice{notice::SessionUpdate{Json(params.value(e))}};
  if (auto chunk = text_chunk_of(params, update)) return AgentNotice{std::move(*chunk)};
  return AgentNotice{notice::SessionUpdate{params.to_json(update)}};
}

AgentNotice session_update(Json update) {
  if (auto chunk = text_chunk_of(update)) return std::move(*chunk);
  return notice::SessionUpdate{std::move(update)};
}

RoutedMessage route_parts(MessageParts m) {
  if (m.method && m.id) return IncomingRequest{std::move(*m.method), std::move(*m.id), whole_params(m)};
  if (m.method) {
    if (*m.method == "session/update") {
      if (m.strings) return strings_update(*m.strings);
      Json* update = m.params ? json_get_mut(*m.params, "update") : nullptr;
      if (!update) return std::monostate{};
      return session_update(std::move(*update));
    }
    if (!m.method->empty() && (*m.method)[0] == '_')
      return AgentNotice{notice::Extension{std::move(*m.method), whole_params(m)}};
    return std::monostate{};
  }
  if (m.id) {
    auto n = as_int64(*m.id);
    if (!n) return std::monostate{};
    if (m.error) {
      RpcError e;
      const Json* code = json_get(*m.error, "code");
      e.code = code ? as_int64(*code).value_or(kInternalErrorCode) : kInternalErrorCode;
      e.message = json_string(*m.error, "message").value_or("unknown error");
      return IncomingResponse{*n, std::move(e)};
    }
    return IncomingResponse{*n, m.result ? std::move(*m.result) : Json()};
  }
  return std::monostate{};
}

}  // namespace

RoutedMessage route_agent_message(Json message) {
  if (!message.is_object()) return std::monostate{};
  std::array<std::optional<Json>, kMaxJsonMembers> members;
  for (size_t i = 0; i < kRoutedMembers.size(); ++i) {
    if (Json* member = json_get_mut(message, kRoutedMembers[i])) members[i] = std::move(*member);
  }
  return route_parts(message_parts(members.data()));
}

AgentLine read_agent_line(std::string_view line) {
  AgentLine out;
  std::string_view text = trim_white_space(line);
  if (text.empty()) return out;
  // Both readers check every string's UTF-8, and any other byte above 0x7F
  // is an error, so a text they take needs no repair: the check is made only
  // for one they refuse.
  auto parsed = parse_json_members(text, kRoutedMembers, kParamsPath, kChunkKeys);
  std::string repaired;
  if (!parsed.ok() && !is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
    parsed = parse_json_members(text, kRoutedMembers, kParamsPath, kChunkKeys);
  }
  if (!parsed.ok()) {
    out.kind = StdoutLine::Kind::NotJson;
    out.text = std::string(text);
    return out;
  }
  out.kind = StdoutLine::Kind::Message;
  if (parsed->object) {
    JsonStrings* params = parsed->strings ? &*parsed->strings : nullptr;
    out.routed = route_parts(message_parts(parsed->values.data(), params));
  }
  return out;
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
