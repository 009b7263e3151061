#include "util/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace korvane {

namespace {

// Builds nlohmann values straight from Boost.JSON's event parser, which reads
// several times faster than nlohmann's own. It never decides a doubtful case
// itself: returning false from any event sends the text to the thorough
// reader, so an accepted text always gets the value nlohmann would give it.
class QuickBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  Json take() { return std::move(root_); }
  // From the next text on, a top-level object is read member by member:
  // only the members named here are built, each into its place in `kept`.
  void keep_only(const std::vector<std::string_view>* names, std::vector<std::optional<Json>>* kept) {
    names_ = names;
    kept_ = kept;
  }
  bool read_object() const { return read_object_; }
  void clear() {
    root_ = Json();
    stack_.clear();
    text_.clear();
    key_.clear();
    skip_ = 0;
    read_object_ = false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(Json::array()); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(Json::object()); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    return put(Json(std::move(value)));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // nlohmann keeps every integer written without a sign as unsigned.
    const bool negative = text_.empty() ? (!s.empty() && s[0] == '-') : text_[0] == '-';
    text_.clear();
    if (negative) return put(Json(i));
    return put(Json(static_cast<std::uint64_t>(i)));
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    text_.clear();
    return put(Json(u));
  }
  bool on_double(double, string_view s, error_code&) {
    // Read the text again the way nlohmann does, so the value is the same
    // to the last bit; a number out of range is left to the thorough reader.
    text_.append(s.data(), s.size());
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text_.c_str(), &end);
    const bool whole = end == text_.c_str() + text_.size();
    text_.clear();
    if (!whole || !std::isfinite(d)) return false;
    return put(Json(d));
  }
  bool on_bool(bool b, error_code&) { return put(Json(b)); }
  bool on_null(error_code&) { return put(Json(nullptr)); }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // open object's member under the last key (a repeated key keeps the last
  // value, as nlohmann does); none for a value nobody asked for.
  Json* slot() {
    if (skip_) return nullptr;
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top == &members_) {
      Json* kept = nullptr;
      for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == key_) {
          (*kept_)[i].emplace();
          kept = &*(*kept_)[i];
        }
      }
      key_.clear();
      return kept;
    }
    if (top->is_array()) {
      auto& items = *top->get_ptr<Json::array_t*>();
      items.emplace_back();
      return &items.back();
    }
    auto& members = *top->get_ptr<Json::object_t*>();
    Json* member = &members[key_];
    key_.clear();
    return member;
  }
  bool put(Json value) {
    if (Json* at = slot()) *at = std::move(value);
    return true;
  }
  // A container's address stays put while it is open: its parent gets no
  // new item before it closes. A container nobody asked for is read without
  // being built.
  bool open(Json container) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (names_ && stack_.empty()) {
      if (!container.is_object()) {
        skip_ = 1;
        return true;
      }
      read_object_ = true;
      stack_.push_back(&members_);
      return true;
    }
    Json* at = slot();
    if (!at) {
      skip_ = 1;
      return true;
    }
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string text_;
  std::string key_;
  // Reading member by member: the names wanted, where they go, and the
  // stand-in for the top-level object on the stack.
  const std::vector<std::string_view>* names_ = nullptr;
  std::vector<std::optional<Json>>* kept_ = nullptr;
  Json members_;
  bool read_object_ = false;
  std::size_t skip_ = 0;  // depth inside a container nobody asked for
};

boost::json::parse_options quick_options() {
  boost::json::parse_options options;
  // One level short of the limit: the boundary itself is decided by the
  // thorough reader.
  options.max_depth = kJsonNestingLimit - 1;
  return options;
}

using QuickParser = boost::json::basic_parser<QuickBuilder>;

// One reader per thread, kept: its stacks and buffers are reused.
QuickParser& quick_parser() {
  thread_local QuickParser parser(quick_options());
  return parser;
}

bool quick_read(QuickParser& parser, std::string_view text) {
  parser.reset();
  parser.handler().clear();
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size() && parser.done();
}

Result<Json> parse_json_thorough(std::string_view text) {
  // The parser itself keeps its own stack and copes with any depth, but
  // copying, comparing and writing a value recurse once per level; refusing
  // deep text here bounds all of them.
  bool too_deep = false;
  auto depth_guard = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around the one that opens.
    if (opens && depth >= kJsonNestingLimit) too_deep = true;
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), depth_guard);
    if (too_deep) return Error("nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
    return value;
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

std::optional<Json> parse_json_quick(std::string_view text) {
  QuickParser& parser = quick_parser();
  parser.handler().keep_only(nullptr, nullptr);
  const bool read = quick_read(parser, text);
  Json value = read ? parser.handler().take() : Json();
  parser.handler().clear();
  if (!read) return std::nullopt;
  return value;
}

Result<JsonMembers> parse_json_members(std::string_view text, const std::vector<std::string_view>& names) {
  JsonMembers out;
  out.values.resize(names.size());
  QuickParser& parser = quick_parser();
  parser.handler().keep_only(&names, &out.values);
  const bool read = quick_read(parser, text);
  out.object = parser.handler().read_object();
  parser.handler().keep_only(nullptr, nullptr);
  parser.handler().clear();
  if (read) return out;

  KV_TRY(Json whole, parse_json_thorough(text));
  out = JsonMembers{whole.is_object(), std::vector<std::optional<Json>>(names.size())};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Json* member = json_get_mut(whole, names[i])) out.values[i] = std::move(*member);
  }
  return out;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  if (auto quick = parse_json_quick(text)) return std::move(*quick);
  return parse_json_thorough(text);
}

const Json* json_get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

Json* json_get_mut(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> json_int(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace korvane
