#include "mcp/mcp_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/path_lookup.hpp"

namespace korvane {

namespace {

// What a value is, in the words the decode errors use.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + to_json_text(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::vector<std::string>> read_args(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    KV_TRY(auto s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_env(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    KV_TRY(auto s, read_string(value));
    out[key] = std::move(s);
  }
  return out;
}

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

}  // namespace

Result<McpServer> mcp_server_from_value(const Json& value) {
  McpServer server;
  if (value.is_object()) {
    const Json* command = json_get(value, "command");
    if (!command) return Error("missing field `command`");
    KV_TRY(server.command, read_string(*command));
    if (const Json* args = json_get(value, "args")) {
      KV_TRY(server.args, read_args(*args));
    }
    if (const Json* env = json_get(value, "env")) {
      KV_TRY(server.env, read_env(*env));
    }
    return server;
  }
  if (value.is_array()) {
    if (value.empty()) return Error("invalid length 0, expected struct McpServer with 3 elements");
    if (value.size() > 3) return Error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    KV_TRY(server.command, read_string(value[0]));
    if (value.size() > 1) {
      KV_TRY(server.args, read_args(value[1]));
    }
    if (value.size() > 2) {
      KV_TRY(server.env, read_env(value[2]));
    }
    return server;
  }
  return invalid_type(value, "struct McpServer");
}

Result<std::map<std::string, McpServer>> mcp_servers_from_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::map<std::string, McpServer> out;
  for (const auto& [name, server] : value.items()) {
    KV_TRY(auto decoded, mcp_server_from_value(server));
    out[name] = std::move(decoded);
  }
  return out;
}

Result<McpServerList> parse_mcp_config(const std::filesystem::path& path) {
  const std::string shown = utf8_lossy(path.native());
  auto text = read_whole_file(path);
  if (!text.ok()) return std::move(text).error().context("read MCP config " + shown);
  if (!is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8").context("read MCP config " + shown);
  // A byte-order mark is no JSON text, though the parser would skip it.
  if (text->starts_with("\xEF\xBB\xBF"))
    return Error("expected value at line 1 column 1").context("parse MCP config " + shown);
  auto doc = parse_json(*text);
  if (!doc.ok()) return std::move(doc).error().context("parse MCP config " + shown);
  const Json* map = json_get(*doc, "mcpServers");
  auto servers = mcp_servers_from_value(map ? *map : *doc);
  if (!servers.ok()) return std::move(servers).error().context("parse MCP config " + shown);
  return mcp_server_list(*servers);
}

McpServerList mcp_server_list(const std::map<std::string, McpServer>& servers) {
  McpServerList out;
  out.reserve(servers.size());
  for (const auto& [name, server] : servers) {
    McpServer resolved = server;
    if (auto found = resolve_on_path(server.command)) resolved.command = utf8_lossy(found->native());
    out.emplace_back(name, std::move(resolved));
  }
  return out;
}

const McpServerEntry* find_mcp_server(const McpServerList& servers, std::string_view name) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : servers) {
    const auto& have = entry.first;
    if (have.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < have.size(); ++i) same = fold(have[i]) == fold(name[i]);
    if (same) return &entry;
  }
  return nullptr;
}

Json env_name_value_list(const std::map<std::string, std::string>& env) {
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
