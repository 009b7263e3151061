#include "util/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "util/text.hpp"

namespace korvane {

namespace {

// Whether a number's text, which the reader took for a float, is written
// as a whole number (one past the 64-bit range).
bool written_whole(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

// Key comparison for the reader's hot paths: most keys compared differ in
// size or in their first byte, which is decided without a call.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// What Boost.JSON's parser asks of a handler beside its events: no size
// limits of its own (the readers bound what they hold themselves).
struct QuickHandlerBase {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
};

// Builds nlohmann values straight from Boost.JSON's event parser, which reads
// several times faster than nlohmann's own. It never decides a doubtful case
// itself: returning false from any event sends the text to the thorough
// reader, so an accepted text always gets the value nlohmann would give it.
class QuickBuilder : public QuickHandlerBase {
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

Error too_costly_error(std::size_t max_cost) {
  return Error::typed("its values cost more than " + std::to_string(max_cost) + " bytes to hold",
                      JsonTooCostly{max_cost});
}

// The quick reader's events, building nothing, with strings taken whatever
// bytes they hold: it doubts what the quick reader doubts.
class QuickChecker : public QuickHandlerBase {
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

enum class CheckRead { Whole, Doubt, Error };

// One reading of the checker: strict about UTF-8 as the quick reader is,
// or taking strings whatever bytes they hold.
CheckRead check_read(std::string_view text, bool any_bytes) {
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

// Builds a value from nlohmann's own reader, which decides every number and
// string the way nlohmann does, under two bounds: the nesting limit, and the
// count of parse_json_members over every value (this reader builds them
// all). Past either nothing more is built, but the text is still read to its
// end, so that a syntax error anywhere is the error reported. Its own
// builder, not nlohmann's reader with a callback: that one looks through the
// whole parent of every object it closes, which takes time that grows with
// the square of the objects of an array.
class ThoroughBuilder {
 public:
  ThoroughBuilder(Json& root, std::size_t max_cost) : root_(root), max_cost_(max_cost) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t i) { return put(Json(i)); }
  bool number_unsigned(Json::number_unsigned_t u) { return put(Json(u)); }
  bool number_float(Json::number_float_t d, const std::string& text) {
    inexact_whole_ = inexact_whole_ || written_whole(text);
    return put(Json(d));
  }
  bool string(std::string& text) {
    const std::size_t size = text.size();
    return put(Json(std::move(text)), size);
  }
  bool binary(Json::binary_t&) { return put(Json()); }  // JSON text holds none
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(std::string& key) {
    if (stopped()) return true;
    if (!spend(key.size())) return true;
    key_ = &(*stack_.back())[std::move(key)];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  // The outcome once the text is read: the first of a syntax error, too deep
  // a nesting and too high a cost.
  std::optional<Error> error() const {
    if (error_) return Error(*error_);
    if (too_deep_) return Error("nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
    if (cost_ > max_cost_) return too_costly_error(max_cost_);
    return std::nullopt;
  }
  std::size_t cost() const { return cost_; }
  bool inexact_whole_number() const { return inexact_whole_; }

 private:
  bool stopped() const { return too_deep_ || cost_ > max_cost_; }
  bool spend(std::size_t bytes) {
    cost_ += bytes;
    return cost_ <= max_cost_;
  }
  // Where the next value goes: the root, the end of the open array, or the
  // open object's member under the last key (a repeated key keeps the last
  // value, as nlohmann does).
  Json* slot() {
    if (stack_.empty()) return &root_;
    if (stack_.back()->is_array()) {
      auto& items = *stack_.back()->get_ptr<Json::array_t*>();
      items.emplace_back();
      return &items.back();
    }
    return key_;
  }
  bool put(Json value, std::size_t text_bytes = 0) {
    if (stopped() || !spend(kJsonValueCost + text_bytes)) return true;
    *slot() = std::move(value);
    return true;
  }
  // `depth` counts the containers around the one that opens; a container's
  // address stays put while it is open.
  bool open(Json container) {
    if (stopped()) {
      ++skipped_;
      return true;
    }
    if (stack_.size() >= kJsonNestingLimit) {
      too_deep_ = true;
      ++skipped_;
      return true;
    }
    if (!spend(kJsonValueCost)) {
      ++skipped_;
      return true;
    }
    Json* at = slot();
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    if (skipped_) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* key_ = nullptr;
  std::size_t skipped_ = 0;  // containers open since the building stopped
  bool too_deep_ = false;
  std::size_t cost_ = 0;
  std::size_t max_cost_;
  bool inexact_whole_ = false;
  std::optional<std::string> error_;
};

Result<Json> parse_json_thorough(std::string_view text, std::size_t max_cost = SIZE_MAX,
                                 std::size_t* cost_out = nullptr, bool* inexact_whole_out = nullptr) {
  // The reader keeps its own stack and copes with any depth, but copying,
  // comparing and writing a value recurse once per level; refusing deep text
  // here bounds all of them.
  Json value;
  ThoroughBuilder builder(value, max_cost);
  Json::sax_parse(text.begin(), text.end(), &builder);
  if (auto error = builder.error()) return std::move(*error);
  if (cost_out) *cost_out = builder.cost();
  if (inexact_whole_out) *inexact_whole_out = builder.inexact_whole_number();
  return value;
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

JsonCheck check_json_quick(std::string_view text) {
  // The thorough reader skips a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return JsonCheck::Doubtful;
  switch (check_read(text, false)) {
    case CheckRead::Whole: return JsonCheck::Quick;
    case CheckRead::Doubt: return JsonCheck::Doubtful;
    case CheckRead::Error: break;
  }
  // A bad byte in a string is repaired before the readers decide; outside a
  // string it is refused, repaired or not.
  return check_read(text, true) == CheckRead::Error ? JsonCheck::Refused : JsonCheck::Doubtful;
}

Result<JsonMembers> parse_json_members(std::string_view text, const std::vector<std::string_view>& names,
                                       const std::vector<std::string_view>& strings_path,
                                       const std::vector<std::string_view>& strings_keys, std::size_t max_cost,
                                       const std::function<void(std::size_t)>& passed) {
  // Filled in place and returned as it is (every return names it): the
  // members are not moved again.
  Result<JsonMembers> result = JsonMembers{};
  if (names.size() > kMaxJsonMembers) {
    result = Error("too many members asked for");
    return result;
  }
  JsonMembers& out = *result;
  QuickParser& parser = quick_parser();
  parser.handler().keep_only(&names, out.values.data(), &strings_path, &strings_keys);
  parser.handler().limit_cost(max_cost);
  const bool read = passed ? quick_read_in_pieces(parser, text, passed) : quick_read(parser, text);
  // The thorough reader builds every value the quick one built and more.
  const bool too_costly = parser.handler().too_costly();
  out.object = parser.handler().read_object();
  out.cost = parser.handler().cost();
  out.inexact_whole_number = parser.handler().inexact_whole_number();
  if (read) parser.handler().take_strings(out.strings);
  parser.handler().keep_only(nullptr, nullptr);
  parser.handler().limit_cost(SIZE_MAX);
  parser.handler().clear();
  if (read) return result;
  if (too_costly) {
    result = too_costly_error(max_cost);
    return result;
  }
  if (passed) {
    // What was read is gone; a text found Quick does not get here.
    out = JsonMembers{};
    result = Error("not read by the quick reader");
    return result;
  }

  // What the quick reader built goes before the thorough one builds again.
  out = JsonMembers{};
  std::size_t cost = 0;
  bool inexact_whole = false;
  Result<Json> whole = parse_json_thorough(text, max_cost, &cost, &inexact_whole);
  if (!whole.ok()) {
    result = std::move(whole).error();
    return result;
  }
  out = JsonMembers{whole->is_object(), {}, std::nullopt, cost, inexact_whole};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Json* member = json_get_mut(*whole, names[i])) out.values[i] = std::move(*member);
  }
  return result;
}

Json JsonStrings::to_json(std::size_t object) const {
  Json out = Json::object();
  // Entries come in the order of the text, each object's inside it.
  std::array<Json*, kMaxEntries + 1> at{};
  at[object] = &out;
  for (std::size_t i = object; i < count && entries[i].parent >= object; ++i) {
    const Entry& e = entries[i];
    Json& member = (*at[e.parent])[std::string(key(e))];
    if (e.object) {
      member = Json::object();
      at[i + 1] = &member;
    } else {
      member = value(e);
    }
  }
  return out;
}

std::size_t JsonStrings::find(std::size_t object, std::string_view name) const {
  for (std::size_t i = object; i < count && entries[i].parent >= object; ++i) {
    const Entry& e = entries[i];
    if (e.parent == object && same_key(key(e), name)) return i + 1;
  }
  return 0;
}

namespace {

// Empties a container leaves first; what is left of each child is a scalar
// or an empty container, which its destructor frees without a stack.
void release_children(Json& value) {
  if (value.is_object()) {
    auto& members = *value.get_ptr<Json::object_t*>();
    for (auto& member : members)
      if (member.second.is_structured()) release_children(member.second);
    members.clear();
  } else if (value.is_array()) {
    auto& items = *value.get_ptr<Json::array_t*>();
    for (auto& item : items)
      if (item.is_structured()) release_children(item);
    items.clear();
  }
}

// What json_text_chars_at_most bounds, taken from `budget`; false once it is
// spent. Recurses once per level, as writing the text does.
bool spend_text_budget(const Json& value, std::size_t& budget) {
  const auto spend = [&](std::size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  const auto spend_string = [&](const std::string& text) {
    return text.size() <= budget / 6 && spend(6 * text.size() + 2);
  };
  switch (value.type()) {
    case Json::value_t::null:
      return spend(4);
    case Json::value_t::boolean:
      return spend(5);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return spend(32);
    case Json::value_t::string:
      return spend_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      if (!spend(2 + value.size())) return false;
      for (const auto& item : value)
        if (!spend_text_budget(item, budget)) return false;
      return true;
    case Json::value_t::object:
      if (!spend(2 + 2 * value.size())) return false;
      for (const auto& [key, item] : value.items())
        if (!spend_string(key) || !spend_text_budget(item, budget)) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool json_text_chars_at_most(const Json& value, std::size_t limit) {
  std::size_t budget = limit;
  return spend_text_budget(value, budget);
}

void release_json(Json& value) {
  release_children(value);
  value = nullptr;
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

void append_json_string(std::string& out, std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Whether any byte of w is below n (n <= 0x80).
  const auto has_below = [](std::uint64_t w, std::uint64_t n) { return ((w - kOnes * n) & ~w & kHigh) != 0; };
  const auto has_byte = [&](std::uint64_t w, unsigned char c) { return has_below(w ^ (kOnes * c), 1); };
  const std::size_t start = out.size();
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & kHigh) == 0 && !has_below(w, 0x20) && !has_byte(w, '"') && !has_byte(w, '\\')) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const Utf8Unit unit = decode_utf8_front(s.substr(i));
      if (!unit.valid) {
        out.resize(start);
        out += to_json_text(Json(std::string(s)));
        return;
      }
      i += unit.size;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}


}  // namespace korvane
