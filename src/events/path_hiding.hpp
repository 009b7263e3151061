// Path hiding: what a job's owner sees never shows the host's folders. A
// workspace root's paths lose the root ("<root>/a" shows as "a"), the root
// alone shows as ".", and the home directory as "~". Some agents name a path
// by where it lies below "/", without the leading slash, so each root is
// hidden in that form too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json.hpp"

namespace korvane {

struct PathHiding {
  std::vector<std::string> roots;   // longest first
  std::optional<std::string> home;  // shown as "~"
};

// Roots of at most one byte are dropped (hiding "/" would mangle every path);
// the rest are tried longest first, each once.
PathHiding new_path_hiding(std::vector<std::string> roots);

// Sets the home directory to hide from the HOME value, when that is valid text
// longer than one byte.
void set_home_to_hide(PathHiding& h, const std::optional<std::string>& home);

inline bool nothing_to_hide(const PathHiding& h) { return h.roots.empty() && !h.home; }

// Whether hiding changes the text.
bool shows_hidden_text(const PathHiding& h, std::string_view text);

// The text with its paths hidden.
std::string redact_paths(const PathHiding& h, std::string text);

// Hides paths in every string and every object key of the value, in place.
void redact_json(const PathHiding& h, Json& value);

// Hides paths in `start`, the start of a longer text, and drops what the
// longer text's continuation could still change: what is left is a start of
// the whole text with its paths hidden.
void hide_paths_in_start(const PathHiding& h, std::string& start);

}  // namespace korvane
