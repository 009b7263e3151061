/*
 * Turns an MCP configuration into a resolved server list, and that list's entries into the JSON an
 * agent receives. A parse goes through reading, the UTF-8 check, JSON decoding, one record per map
 * entry and last the PATH lookup; the first failing step ends it with an error, so no partial list
 * comes back. Servers pass through a std::map keyed by name, and walking that map is what puts the
 * list in order.
 */
#include "mcp/mcp_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_lookup.hpp"
#include "util/json/record_reader.hpp"
#include "util/json/record.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved before it.
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The command is looked up on PATH here, and the system calls of that lookup
// (as the agent's start of the server) would take it only up to a NUL: a
// command holding one names no program, and the entry is refused.
std::function<Status(const JsonNode&)> command_into(std::string& dst) {
  // The returned setter holds a reference to `dst` and must not outlive it. The text is stored
  // first and searched afterwards, so `dst` may hold the refused command on failure.
  return [&dst, text = text_into(dst)](const JsonNode& v) -> Status {
    KV_CHECK(text(v));
    if (dst.find('\0') != std::string::npos)
      return json_error("invalid value: " + json_unexpected(v) + ", expected a command without a NUL character", v.end);
    return {};
  };
}

Result<McpServer> read_mcp_server(const JsonNode& node, bool from_text) {
  McpServer out;
  // The setters fill `out` directly; a failed read leaves before the return, so the caller never
  // gets a half-filled record. `name` is still empty at this point.
  KV_CHECK(read_record(node, from_text, "struct McpServer", "struct McpServer with 3 elements",
                       {{"command", command_into(out.command), true, true},
                        {"args", texts_into(out.args), false, false},
                        {"env", text_map_into(out.env), false, false}}));
  return out;
}

}  // namespace

Result<McpServer> mcp_server_from_value(const Json& value) { return read_mcp_server(node_from_json(value), false); }

Result<std::map<std::string, McpServer>> mcp_servers_from_value(const Json& value) {
  std::map<std::string, McpServer> out;
  JsonNode node = node_from_json(value);
  if (node.kind != JsonNode::Kind::Object) return json_invalid_type(node, "a map");
  // `keys` and `items` run in parallel: keys[k] names the entry in items[k].
  for (std::size_t k = 0; k < node.items.size(); ++k) {
    KV_TRY(McpServer server, read_mcp_server(node.items[k], false));
    server.name = node.keys[k];
    out[node.keys[k]] = std::move(server);
  }
  return out;
}

Result<McpServerList> parse_mcp_config(const std::filesystem::path& path, const std::optional<std::string>& path_var) {
  const std::string shown = path_text(path);
  auto text = read_whole_file(path);
  if (!text.ok()) return std::move(text).error().context("read MCP config " + shown);
  if (!is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8").context("read MCP config " + shown);
  auto doc = parse_json_value(*text);
  if (!doc.ok()) return std::move(doc).error().context("parse MCP config " + shown);
  const Json* map = json_get(*doc, "mcpServers");
  // The document {"docs": {"command": "x"}} is itself the map and gives one server named docs.
  // Once mcpServers is found there is no falling back: if it holds a number, the parse fails.
  auto servers = mcp_servers_from_value(map ? *map : *doc);
  if (!servers.ok()) return std::move(servers).error().context("parse MCP config " + shown);
  return mcp_server_list(*servers, path_var);
}

McpServerList mcp_server_list(const std::map<std::string, McpServer>& servers,
                              const std::optional<std::string>& path_var) {
  McpServerList out;
  out.reserve(servers.size());
  for (const auto& [name, server] : servers) {
    McpServer resolved = server;
    if (auto found = resolve_on_path(server.command, path_var)) resolved.command = path_text(*found);
    out.emplace_back(name, std::move(resolved));
  }
  return out;
}

// With both "Docs" and "docs" configured, asking for "DOCS" gives "Docs", as uppercase sorts
// first. The pointer leads into `servers` and is valid only while that list stands unchanged;
// nullptr means no match.
const McpServerEntry* find_mcp_server(const McpServerList& servers, std::string_view name) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : servers) {
    const auto& have = entry.first;
    // Equal sizes keep name[i] in range below.
    if (have.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < have.size(); ++i) same = fold(have[i]) == fold(name[i]);
    if (same) return &entry;
  }
  return nullptr;
}

Json env_name_value_list(const std::map<std::string, std::string>& env) {
  // Starting from an array makes an empty environment come out as [] and not null.
  Json out = Json::array();
  for (const auto& [key, value] : env) out.push_back(Json{{"name", key}, {"value", value}});
  return out;
}

Json mcp_server_to_acp(const McpServerEntry& entry) {
  const auto& [name, server] = entry;
  Json args = Json::array();
  for (const auto& a : server.args) args.push_back(a);
  return Json{{"args", std::move(args)}, {"command", server.command}, {"env", env_name_value_list(server.env)},
              {"name", name}};
}

}  // namespace korvane
