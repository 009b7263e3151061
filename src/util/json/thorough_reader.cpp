#include "util/json/thorough_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/json/members.hpp"

namespace korvane::json_detail {

namespace {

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
}  // namespace

Error too_costly_error(std::size_t max_cost) {
  return Error::typed("its values cost more than " + std::to_string(max_cost) + " bytes to hold",
                      JsonTooCostly{max_cost});
}

Result<Json> parse_json_thorough(std::string_view text, std::size_t max_cost, std::size_t* cost_out,
                                 bool* inexact_whole_out) {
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

}  // namespace korvane::json_detail
