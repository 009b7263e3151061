#include "../support/temp_dir.hpp"
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/env.hpp"
#include "platform/path_lookup.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace korvane {
bool operator==(const McpServer& a, const McpServer& b) {
  return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env;
}
}  // namespace korvane

namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

std::vector<std::string> names(const McpServerList& list) {
  std::vector<std::string> out;
  for (const auto& [name, _] : list) out.push_back(name);
  return out;
}

struct RecordCase {
  const char* input;
  const char* expected;
};

template <class T>
std::string record_outcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return show(r.value());
}

std::string show_server(const McpServer& s) {
  std::string out = s.name + "|" + s.command + "|";
  for (const auto& a : s.args) out += a + ",";
  out += "|";
  for (const auto& [k, v] : s.env) out += k + "=" + v + ",";
  return out;
}

}  // namespace

TEST(McpServerRecord, ReadsObjectsArraysAndServerMaps) {
  const RecordCase cases[] = {
      {R"({"command":"npx"})", "|npx||"},
      {R"({"command":"npx","args":["-y","x"],"env":{"B":"2","A":"1"},"name":"skipped"})", "|npx|-y,x,|A=1,B=2,"},
      {R"(["npx"])", "|npx||"},
      {R"({"command":"npx","args":null})", "error: invalid type: null, expected a sequence"},
      {R"({"command":"npx","args":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"command":"npx","env":null})", "error: invalid type: null, expected a map"},
      {R"({"command":"npx","env":{"A":1}})", "error: invalid type: integer `1`, expected a string"},
      {R"(["npx",[],{},1])", "error: invalid length 4, expected fewer elements in array"},
      {R"("npx")", R"(error: invalid type: string "npx", expected struct McpServer)"},
      {R"({"command":"npx\u0000x"})",
       R"(error: invalid value: string "npx\0x", expected a command without a NUL character)"},
      {R"(["\u0000"])", R"(error: invalid value: string "\0", expected a command without a NUL character)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_outcome<McpServer>(mcp_server_from_value(Json::parse(c.input)), show_server), c.expected) << c.input;

  auto map_outcome = [](std::string_view t) {
    return record_outcome<std::map<std::string, McpServer>>(mcp_servers_from_value(Json::parse(t)), [](const auto& m) {
      std::string out;
      for (const auto& [k, s] : m) out += "[" + k + "] " + show_server(s) + ";";
      return out;
    });
  };
  EXPECT_EQ(map_outcome("{}"), "");
  EXPECT_EQ(map_outcome(R"({"b":{"command":"y"},"":{"command":"x"}})"), "[] |x||;[b] b|y||;");
  EXPECT_EQ(map_outcome(R"({"a":{"command":"x"},"b":"y"})"), R"(error: invalid type: string "y", expected struct McpServer)");
}

TEST(McpConfig, DocumentsThatRead) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"mcpServers": {}})", {}},
      {R"({})", {}},
      {R"({"web": {"command": "w"}, "files": {"command": "f"}})", {"files", "web"}},
      // With "mcpServers" every other member is ignored, even one that looks like a server.
      {R"({"mcpServers": {"b": {"command": "y"}}, "a": {"command": "x"}, "note": 3})", {"b"}},
      {R"({"mcpServers": {"freecad": {"command": "c"}, "e": {"command": "c"}, "FreeCAD": {"command": "c"},
           "a": {"command": "c"}, "_x": {"command": "c"}}})",
       {"FreeCAD", "_x", "a", "e", "freecad"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = parse_mcp_config(dir.file("mcp.json", c.text), platform::get_env("PATH"));
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().one_line();
    EXPECT_EQ(names(*r), c.names) << c.text;
  }
}

TEST(McpConfig, ServersDecodeFromObjectsOrPositionalLists) {
  TempDir dir;
  ScopedEnv path("PATH", std::nullopt);
  auto r = parse_mcp_config(dir.file("mcp.json", R"({"mcpServers": {
      "bare": {"command": "x", "comment": "ignored"},
      "full": {"command": "y", "args": ["--a", "b"], "env": {"B": "2", "A": "1"}},
      "listed": ["z", ["-q"], {"K": "v"}],
      "short": ["only"],
      "twice": {"command": "first"},
      "twice": {"command": "second"}}})"), platform::get_env("PATH"));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  const McpServerList expected = {
      {"bare", {"bare", "x", {}, {}}},
      {"full", {"full", "y", {"--a", "b"}, {{"A", "1"}, {"B", "2"}}}},
      {"listed", {"listed", "z", {"-q"}, {{"K", "v"}}}},
      {"short", {"short", "only", {}, {}}},
      {"twice", {"twice", "second", {}, {}}},
  };
  EXPECT_EQ(*r, expected);
}

TEST(McpConfig, DocumentsThatFailNameThePathAndTheCause) {
  struct Case {
    std::string bytes;
    std::string context;  // "read" or "parse"
    std::string cause_has;
  };
  const Case cases[] = {
      {R"({"mcpServers": null})", "parse", "invalid type: null, expected a map"},
      {R"({"mcpServers": [1]})", "parse", "expected a map"},
      {R"({"mcpServers": "x"})", "parse", "expected a map"},
      {R"([{"command": "x"}])", "parse", "invalid type: sequence, expected a map"},
      {R"({"McpServers": {"fc": {"command": "x"}}})", "parse", "missing field `command`"},
      {"\xEF\xBB\xBF{}", "parse", "line 1"},
      {R"({"a": {"command": "x"}, )", "parse", "line 1"},
      {R"({"a": {"args": []}})", "parse", "missing field `command`"},
      {R"({"a": {"command": "x", "args": null}})", "parse", "invalid type: null, expected a sequence"},
      {R"({"a": {"command": "x", "env": {"K": 1}}})", "parse", "invalid type: integer `1`, expected a string"},
      {R"({"a": {"command": 7}})", "parse", "invalid type: integer `7`, expected a string"},
      // The lookup on PATH would find sh for it.
      {R"({"a": {"command": "sh\u0000x"}})", "parse",
       R"(invalid value: string "sh\0x", expected a command without a NUL character)"},
      {R"({"a": "npx"})", "parse", "invalid type: string \"npx\", expected struct McpServer"},
      {R"({"a": []})", "parse", "invalid length 0"},
      {R"({"good": {"command": "x"}, "z": null})", "parse", "expected struct McpServer"},
      {"{\"a\": {\"command\": \"\xFF\"}}", "read", "valid UTF-8"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto p = dir.file("mcp.json", c.bytes);
    auto r = parse_mcp_config(p, platform::get_env("PATH"));
    ASSERT_FALSE(r.ok()) << c.bytes;
    auto chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u) << r.error().one_line();
    EXPECT_EQ(chain[0], c.context + " MCP config " + p.string());
    EXPECT_NE(chain[1].find(c.cause_has), std::string::npos) << c.bytes << " -> " << chain[1];
  }
}

TEST(McpConfig, UnreadableFilesFailWithTheOsError) {
  TempDir dir;
  fs::create_directories(dir.path / "folder");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path / "missing.json",
       "read MCP config " + (dir.path / "missing.json").string() + ": No such file or directory (os error 2)"},
      {dir.path / "folder", "read MCP config " + (dir.path / "folder").string() + ": Is a directory (os error 21)"},
      {"rel/../mcp.json", "read MCP config rel/../mcp.json: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = parse_mcp_config(c.path, platform::get_env("PATH"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

TEST(McpConfig, BareCommandsResolveOnPathOthersStay) {
  TempDir dir;
  dir.file("one/other", "");
  fs::create_directories(dir.path / "two/tool");  // a folder of that name is no program
  dir.file("three/tool", "");
  const std::string path_var =
      (dir.path / "one").string() + ":" + (dir.path / "two").string() + ":" + (dir.path / "three").string();
  const std::map<std::string, McpServer> servers = {
      {"a", {"a", "tool", {"x"}, {{"K", "v"}}}},
      {"b", {"b", "./tool", {}, {}}},
      {"c", {"c", "C:/Tools/tool", {}, {}}},
      {"d", {"d", "nowhere", {}, {}}},
  };
  {
    ScopedEnv path("PATH", path_var);
    auto list = mcp_server_list(servers, platform::get_env("PATH"));
    const McpServerList expected = {
        {"a", {"a", (dir.path / "three/tool").string(), {"x"}, {{"K", "v"}}}},
        {"b", {"b", "./tool", {}, {}}},
        {"c", {"c", "C:/Tools/tool", {}, {}}},
        {"d", {"d", "nowhere", {}, {}}},
    };
    EXPECT_EQ(list, expected);
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(mcp_server_list(servers, platform::get_env("PATH"))[0].second.command, "tool");
  }
}

TEST(McpPathLookup, SplitsLikeTheShell) {
  EXPECT_EQ(split_path_var("/a:/b"), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(split_path_var("/a::/b:"), (std::vector<fs::path>{"/a", "", "/b", ""}));
  EXPECT_EQ(split_path_var(""), (std::vector<fs::path>{""}));
}

TEST(McpServerLookup, NamesMatchIgnoringOnlyAsciiCase) {
  const McpServerList both = {{"FreeCAD", {"FreeCAD", "1", {}, {}}}, {"freecad", {"freecad", "2", {}, {}}}};
  const McpServerList lower = {{"files", {"files", "0", {}, {}}}, {"freecad", {"freecad", "2", {}, {}}}};
  const McpServerList upper = {{"FREECAD", {"FREECAD", "3", {}, {}}}};
  const McpServerList other = {{"FreeCAD2", {"FreeCAD2", "4", {}, {}}}, {"FreeCA", {"FreeCA", "5", {}, {}}}};
  const McpServerList unicode = {{"caf\xC3\xA9", {"caf\xC3\xA9", "6", {}, {}}}};
  struct Case {
    const McpServerList* list;
    std::string sought;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {&both, "FreeCAD", "FreeCAD"}, {&both, "FREECAD", "FreeCAD"}, {&lower, "FreeCAD", "freecad"},
      {&upper, "FreeCAD", "FREECAD"}, {&other, "FreeCAD", std::nullopt}, {&unicode, "CAF\xC3\xA9", "caf\xC3\xA9"},
      {&unicode, "CAF\xC3\x89", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = find_mcp_server(*c.list, c.sought);
    EXPECT_EQ(hit ? std::optional<std::string>(hit->first) : std::nullopt, c.found) << c.sought;
  }
}

TEST(McpServerAcp, EntryJsonHasSortedMembersAndEnvList) {
  struct Case {
    McpServerEntry entry;
    std::string json;
  };
  const Case cases[] = {
      {{"freecad", {"freecad", "/usr/bin/freecad-mcp", {"--port", "9875"}, {{"B", "2"}, {"A", "1"}}}},
       R"({"args":["--port","9875"],"command":"/usr/bin/freecad-mcp",)"
       R"("env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"freecad"})"},
      {{"n", {"n", "x", {}, {}}}, R"({"args":[],"command":"x","env":[],"name":"n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(mcp_server_to_acp(c.entry)), c.json);
}
