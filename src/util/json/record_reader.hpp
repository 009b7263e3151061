// The JSON reader behind the backend records. It keeps what a plain JSON
// value loses: the order of keys as written, repeated keys, and the position
// of every value, so that a failed read can say "duplicate field `id`" or
// "trailing characters at line 1 column 9". A record reads from a node tree
// made either from JSON text or from a JSON value already held; in the second
// case there are no positions and keys come in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

// 1-based line and column of a byte of the text; line 0 means "no position".
struct JsonPos {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct JsonNode {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int: negative whole numbers
  std::uint64_t uinteger = 0;  // UInt: non-negative whole numbers
  double floating = 0;
  std::string text;             // String
  std::vector<JsonNode> items;  // Array elements, or Object values
  std::vector<std::string> keys;    // Object keys, as written, repeats kept
  std::vector<JsonPos> key_ends;    // where each key's closing quote stands
  JsonPos start, end;           // first and last byte of the value
};

// Parses one JSON value from the start of `text` (leading white space
// allowed). Syntax errors, and nesting deeper than kJsonNestingLimit, fail
// with their position. What follows the value
// is not judged here: `rest` is set to where the first byte after the value
// and its trailing white space stands, or line 0 when nothing follows.
Result<JsonNode> parse_json_node(std::string_view text, JsonPos& rest);

// A node tree without positions, keys in the value's own (ascending) order.
JsonNode node_from_json(const Json& value);
// Back to a JSON value; of repeated keys the later one wins.
Json node_to_json(const JsonNode& node);

// JSON text to a JSON value: only white space may follow the value, at most
// kJsonNestingLimit levels of nesting, every error with its position.
Result<Json> parse_json_value(std::string_view text);
// The value itself, unchanged: the reader for plain JSON value targets.
Result<Json> json_value_from_value(const Json& value);

// How a failed read names what it found: "null", "boolean `true`",
// "integer `5`", "floating point `3600.0`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const JsonNode& node);
// A reader error, with " at line {} column {}" when `pos` has a line.
Error json_error(std::string message, JsonPos pos);
// "invalid type: {found}, expected {what}" at the node's end.
Error json_invalid_type(const JsonNode& node, std::string_view expected);

// A text in double quotes with escapes, as debug forms print texts.
std::string debug_quoted(std::string_view text);
// Shortest round-trip form of a double, always with a decimal point or an
// exponent ("3600.0", "1.5", "1e300").
std::string float_text(double value);

}  // namespace korvane
