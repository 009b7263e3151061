// The register command and its settings file, worker.env: the server, the
// publishable key, the worker account's credentials, its name and engines,
// in the form the settings-file reader reads back unchanged. The file holds a
// password, so it is readable by the current user only from the moment it
// exists, and it is written whole or not at all.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "supabase/records.hpp"
#include "util/result.hpp"

namespace korvane {

// The whole text of worker.env: two comment lines, then SUPABASE_URL,
// SUPABASE_PUBLISHABLE_KEY, KORVANE_WORKER_EMAIL, KORVANE_WORKER_PASSWORD,
// KORVANE_WORKER_NAME and KORVANE_ENGINES (ids joined by ","), each value
// quoted only when the reader would otherwise change it.
std::string render_worker_env(std::string_view server_url, std::string_view publishable_key,
                              const Registration& registration, std::string_view worker_name,
                              const std::vector<std::string>& engine_ids);

// A NUL byte can be neither written to worker.env nor carried by an
// environment variable: every later start would stop reading the file there.
// Refuses a registration whose email, password or name holds one, naming the
// field.
Status check_registration_values(const Registration& registration);

// A settings file about to be written: its folders exist and a private
// temporary file beside it is open, so that credentials received afterwards
// cannot be lost to a file that cannot be created. Dropping it without
// commit() removes the temporary file and the folders it created.
class PendingSettingsFile {
 public:
  PendingSettingsFile(PendingSettingsFile&& other) noexcept;
  PendingSettingsFile& operator=(PendingSettingsFile&&) = delete;
  ~PendingSettingsFile();

  // Creates the missing parent folders ("creating {}") and the temporary
  // file ("writing {}"); a target that is a folder fails here too.
  static Result<PendingSettingsFile> prepare(const std::filesystem::path& target);

  // Writes the text to the temporary file and renames it over the target
  // ("writing {}" on failure).
  Status commit(std::string_view text);

 private:
  PendingSettingsFile() = default;
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::vector<std::filesystem::path> created_dirs_;  // outermost first
  bool done_ = false;
};

}  // namespace korvane
