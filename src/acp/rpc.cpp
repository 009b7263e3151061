#include "acp/rpc.hpp"

#include <cstring>

#include "platform/memory.hpp"
#include "util/text.hpp"

namespace korvane {

std::string RpcError::display() const { return "agent error " + std::to_string(code) + ": " + message; }

std::string agent_exit_message(int exit_status, bool closed) {
  constexpr int kSignalBase = 128;
  constexpr int kKillSignal = 9;
  if (closed || exit_status <= kSignalBase) return kAgentExitedMessage;
  const int signal = exit_status - kSignalBase;
  std::string text = "agent process was killed by signal " + std::to_string(signal);
  // The signal that cannot be caught, and the one the kernel's out-of-memory
  // killer sends: the owner should hear of the likely cause.
  if (signal == kKillSignal) text += " (SIGKILL), as the kernel does when memory runs out";
  return text;
}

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

std::string reply_text(const Json& reply, std::string_view id) {
  std::string text = "{";
  for (const auto& [key, value] : reply.items()) {
    if (text.size() > 1) text += ',';
    text += to_json_text(key);
    text += ':';
    if (key == "id") {
      text += id;
    } else {
      text += to_json_text(value);
    }
  }
  text += '}';
  return text;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); }, [](size_t) {});
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  std::optional<std::string> rest;
  finish([&](std::string_view line) { rest.emplace(line); }, [](size_t) {});
  return rest;
}

namespace {

std::optional<std::int64_t> as_int64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

const std::vector<std::string_view> kParamsPath = {"params"};
// What the params of a text chunk hold; any other key means a tree is wanted.
const std::vector<std::string_view> kChunkKeys = {"sessionId", "update", "sessionUpdate", "content", "type", "text"};

}  // namespace

const std::vector<std::string_view> kRoutedMembers = {"method", "id", "params", "error", "result"};

MessageParts message_parts(std::optional<Json>* members, JsonStrings* params) {
  MessageParts parts;
  parts.strings = params;
  if (members[0] && members[0]->is_string()) parts.method = std::move(members[0]->get_ref<std::string&>());
  if (members[1] && !members[1]->is_null()) parts.id = std::move(members[1]);
  parts.params = std::move(members[2]);
  parts.error = std::move(members[3]);
  parts.result = std::move(members[4]);
  return parts;
}

namespace {

// The message's params as a tree; null when absent.
Json whole_params(MessageParts& m) {
  if (m.strings) return m.strings->to_json();
  return m.params ? std::move(*m.params) : Json();
}

// The notice of a session/update whose params were kept as strings. A
// reply chunk (most notices) carries no session id: none is read for it.
RoutedMessage strings_update(JsonStrings& params) {
  const std::size_t update = params.find(0, "update");
  if (!update) return std::monostate{};
  const auto session_id = [&] {
    const std::size_t session = params.find(0, "sessionId");
    if (!session || params.entries[session - 1].object) return std::string();
    return std::string(params.value(params.entries[session - 1]));
  };
  const JsonStrings::Entry& e = params.entries[update - 1];
  if (!e.object) return AgentNotice{notice::SessionUpdate{Json(params.value(e)), session_id()}};
  if (auto chunk = text_chunk_of(params, update)) return AgentNotice{std::move(*chunk)};
  return AgentNotice{notice::SessionUpdate{params.to_json(update), session_id()}};
}

AgentNotice session_update(Json update, const Json& params) {
  if (auto chunk = text_chunk_of(update)) return std::move(*chunk);
  return notice::SessionUpdate{std::move(update), json_string(params, "sessionId").value_or("")};
}

}  // namespace

RoutedMessage route_message_parts(MessageParts m, std::string_view text, std::optional<std::string_view> written_id) {
  if (m.method && m.id) {
    std::optional<std::string_view> written = written_id ? written_id
                                              : text.empty() ? std::nullopt
                                                             : member_text(text, "id");
    std::string id = written ? std::string(*written) : to_json_text(*m.id);
    return IncomingRequest{std::move(*m.method), std::move(id), whole_params(m)};
  }
  if (m.method) {
    if (*m.method == "session/update") {
      if (m.strings) return strings_update(*m.strings);
      Json* update = m.params ? json_get_mut(*m.params, "update") : nullptr;
      if (!update) return std::monostate{};
      return session_update(std::move(*update), *m.params);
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
    RpcResult result{m.result ? std::move(*m.result) : Json(), {}};
    if (m.inexact_whole_number && !text.empty()) {
      if (auto written = member_text(text, "result")) result.written = *written;
    }
    return IncomingResponse{*n, std::move(result)};
  }
  return std::monostate{};
}

namespace {

// The size of utf8_lossy(text), without making it.
size_t lossy_size(std::string_view text) {
  size_t size = 0;
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      ++size;
      text.remove_prefix(1);
      continue;
    }
    const Utf8Unit unit = decode_utf8_front(text);
    size += unit.valid ? unit.size : 3;  // U+FFFD takes three bytes
    text.remove_prefix(unit.size);
  }
  return size;
}

Result<JsonMembers> read_members(std::string_view text, const std::function<void(size_t)>& passed = {}) {
  return parse_json_members(text, kRoutedMembers, kParamsPath, kChunkKeys, kMaxAgentMessageCost, passed);
}

// What of a message too costly to read is needed to answer it, should it be
// a request; `text` must be JSON, and `id` its id member as written.
std::optional<std::pair<std::string, std::string>> request_of(std::string_view text,
                                                              std::optional<std::string_view> id) {
  if (!id || *id == "null") return std::nullopt;
  std::optional<std::string_view> method = member_text(text, "method");
  if (!method) return std::nullopt;
  auto name = parse_json(*method);
  if (!name.ok() || !name->is_string()) return std::nullopt;
  return std::pair{name->get<std::string>(), std::string(*id)};
}

AgentLine over_budget(std::optional<std::pair<std::string, std::string>> request) {
  AgentLine out;
  out.kind = StdoutLine::Kind::OverBudget;
  out.request = std::move(request);
  return out;
}

AgentLine message_line(JsonMembers& parsed, std::string_view text,
                       std::optional<std::string_view> written_id = std::nullopt) {
  AgentLine out;
  out.kind = StdoutLine::Kind::Message;
  out.cost = parsed.cost;
  if (parsed.object) {
    JsonStrings* params = parsed.strings ? &*parsed.strings : nullptr;
    MessageParts parts = message_parts(parsed.values.data(), params);
    parts.inexact_whole_number = parsed.inexact_whole_number;
    out.routed = route_message_parts(std::move(parts), text, written_id);
  }
  return out;
}

// A long line that the quick reader takes, read in pieces, each given back
// once read: what the request's answer needs is taken before.
AgentLine read_owned_long_line(std::string_view text) {
  std::optional<std::string> id;
  if (auto written = member_text(text, "id")) id.emplace(*written);
  std::optional<std::pair<std::string, std::string>> request = request_of(text, id);
  auto parsed = read_members(text, [text](size_t passed) {
    platform::release_pages(text.data(), text.data() + passed);
  });
  if (!parsed.ok()) {
    if (parsed.error().find<JsonTooCostly>()) return over_budget(std::move(request));
    AgentLine out;  // not to be had: the text is gone, and found Quick
    out.kind = StdoutLine::Kind::NotJson;
    return out;
  }
  return message_line(*parsed, {}, id ? std::optional<std::string_view>(*id) : std::nullopt);
}

}  // namespace

AgentLine read_agent_line(std::string_view line, bool owned) {
  AgentLine out;
  std::string_view text = trim_white_space(line);
  if (text.empty()) return out;
  if (text.size() >= kLongAgentLine) {
    // One reading that builds nothing tells whether the line needs to be
    // held whole: no more than a line may hold beside the values it makes.
    const JsonCheck check = check_json_quick(text);
    if (check == JsonCheck::Refused) {
      out.kind = StdoutLine::Kind::NotJson;
      out.text = text;
      return out;
    }
    if (check == JsonCheck::Quick && owned) return read_owned_long_line(text);
  }
  // Both readers check every string's UTF-8, and any other byte above 0x7F
  // is an error, so a text they take needs no repair: the check is made only
  // for one they refuse. The repaired text is bounded like a line.
  auto parsed = read_members(text);
  std::string repaired;
  std::string_view parsed_text = text;
  if (!parsed.ok() && !is_valid_utf8(text) && lossy_size(text) <= kMaxAgentLineBytes) {
    repaired = utf8_lossy(text);
    parsed_text = repaired;
    parsed = read_members(parsed_text);
  }
  if (!parsed.ok()) {
    // The quick reader stops at the bound, before the line's end.
    if (parsed.error().find<JsonTooCostly>() && check_json_quick(parsed_text) != JsonCheck::Refused)
      return over_budget(request_of(parsed_text, member_text(parsed_text, "id")));
    out.kind = StdoutLine::Kind::NotJson;
    out.text = text;
    return out;
  }
  return message_line(*parsed, parsed_text);
}

namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view text, size_t at) {
  while (at < text.size() && is_json_blank(text[at])) ++at;
  return at;
}

// Where the string whose opening quote is at `at` ends, past its closing
// quote: at the first quote after it that an odd run of backslashes does
// not escape.
size_t string_end(std::string_view text, size_t at) {
  for (size_t from = at + 1; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (!hit) break;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    // Before `from` stands a quote, so the run lies after it.
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return text.size();
}

// Where the value that begins at `at` ends.
size_t value_end(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !is_json_blank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  size_t depth = 0;
  for (size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

// Whether a key, as written with its quotes, reads `name`.
bool key_reads(std::string_view written, std::string_view name) {
  const std::string_view inner = written.substr(1, written.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  auto key = parse_json(written);
  return key.ok() && key->is_string() && key->get_ref<const std::string&>() == name;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view text, std::string_view name) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t at = skip_blanks(text, 0);
  if (text.substr(at, kByteOrderMark.size()) == kByteOrderMark) at = skip_blanks(text, at + kByteOrderMark.size());
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (++at;;) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '"') return found;
    const size_t key_end = string_end(text, at);
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const size_t end = value_end(text, at);
    // A repeated member: the last one counts, as for the parsed message.
    if (key.size() >= 2 && key_reads(key, name)) found = text.substr(at, end - at);
    at = skip_blanks(text, end);
    if (at >= text.size() || text[at] != ',') return found;
    ++at;
  }
}

std::optional<std::string> whole_number_member(const RpcResult& result, std::string_view name) {
  const Json* v = json_get(result.value, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    if (v->get<std::int64_t>() < 0) return std::nullopt;
    return std::to_string(v->get<std::int64_t>());
  }
  if (!v->is_number_float() || result.written.empty()) return std::nullopt;
  // A float here is either written as one or a whole number too large for
  // the value; only the text tells them apart.
  auto text = member_text(result.written, name);
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(*text);
}

OneshotReceiver<RpcReply> PendingRequests::insert(std::int64_t id) {
  auto [tx, rx] = make_oneshot<RpcReply>();
  if (closed_) {
    tx.send(*closed_);
  } else {
    slots_.insert_or_assign(id, std::move(tx));
  }
  return std::move(rx);
}

bool PendingRequests::complete(std::int64_t id, RpcReply reply) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  OneshotSender<RpcReply> slot = std::move(it->second);
  slots_.erase(it);
  slot.send(std::move(reply));
  return true;
}

void PendingRequests::close(const RpcError& error) {
  closed_ = error;
  std::map<std::int64_t, OneshotSender<RpcReply>> drained;
  drained.swap(slots_);
  for (auto& [id, slot] : drained) slot.send(error);
}

size_t PendingRequests::size() const { return slots_.size(); }

}  // namespace korvane
