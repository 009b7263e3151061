#include "util/json/quick_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "util/json/event_handler.hpp"
#include "util/json/lookup.hpp"
#include "util/json/thorough_reader.hpp"

namespace korvane::json_detail {

namespace {

// Builds nlohmann values straight from Boost.JSON's event parser, which reads
// several times faster than nlohmann's own. It never decides a doubtful case
// itself: returning false from any event sends the text to the thorough
// reader, so an accepted text always gets the value nlohmann would give it.
class QuickBuilder : public EventHandlerBase {
  // Texts past this size are grown and kept with care.
  static constexpr std::size_t kLongText = std::size_t{1} << 20;

 public:
  Json take() { return std::move(root_); }
  // From the next text on, a top-level object is read member by member:
  // only the members named here are built, each into its place in `kept`.
  void keep_only(const std::vector<std::string_view>* names, std::optional<Json>* kept,
                 const std::vector<std::string_view>* strings_path = nullptr,
                 const std::vector<std::string_view>* strings_keys = nullptr) {
    names_ = names;
    kept_ = kept;
    path_ = strings_path && !strings_path->empty() ? strings_path : nullptr;
    keys_ = strings_keys && !strings_keys->empty() ? strings_keys : nullptr;
  }
  bool read_object() const { return read_object_; }
  // From the next text on, refuses it once its values cost more than this.
  void limit_cost(std::size_t max_cost) { max_cost_ = max_cost; }
  std::size_t cost() const { return cost_; }
  bool too_costly() const { return cost_ > max_cost_; }
  bool inexact_whole_number() const { return inexact_whole_; }
  // The member at the strings path, when it was kept as strings.
  void take_strings(std::optional<JsonStrings>& out) {
    if (!have_strings_) return;
    have_strings_ = false;
    out = std::move(strings_);
  }
  void start(std::size_t text_size) {
    clear();
    text_size_ = text_size;
  }
  void clear() {
    root_ = Json();
    stack_.clear();
    text_.clear();
    key_.clear();
    // Storage that a long text grew is not kept for the next.
    if (text_.capacity() > kLongText) std::string().swap(text_);
    if (key_.capacity() > kLongText) std::string().swap(key_);
    if (strings_.text.capacity() > kLongText) std::string().swap(strings_.text);
    skip_ = 0;
    read_object_ = false;
    path_depth_ = 0;
    depth_ = 0;
    capture_slot_ = nullptr;
    have_strings_ = false;
    cost_ = 0;
    inexact_whole_ = false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    append_text(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (depth_) return strings_value(s);
    append_text(s);
    const bool kept = put([&] { return Json(std::move(text_)); }, text_.size());
    text_.clear();
    return kept;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (skip_) return true;
    key_.append(s.data(), s.size());
    if (!spend(key_.size())) return false;
    if (depth_ && !strings_take_key()) build_strings();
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
    const bool integral = written_whole(text_);
    text_.clear();
    if (!whole || !std::isfinite(d)) return false;
    return put([&] {
      inexact_whole_ = inexact_whole_ || integral;
      return Json(d);
    });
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
    if (path_ && on_strings_path(key_)) have_strings_ = false;  // replaced, as a repeated key is
    if (top == &members_) {
      Json* kept = nullptr;
      for (std::size_t i = 0; i < names_->size(); ++i) {
        if (same_key((*names_)[i], key_)) {
          kept_[i].emplace();
          kept = &*kept_[i];
          break;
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
    return put([&] { return std::move(value); });
  }
  // The value is made only when it has a place, and counted with the bytes
  // of its text beyond it.
  template <class Make>
  bool put(Make make, std::size_t text_bytes = 0) {
    if (depth_) build_strings();
    if (Json* at = slot()) {
      if (!spend(kJsonValueCost + text_bytes)) return false;
      *at = make();
    }
    return true;
  }
  // Room for a long string is made at once, for the most it may take: no
  // string is longer than the text, and doubling would hold one and a half
  // times the string while it moves.
  void append_text(string_view s) {
    const std::size_t size = text_.size() + s.size();
    if (size > text_.capacity() && size > kLongText) text_.reserve(std::max(size, text_size_));
    text_.append(s.data(), s.size());
  }
  bool spend(std::size_t bytes) {
    cost_ += bytes;
    return cost_ <= max_cost_;
  }
  // A container's address stays put while it is open: its parent gets no
  // new item before it closes. A container nobody asked for is read without
  // being built, and made only where it is built.
  bool open(bool object) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (names_ && stack_.empty()) {
      if (!object) {
        skip_ = 1;
        return true;
      }
      read_object_ = true;
      stack_.push_back(&members_);
      return true;
    }
    if (depth_ && object) {
      if (!spend(kJsonValueCost)) return false;
      strings_entry().object = true;
      open_[depth_++] = strings_.count;
      return true;
    }
    if (depth_) build_strings();
    const bool on_path = path_ && on_strings_path(key_);
    Json* at = slot();
    if (!at) {
      skip_ = 1;
      return true;
    }
    if (!spend(kJsonValueCost)) return false;
    if (on_path && stack_.size() == path_->size() && object && text_size_ < JsonStrings::kMaxText) {
      capture_slot_ = at;
      depth_ = 1;
      strings_.text.clear();
      strings_.text.reserve(std::min<std::size_t>(text_size_, 1 << 16));
      strings_.count = 0;
      return true;
    }
    *at = object ? Json::object() : Json::array();
    stack_.push_back(at);
    if (on_path) path_depth_ = stack_.size() - 1;
    return true;
  }
  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    if (depth_ > 1) {
      --depth_;
      return true;
    }
    if (depth_ == 1) {
      // The strings stand for the member, which its parent leaves out.
      if (stack_.back() == &members_) {
        for (std::size_t i = 0; i < names_->size(); ++i)
          if (same_key((*names_)[i], path_->back())) kept_[i].reset();
      } else {
        auto& members = *stack_.back()->get_ptr<Json::object_t*>();
        members.erase(members.find(path_->back()));
      }
      depth_ = 0;
      capture_slot_ = nullptr;
      have_strings_ = true;
      return true;
    }
    stack_.pop_back();
    const std::size_t level = stack_.empty() ? 0 : stack_.size() - 1;
    if (path_depth_ > level) path_depth_ = level;
    return true;
  }

  // Whether a member under `key` of the open object lies on the strings path:
  // its parents are the path's first names, and it is the next one.
  bool on_strings_path(std::string_view key) const {
    const std::size_t level = stack_.size() - 1;
    if (path_depth_ != level || level >= path_->size() || !same_key(key, (*path_)[level])) return false;
    return stack_.back() == &members_ || stack_.back()->is_object();
  }
  bool is_strings_key(std::string_view key) const {
    for (std::string_view k : *keys_)
      if (same_key(k, key)) return true;
    return false;
  }
  // Whether the strings have room for an entry under key_, a key the open
  // object does not hold yet.
  bool strings_take_key() const {
    if (strings_.count == JsonStrings::kMaxEntries) return false;
    if (keys_ && !is_strings_key(key_)) return false;
    return strings_.find(open_[depth_ - 1], key_) == 0;
  }
  // A new entry under key_ in the open object.
  JsonStrings::Entry& strings_entry() {
    JsonStrings::Entry& e = strings_.entries[strings_.count++];
    e = JsonStrings::Entry();
    e.parent = static_cast<std::uint8_t>(open_[depth_ - 1]);
    e.key_at = static_cast<std::uint32_t>(strings_.text.size());
    e.key_size = static_cast<std::uint32_t>(key_.size());
    strings_.text += key_;
    key_.clear();
    return e;
  }
  bool strings_value(string_view last_part) {
    JsonStrings::Entry& e = strings_entry();
    e.value_at = static_cast<std::uint32_t>(strings_.text.size());
    if (text_.size() + last_part.size() > kLongText) {
      // A long value stays where it was read, and the text before it moves
      // in front of it: it is not copied.
      append_text(last_part);
      text_.insert(0, strings_.text);
      strings_.text.swap(text_);
    } else {
      strings_.text += text_;
      strings_.text.append(last_part.data(), last_part.size());
    }
    e.value_size = static_cast<std::uint32_t>(strings_.text.size() - e.value_at);
    text_.clear();
    return spend(kJsonValueCost + e.value_size);
  }
  // Something that does not fit JsonStrings: the member is built as a tree
  // from what was read of it, and the reading goes on from there.
  void build_strings() {
    *capture_slot_ = strings_.to_json();
    Json* open = capture_slot_;
    stack_.push_back(open);
    for (std::size_t d = 1; d < depth_; ++d) {
      open = json_get_mut(*open, strings_.key(strings_.entries[open_[d] - 1]));
      stack_.push_back(open);
    }
    depth_ = 0;
    capture_slot_ = nullptr;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string text_;
  std::string key_;
  // Reading member by member: the names wanted, where they go, and the
  // stand-in for the top-level object on the stack.
  const std::vector<std::string_view>* names_ = nullptr;
  std::optional<Json>* kept_ = nullptr;
  Json members_;
  bool read_object_ = false;
  std::size_t skip_ = 0;  // depth inside a container nobody asked for
  // The strings path, and how many of its names the open containers below
  // the top-level object follow.
  const std::vector<std::string_view>* path_ = nullptr;
  const std::vector<std::string_view>* keys_ = nullptr;  // the keys it may hold, when limited
  std::size_t path_depth_ = 0;
  // While the member at the path is read as strings: the depth of objects
  // open in it, and for each depth the open object (see JsonStrings).
  std::size_t depth_ = 0;
  std::array<std::size_t, JsonStrings::kMaxEntries + 1> open_{};
  Json* capture_slot_ = nullptr;
  JsonStrings strings_;
  bool have_strings_ = false;
  std::size_t text_size_ = 0;  // of the text being read
  std::size_t cost_ = 0;      // of the values built so far
  std::size_t max_cost_ = SIZE_MAX;
  bool inexact_whole_ = false;  // of the values built so far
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
  parser.handler().start(text.size());
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size() && parser.done();
}

// Pieces small next to a long text, and large enough that their count costs
// nothing.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// quick_read in pieces, telling `passed` after each.
bool quick_read_in_pieces(QuickParser& parser, std::string_view text, const std::function<void(std::size_t)>& passed) {
  parser.reset();
  parser.handler().start(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(kReadPiece, text.size() - at);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(at + n < text.size(), text.data() + at, n, ec);
    if (ec || used != n) return false;
    at += n;
    passed(at);
  }
  return parser.done();
}

// The quick reader's events, building nothing, with strings taken whatever
// bytes they hold: it doubts what the quick reader doubts.
class QuickChecker : public EventHandlerBase {
 public:

  bool doubt = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view, error_code&) { return whole_number(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return whole_number(); }
  bool on_double(double, string_view s, error_code&) {
    // As QuickBuilder::on_double decides.
    number_.append(s.data(), s.size());
    char* end = nullptr;
    const double d = std::strtod(number_.c_str(), &end);
    const bool whole = end == number_.c_str() + number_.size();
    number_.clear();
    if (whole && std::isfinite(d)) return true;
    doubt = true;
    return false;
  }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return doubted(); }
  bool on_comment(string_view, error_code&) { return doubted(); }

 private:
  bool whole_number() {
    number_.clear();
    return true;
  }
  bool doubted() {
    doubt = true;
    return false;
  }
  std::string number_;
};

boost::json::parse_options checker_options(bool any_bytes) {
  boost::json::parse_options options = quick_options();
  options.allow_invalid_utf8 = any_bytes;
  return options;
}

}  // namespace

CheckRead quick_check(std::string_view text, bool any_bytes) {
  thread_local boost::json::basic_parser<QuickChecker> strict(checker_options(false));
  thread_local boost::json::basic_parser<QuickChecker> lenient(checker_options(true));
  boost::json::basic_parser<QuickChecker>& checker = any_bytes ? lenient : strict;
  checker.reset();
  checker.handler().doubt = false;
  boost::json::error_code ec;
  const std::size_t used = checker.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size() && checker.done()) return CheckRead::Whole;
  if (checker.handler().doubt || ec == boost::json::error::too_deep || ec == boost::json::error::exponent_overflow)
    return CheckRead::Doubt;
  return CheckRead::Error;
}

std::optional<Json> quick_value(std::string_view text) {
  QuickParser& parser = quick_parser();
  parser.handler().keep_only(nullptr, nullptr);
  const bool read = quick_read(parser, text);
  Json value = read ? parser.handler().take() : Json();
  parser.handler().clear();
  if (!read) return std::nullopt;
  return value;
}

QuickMembers quick_members(std::string_view text, const std::vector<std::string_view>& names,
                           const std::vector<std::string_view>& strings_path,
                           const std::vector<std::string_view>& strings_keys, std::size_t max_cost,
                           const std::function<void(std::size_t)>& passed, JsonMembers& out) {
  QuickParser& parser = quick_parser();
  parser.handler().keep_only(&names, out.values.data(), &strings_path, &strings_keys);
  parser.handler().limit_cost(max_cost);
  QuickMembers got;
  got.read = passed ? quick_read_in_pieces(parser, text, passed) : quick_read(parser, text);
  got.too_costly = parser.handler().too_costly();
  out.object = parser.handler().read_object();
  out.cost = parser.handler().cost();
  out.inexact_whole_number = parser.handler().inexact_whole_number();
  if (got.read) parser.handler().take_strings(out.strings);
  parser.handler().keep_only(nullptr, nullptr);
  parser.handler().limit_cost(SIZE_MAX);
  parser.handler().clear();
  return got;
}

}  // namespace korvane::json_detail
