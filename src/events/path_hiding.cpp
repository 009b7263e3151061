#include "events/path_hiding.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace korvane {

namespace {

// Where `needle` first occurs in `text` from `pos` on. A path is looked for
// from its first "/", which prose seldom holds: string::find stops at every
// byte equal to a needle's first one ("t" of "tmp/…" in English text).
size_t find_text(std::string_view text, std::string_view needle, size_t pos = 0) {
  if (needle.empty() || needle[0] == '/') return text.find(needle, pos);
  const size_t slash = needle.find('/');
  if (slash == std::string_view::npos) return text.find(needle, pos);
  const std::string_view head = needle.substr(0, slash);
  for (size_t at = pos + slash; (at = text.find(needle.substr(slash), at)) != std::string_view::npos; ++at) {
    if (text.compare(at - slash, slash, head) == 0) return at - slash;
  }
  return std::string_view::npos;
}

// Plain, case-sensitive, left-to-right replacement of `from` + `then`
// without overlaps. The pattern comes in two pieces so that "root/" needs no
// text of its own: the first occurrence of `from` followed by `then` is the
// first occurrence of the whole.
void replace_all(std::string& text, std::string_view from, std::string_view then, std::string_view to) {
  if (from.empty() && then.empty()) return;
  const size_t whole = from.size() + then.size();
  std::string out;
  size_t pos = 0, copied = 0;
  for (size_t hit; (hit = find_text(text, from, pos)) != std::string::npos;) {
    if (text.compare(hit + from.size(), then.size(), then) != 0) {
      pos = hit + 1;
      continue;
    }
    out.append(text, copied, hit - copied);
    out += to;
    pos = copied = hit + whole;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// One step of path hiding: every occurrence of `from` + `then` becomes `to`.
struct HidingStep {
  std::string_view from;
  std::string_view then;
  std::string_view to;
};

// The steps of path hiding, in order: for each root its paths, then the root
// itself; then the home directory.
template <class Step>
void for_each_hiding_step(const PathHiding& h, Step&& step) {
  for (const auto& root : h.roots) {
    step({root, "/", ""});
    step({root, "", "."});
  }
  if (h.home) step({*h.home, "", "~"});
}

}  // namespace

PathHiding new_path_hiding(std::vector<std::string> roots) {
  // Some agents name a path by where it lies below "/", without the leading
  // slash; such a path must not show the host's folders either.
  const size_t given = roots.size();
  for (size_t i = 0; i < given; ++i) {
    if (roots[i].size() > 1 && roots[i][0] == '/') roots.push_back(roots[i].substr(1));
  }
  std::erase_if(roots, [](const std::string& r) { return r.size() <= 1; });
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  PathHiding h;
  h.roots = std::move(roots);
  return h;
}

void set_home_to_hide(PathHiding& h, const std::optional<std::string>& home) {
  if (home && home->size() > 1 && is_valid_utf8(*home)) h.home = *home;
}

// Every step shortens what it matches, and steps after the roots' can only
// match what was there before when no root matched.
bool shows_hidden_text(const PathHiding& h, std::string_view text) {
  for (const auto& root : h.roots) {
    // Such a root stands with its twin written without the leading slash,
    // which is found wherever it is.
    if (root.size() > 2 && root[0] == '/') continue;
    if (find_text(text, root) != std::string_view::npos) return true;
  }
  return h.home && find_text(text, *h.home) != std::string_view::npos;
}

std::string redact_paths(const PathHiding& h, std::string text) {
  if (nothing_to_hide(h) || !shows_hidden_text(h, text)) return text;
  for_each_hiding_step(h, [&](const HidingStep& s) { replace_all(text, s.from, s.then, s.to); });
  return text;
}

// Recurses once per level, which the agent's reader bounds (kJsonNestingLimit).
void redact_json(const PathHiding& h, Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (shows_hidden_text(h, text)) text = redact_paths(h, std::move(text));
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) redact_json(h, item);
    return;
  }
  if (!value.is_object()) return;
  bool keys_change = false;
  for (auto it = value.begin(); it != value.end() && !keys_change; ++it) keys_change = shows_hidden_text(h, it.key());
  if (!keys_change) {
    for (auto& item : value) redact_json(h, item);
    return;
  }
  // An agent may use a path as a key (a tool's input keyed by file). Hiding
  // can make two keys equal; a key the hiding left unchanged keeps its
  // value, otherwise the first key in order does.
  Json out = Json::object();
  std::vector<std::pair<std::string, Json*>> changed;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = redact_paths(h, it.key());
    if (key == it.key()) {
      redact_json(h, it.value());
      out[key] = std::move(it.value());
    } else {
      changed.emplace_back(std::move(key), &it.value());
    }
  }
  for (auto& [key, item] : changed) {
    if (out.contains(key)) continue;
    redact_json(h, *item);
    out[key] = std::move(*item);
  }
  value = std::move(out);
}

// A step, replacing left to right, decides every match that starts more than
// (pattern length - 1) bytes before the end of what it is given; dropping
// that many bytes after each step leaves a start of the hidden whole.
void hide_paths_in_start(const PathHiding& h, std::string& start) {
  for_each_hiding_step(h, [&](const HidingStep& s) {
    replace_all(start, s.from, s.then, s.to);
    start.resize(start.size() - std::min(start.size(), s.from.size() + s.then.size() - 1));
  });
}

}  // namespace korvane
