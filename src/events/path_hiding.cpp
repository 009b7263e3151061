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

std::size_t hiding_steps(const PathHiding& h) { return 2 * h.roots.size() + (h.home ? 1 : 0); }

// Whether `text`, shorter than the step's pattern, begins it.
bool begins_pattern(std::string_view text, const HidingStep& s) {
  const size_t in_from = std::min(text.size(), s.from.size());
  return text.compare(0, in_from, s.from, 0, in_from) == 0 &&
         text.compare(in_from, std::string_view::npos, s.then, 0, text.size() - in_from) == 0;
}

// Where the step's pattern begins, cut short by the text's end, from `pos`
// on; the text's size when it does not.
size_t pattern_start_at_end(std::string_view text, const HidingStep& s, size_t pos = 0) {
  const size_t whole = s.from.size() + s.then.size();
  for (size_t q = text.find(s.from[0], std::max(pos, text.size() - std::min(text.size(), whole - 1)));
       q != std::string_view::npos; q = text.find(s.from[0], q + 1)) {
    if (begins_pattern(text.substr(q), s)) return q;
  }
  return text.size();
}

// One step over what came of a stream: `held`, then `in`. What the step
// settles goes to `out`, replaced; from the first place where a match may
// begin but is not complete yet, the text stays in `held`.
void stream_step(const HidingStep& s, std::string& held, std::string_view in, std::string& out) {
  held += in;
  const std::string_view text = held;
  const size_t whole = s.from.size() + s.then.size();
  size_t pos = 0, copied = 0, keep = text.size();
  for (size_t hit; (hit = find_text(text, s.from, pos)) != std::string_view::npos;) {
    const size_t after = hit + s.from.size();
    const size_t known = std::min(s.then.size(), text.size() - after);
    if (text.compare(after, known, s.then, 0, known) != 0) {
      pos = hit + 1;
      continue;
    }
    if (known < s.then.size()) {
      keep = hit;
      break;
    }
    out.append(text, copied, hit - copied);
    out += s.to;
    pos = copied = hit + whole;
  }
  if (keep == text.size()) keep = pattern_start_at_end(text, s, pos);
  out.append(text, copied, keep - copied);
  held.erase(0, keep);
}

}  // namespace

bool PathHidingStream::passes_as_is(const PathHiding& h, std::string_view piece) const {
  if (nothing_to_hide(h)) return true;
  if (holds_back() || shows_hidden_text(h, piece)) return false;
  bool ends_in_start = false;
  for_each_hiding_step(h, [&](const HidingStep& s) {
    ends_in_start = ends_in_start || pattern_start_at_end(piece, s) != piece.size();
  });
  return !ends_in_start;
}

void PathHidingStream::append(const PathHiding& h, std::string_view piece, std::string& out) {
  if (passes_as_is(h, piece)) {
    out += piece;
    return;
  }
  held_.resize(hiding_steps(h));
  std::string in, next;
  while (!piece.empty()) {
    in.assign(piece.substr(0, kHidingSliceBytes));
    piece.remove_prefix(in.size());
    size_t i = 0;
    held_bytes_ = 0;
    for_each_hiding_step(h, [&](const HidingStep& s) {
      next.clear();
      stream_step(s, held_[i], in, next);
      held_bytes_ += held_[i++].size();
      in.swap(next);
    });
    out += in;
  }
}

void PathHidingStream::finish(const PathHiding& h, std::string& out) {
  append_rest(h, out);
  held_.clear();
  held_bytes_ = 0;
}

void PathHidingStream::append_rest(const PathHiding& h, std::string& out) const {
  if (!holds_back()) return;
  std::string text;
  size_t i = 0;
  for_each_hiding_step(h, [&](const HidingStep& s) {
    if (i < held_.size()) text.insert(0, held_[i]);
    ++i;
    replace_all(text, s.from, s.then, s.to);
  });
  out += text;
}

// Of a long text, only what is looked at is copied.
std::string hide_then_cut(const PathHiding& h, std::string_view whole, std::size_t limit, bool start) {
  const std::size_t looked_at = kHiddenBytesPerShownChar * (limit + 1);
  start = start || whole.size() > looked_at;
  std::string text(whole.substr(0, looked_at));
  if (start) {
    hide_paths_in_start(h, text);
  } else {
    text = redact_paths(h, std::move(text));
  }
  if (count_chars(text) > limit) return truncate_chars(text, limit);
  if (start) text += kCutTextMark;
  return text;
}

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
