// The register command: one registration code exchanged for a worker
// account, saved to worker.env.
#include "register/register_command.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "acp/engines.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "register/worker_env.hpp"
#include "supabase/registration.hpp"
#include "util/text.hpp"

// The service's public server, fixed when the program is built
// (-DKORVANE_DEFAULT_SUPABASE_URL=... and -DKORVANE_DEFAULT_PUBLISHABLE_KEY=...).
// Without them, register needs --supabase-url and --publishable-key.
#ifndef KORVANE_DEFAULT_SUPABASE_URL
#define KORVANE_DEFAULT_SUPABASE_URL ""
#endif
#ifndef KORVANE_DEFAULT_PUBLISHABLE_KEY
#define KORVANE_DEFAULT_PUBLISHABLE_KEY ""
#endif

namespace korvane {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Task<Status> register_command(RegisterCmd cmd, const HostPaths& host) {
  std::string server_url = cmd.supabase_url ? *cmd.supabase_url : std::string(KORVANE_DEFAULT_SUPABASE_URL);
  if (trim_white_space(server_url).empty())
    co_return Error("no server known to this build: pass --supabase-url and --publishable-key");
  std::string key = cmd.publishable_key ? *cmd.publishable_key : std::string(KORVANE_DEFAULT_PUBLISHABLE_KEY);
  if (trim_white_space(key).empty()) co_return Error("no publishable key known to this build: pass --publishable-key");

  std::filesystem::path path;
  if (cmd.config) {
    path = *cmd.config;
  } else if (auto dir = config_dir(host.home)) {
    path = *dir / "worker.env";
  } else {
    co_return Error("HOME is not set; pass --config");
  }

  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && st.type() != std::filesystem::file_type::not_found && !cmd.force) {
    co_return Error(path_text(path) + " already exists (this machine is registered); pass --force to replace it");
  }

  // The code is used up by the request: make sure the file can be written
  // before sending it.
  KV_CO_TRY(PendingSettingsFile pending, PendingSettingsFile::prepare(path));

  std::string code(trim_white_space(cmd.code));
  KV_CO_TRY(Registration registration, co_await register_with_code(server_url, key, std::move(code)));
  // Refused before anything is written: the pending file goes with it.
  KV_CO_CHECK(check_registration_values(registration));
  std::string name = registration.name ? *registration.name : platform::host_name();
  std::vector<std::string> engines = default_engine_ids(host.path);
  KV_CO_CHECK(pending.commit(render_worker_env(server_url, key, registration, name, engines)));

  print("✓ registered as worker \"" + name + "\"\n");
  print("  settings saved to " + path_text(path) + "\n");
  print("  engines: " + join(engines, ", ") + " (change KORVANE_ENGINES there; each must be logged in on this machine)\n");
  print("\nNext: `korvane-worker check`, then `korvane-worker run`.\n");
  co_return Status();
}

}  // namespace korvane
