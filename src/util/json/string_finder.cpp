#include "util/json/string_finder.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "util/json/event_handler.hpp"
#include "util/json/value.hpp"

namespace korvane {

namespace {

// The state of one path: still open, or settled with or without a string.
enum class Settled { No, Found, Absent };

// Boost.JSON's event parser drives this: it keeps the keys of the objects
// it is in, and the strings of the paths asked for.
class StringFinderEvents : public json_detail::EventHandlerBase {
 public:

  StringFinderEvents(std::vector<std::vector<std::string>> paths, std::size_t max_string)
      : paths_(std::move(paths)), max_string_(max_string), state_(paths_.size(), Settled::No), found_(paths_.size()) {}

  bool complete = false;  // every path settled: the parser was stopped
  bool not_object = false;
  const std::optional<std::string>& found(std::size_t i) const { return found_[i]; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // An object where a string is wanted settles that path without one.
    settle_value_absent();
    frames_.push_back({true, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    // Every path whose parent this object is, and not met in it, is absent.
    if (const auto own = object_path()) {
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        const auto& path = paths_[i];
        if (state_[i] == Settled::No && path.size() == own->size() + 1 &&
            std::equal(own->begin(), own->end(), path.begin()))
          state_[i] = Settled::Absent;
      }
    }
    frames_.pop_back();
    return check_complete();
  }
  bool on_array_begin(error_code&) {
    if (frames_.empty()) {
      not_object = true;
      return false;
    }
    settle_value_absent();
    frames_.push_back({false, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    append_bounded(key_, key_long_, part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    append_bounded(key_, key_long_, part);
    frames_.back().key = key_long_ ? std::string(1, '\0') : key_;  // a key too long is no key asked for
    key_.clear();
    key_long_ = false;
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (frames_.empty()) return scalar_document();
    append_bounded(string_, string_long_, part);
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    if (frames_.empty()) return scalar_document();
    append_bounded(string_, string_long_, part);
    if (const auto i = wanted_here(); i && state_[*i] == Settled::No) {
      state_[*i] = string_long_ ? Settled::Absent : Settled::Found;
      if (!string_long_) found_[*i] = string_;
    }
    string_.clear();
    string_long_ = false;
    return check_complete();
  }
  bool on_number_part(string_view, error_code&) { return frames_.empty() ? scalar_document() : true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(); }
  bool on_double(double, string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // An object or array the reader is in, and for an object the key of the
  // member being read.
  struct Frame {
    bool object;
    std::string key;
  };

  // A string is kept up to one byte past the bound, which marks it long.
  void append_bounded(std::string& into, bool& long_flag, string_view part) const {
    if (long_flag) return;
    if (into.size() + part.size() > max_string_) {
      long_flag = true;
      into.clear();
      return;
    }
    into.append(part.data(), part.size());
  }

  // The keys from the top-level object down to the innermost one, when
  // every frame on the way is an object.
  std::optional<std::vector<std::string>> object_path() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (!frames_[i].object) return std::nullopt;
      if (i > 0) path.push_back(frames_[i - 1].key);
    }
    return path;
  }

  // The path asked for that the value now read sits at.
  std::optional<std::size_t> wanted_here() const {
    if (frames_.empty() || !frames_.back().object) return std::nullopt;
    auto path = object_path();
    if (!path) return std::nullopt;
    path->push_back(frames_.back().key);
    for (std::size_t i = 0; i < paths_.size(); ++i)
      if (paths_[i] == *path) return i;
    return std::nullopt;
  }

  void settle_value_absent() {
    if (const auto i = wanted_here(); i && state_[*i] == Settled::No) state_[*i] = Settled::Absent;
  }
  bool scalar() {
    if (frames_.empty()) return scalar_document();
    settle_value_absent();
    return check_complete();
  }
  bool scalar_document() {
    not_object = true;
    return false;
  }
  // False stops the parser once there is nothing left to learn.
  bool check_complete() {
    for (Settled s : state_)
      if (s == Settled::No) return true;
    complete = true;
    return false;
  }

  std::vector<std::vector<std::string>> paths_;
  std::size_t max_string_;
  std::vector<Settled> state_;
  std::vector<std::optional<std::string>> found_;
  std::vector<Frame> frames_;
  std::string key_, string_;
  bool key_long_ = false, string_long_ = false;
};

boost::json::parse_options finder_options() {
  boost::json::parse_options options;
  options.max_depth = kJsonNestingLimit;
  return options;
}

}  // namespace

struct JsonStringFinder::Reader {
  Reader(std::vector<std::vector<std::string>> paths, std::size_t max_string)
      : parser(finder_options(), std::move(paths), max_string) {}
  boost::json::basic_parser<StringFinderEvents> parser;
  bool stopped = false;
  bool failed = false;
};

JsonStringFinder::JsonStringFinder(std::vector<std::vector<std::string>> paths, std::size_t max_string)
    : reader_(std::make_unique<Reader>(std::move(paths), max_string)) {}

JsonStringFinder::~JsonStringFinder() = default;

bool JsonStringFinder::take(std::string_view piece, bool last) {
  Reader& r = *reader_;
  if (r.stopped) return false;
  boost::json::error_code ec;
  const std::size_t used = r.parser.write_some(!last, piece.data(), piece.size(), ec);
  StringFinderEvents& events = r.parser.handler();
  if (events.complete) {
    r.stopped = true;
    return false;
  }
  if (ec || used != piece.size() || events.not_object) {
    // What was found before the fault stays found.
    r.stopped = true;
    r.failed = true;
    return false;
  }
  if (last || r.parser.done()) {
    r.stopped = true;
    return false;
  }
  return true;
}

const std::optional<std::string>& JsonStringFinder::found(std::size_t i) const {
  return reader_->parser.handler().found(i);
}

bool JsonStringFinder::failed() const { return reader_->failed; }

}  // namespace korvane
