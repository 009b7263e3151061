// Settings files: lines of NAME=VALUE with comments, quotes and ${VAR}
// substitution. Loading sets only variables that are not set yet.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct EnvEntry {
  std::string name;
  std::string value;
};

struct EnvParse {
  std::vector<EnvEntry> entries;  // the lines read before the first bad one
  bool complete = true;           // false when a line could not be parsed
};

// Parses a settings file's text. `lookup` resolves ${VAR} references.
EnvParse parse_env_text(std::string_view text,
                        const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Writes a value so that parse_env_text reads back exactly the same text.
// Only a value holding a character that the reader treats specially (a
// blank, a quote, a backslash, "$", "#", a line break) is quoted and
// escaped; any other value, the empty one included, is written as it is, so
// tools that take a settings file's values literally read it the same way.
std::string quote_env_value(std::string_view value);

// Loads a file into the process environment, keeping variables already set;
// a missing file or a bad line ends the loading silently.
void load_env_file(const std::filesystem::path& path);

// The nearest regular file named `.env` in `start` or one of its parents.
// The search gives up at an entry whose metadata cannot be read for a reason
// other than its absence.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

}  // namespace korvane
