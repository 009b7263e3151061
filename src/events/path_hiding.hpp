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

// A text that comes in pieces is hidden this many bytes at a time, so that
// what hiding copies stays small whatever a piece's size.
inline constexpr std::size_t kHidingSliceBytes = 64 * 1024;

// A text for the job's owner cut to `limit` characters ("…" after the cut),
// its paths hidden first: the cut measures the text as the owner sees it, and
// never splits a host path into pieces that hiding no longer knows. `start`:
// the text is the start of a longer one, which the cut then always marks.
std::string hide_then_cut(const PathHiding& h, std::string_view text, std::size_t limit, bool start = false);

// Hides paths in a text that comes in pieces, as redact_paths hides the
// whole: what it gives out is settled whatever follows, and what may still
// turn out to be part of a path is held back until the next piece or the
// end. It holds less than the hidden paths' length.
class PathHidingStream {
 public:
  // Appends to `out` what `piece` settles.
  void append(const PathHiding& h, std::string_view piece, std::string& out);
  // Whether `piece` would be settled as it is: it names no path to hide and
  // ends in no start of one, and nothing is held back before it.
  bool passes_as_is(const PathHiding& h, std::string_view piece) const;
  // The text has ended: appends what was held back, hidden.
  void finish(const PathHiding& h, std::string& out);
  // finish, leaving the stream as it was.
  void append_rest(const PathHiding& h, std::string& out) const;
  bool holds_back() const { return held_bytes_ > 0; }

 private:
  std::vector<std::string> held_;  // each hiding step's, in order
  std::size_t held_bytes_ = 0;
};

}  // namespace korvane
