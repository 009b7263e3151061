// A command line: the first byte chooses between an empty environment and
// one that holds the connection settings, the rest is the arguments cut at
// NUL bytes.
#include <map>

#include "check.hpp"
#include "config/cli_definition.hpp"

using namespace korvane;

namespace {

const std::map<std::string, std::string> kConnected{{"SUPABASE_URL", "https://db.example"},
                                                    {"SUPABASE_PUBLISHABLE_KEY", "pk"},
                                                    {"KORVANE_WORKER_EMAIL", "w@example.com"},
                                                    {"KORVANE_WORKER_PASSWORD", "pw"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const bool connected = data[0] & 1;
  std::vector<std::string> argv{kProgramName};
  if (size > 1) {
    for (auto& arg : fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1))) argv.push_back(std::move(arg));
  }
  const EnvLookup env = [connected](const std::string& name) -> std::optional<std::string> {
    if (!connected) return std::nullopt;
    auto it = kConnected.find(name);
    if (it == kConnected.end()) return std::nullopt;
    return it->second;
  };
  CliParse parsed = parse_cli_args(argv, env);
  if (!parsed.cli) {
    fuzz::check(parsed.status == 0 || parsed.status == 2, "help, version or a usage error");
    fuzz::check(!parsed.text.empty(), "a refused command line says why");
  }
  return 0;
}
