/*
 * Turns JSON text into a tree of nodes with positions, converts between such trees and JSON
 * values, and words the errors of failed reads. Parser is a recursive descent reader: value()
 * looks at one byte and hands over to the method for that kind, and array() and object() call
 * value() again for what they hold. All of them share one cursor that moves through bump(), which
 * keeps line and column in step with the index. parse_json_value chains the steps: parse, refuse
 * anything left over, convert. The text helpers at the end render found values for the messages.
 */
#include "util/json/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/text.hpp"

namespace korvane {

namespace {

// A cursor for one run over one text. It holds a view, so the text must outlive it, while the
// nodes it fills own their strings. After an error the cursor and depth stay where they were, so a
// parser is not to be used again.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonNode> run(JsonPos& rest) {
    skip_ws();
    JsonNode node;
    KV_CHECK(value(node));
    skip_ws();
    rest = at_end() ? JsonPos{} : next_pos();
    return node;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;  // column of the last byte consumed
  int depth_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  JsonPos here() const { return {line_, col_}; }
  // The place of the byte about to be read, used when that byte is the fault.
  JsonPos next_pos() const { return {line_, col_ + 1}; }
  // Must not be called at the end of the text. Columns count bytes, so a two-byte UTF-8 character
  // advances the column by two.
  void bump() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }
  Error err_here(const char* m) const { return json_error(m, here()); }
  Error err_next(const char* m) const { return json_error(m, next_pos()); }

  // Expects white space to be skipped already, and a fresh `out`: string() appends to its text,
  // and the `false` case relies on `boolean` still being false.
  Status value(JsonNode& out) {
    if (at_end()) return err_here("EOF while parsing a value");
    out.start = next_pos();
    unsigned char c = peek();
    Status st;
    switch (c) {
      case 'n': st = literal("null"); out.kind = JsonNode::Kind::Null; break;
      case 't': st = literal("true"); out.kind = JsonNode::Kind::Bool; out.boolean = true; break;
      case 'f': st = literal("false"); out.kind = JsonNode::Kind::Bool; break;
      case '"':
        out.kind = JsonNode::Kind::String;
        st = string(out.text);
        break;
      case '[': st = array(out); break;
      case '{': st = object(out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          st = number(out);
        } else {
          return err_next("expected value");
        }
    }
    if (!st.ok()) return st;
    // The value's last byte has just been consumed, so here() is its closing quote, bracket or
    // final digit.
    out.end = here();
    return {};
  }

  // Compares byte by byte so that the error names the first wrong one: "nul" ends too early,
  // "nulx" fails at the x. In "nullx" the literal succeeds and the x is left for the caller to
  // refuse.
  Status literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) return err_here("EOF while parsing a value");
      if (peek() != static_cast<unsigned char>(w)) return err_next("expected ident");
      bump();
    }
    return {};
  }

  // First walks the number by JSON's grammar, noting whether a fraction or exponent occurs, then
  // converts the bytes walked over. The conversion can therefore assume well-formed digits.
  Status number(JsonNode& out) {
    std::size_t from = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (at_end()) return err_here("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      // A leading zero must stand alone before any fraction or exponent: "01" fails at the 1,
      // "0.1" goes on.
      if (!at_end() && peek() >= '0' && peek() <= '9') return err_next("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    } else {
      return err_next("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (at_end()) return err_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end()) return err_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    std::string_view digits = s_.substr(from, i_ - from);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
          // "-0" becomes UInt 0, which keeps Int strictly negative; u64_into relies on that split
          // when it refuses every Int.
          if (v == 0) {
            out.kind = JsonNode::Kind::UInt;
            out.uinteger = 0;
          } else {
            out.kind = JsonNode::Kind::Int;
            out.integer = v;
          }
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // An overflow such as 18446744073709551616 is no error here: it fails this test and falls
        // through to the double conversion below, as a negative number below the signed range
        // does.
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
          out.kind = JsonNode::Kind::UInt;
          out.uinteger = v;
          return {};
        }
      }
    }
    // Fractions, exponents and whole numbers beyond 64 bits read as doubles.
    std::string copy(digits);
    // strtod needs a terminated string, hence the copy of the view. 1e400 comes back infinite and
    // is refused, while 1e-400 underflows to zero and is accepted.
    double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) return err_here("number out of range");
    out.kind = JsonNode::Kind::Float;
    out.floating = d;
    return {};
  }

  // Appends one code point as one to four bytes; U+20AC becomes E2 82 AC. It does not check for
  // surrogates, which string() has refused or combined before calling.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits, either case, after the `u` has been consumed. A bad digit is
  // left unread so that the error points at it.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return err_here("EOF while parsing a string");
      unsigned char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return err_next("invalid escape");
      bump();
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Reads a value's text or an object key, with the cursor on the opening quote. Plain bytes are
  // not copied one at a time: `run` marks the first byte not yet copied, and the stretch is
  // appended when an escape or the closing quote ends it.
  Status string(std::string& out) {
    bump();  // the opening quote
    std::size_t run = i_;
    for (;;) {
      if (at_end()) return err_here("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        bump();
        break;
      }
      // Raw newlines are refused here too, so a string never spans lines.
      if (c < 0x20) return err_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        bump();
        continue;
      }
      out.append(s_.substr(run, i_ - run));
      bump();
      if (at_end()) return err_here("EOF while parsing a string");
      unsigned char e = peek();
      bump();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          KV_TRY(std::uint32_t cp, hex4());
          // A low surrogate cannot come first; it is valid only as the second half read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return err_here("EOF while parsing a string");
            if (peek() != '\\') return err_next("unexpected end of hex escape");
            bump();
            if (at_end()) return err_here("EOF while parsing a string");
            if (peek() != 'u') return err_next("unexpected end of hex escape");
            bump();
            KV_TRY(std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return err_here("lone leading surrogate in hex escape");
            // Joins the two halves, ten bits from each: D83D and DE00 give 10000 + F400 + 200 =
            // 1F600 in hex.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return err_here("invalid escape");
      }
      // The next stretch starts after the escape; otherwise its raw bytes would be copied along
      // with the decoded character.
      run = i_;
    }
    // Checked once over the whole decoded string, so the error stands at the closing quote and not
    // at the bad byte.
    if (!is_valid_utf8(out)) return err_here("invalid unicode code point");
    return {};
  }

  // Bounds the recursion through value(), and with it the depth of the tree that node_to_json
  // later walks. The bracket is consumed after the check, so the error points at the one that went
  // too deep. A successful close lowers the count again.
  Status enter() {
    if (++depth_ > kJsonNestingLimit) return err_next("recursion limit exceeded");
    bump();
    return {};
  }

  Status array(JsonNode& out) {
    out.kind = JsonNode::Kind::Array;
    KV_CHECK(enter());
    skip_ws();
    if (!at_end() && peek() == ']') {
      bump();
      --depth_;
      return {};
    }
    // A pass starts with white space skipped, either above or after the comma, because value()
    // does not skip it.
    for (;;) {
      if (at_end()) return err_here("EOF while parsing a list");
      JsonNode item;
      KV_CHECK(value(item));
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return err_here("EOF while parsing a list");
      if (peek() == ',') {
        bump();
        skip_ws();
        // Without this check "[1,]" would still fail at column 4, but as "expected value" from
        // value().
        if (!at_end() && peek() == ']') return err_next("trailing comma");
        continue;
      }
      if (peek() == ']') {
        bump();
        --depth_;
        return {};
      }
      return err_next("expected `,` or `]`");
    }
  }

  // `keys`, `key_ends` and `items` grow together, one entry for each member, and readers index all
  // three with the same number. Repeated keys are kept for the caller to judge.
  Status object(JsonNode& out) {
    out.kind = JsonNode::Kind::Object;
    KV_CHECK(enter());
    skip_ws();
    if (!at_end() && peek() == '}') {
      bump();
      --depth_;
      return {};
    }
    for (;;) {
      if (at_end()) return err_here("EOF while parsing a value");
      if (peek() != '"') return err_next("key must be a string");
      std::string key;
      KV_CHECK(string(key));
      out.keys.push_back(std::move(key));
      // Taken before anything else is consumed: in {"id":1} this is column 5, the closing quote.
      out.key_ends.push_back(here());
      skip_ws();
      if (at_end()) return err_here("EOF while parsing an object");
      if (peek() != ':') return err_next("expected `:`");
      bump();
      skip_ws();
      JsonNode item;
      KV_CHECK(value(item));
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return err_here("EOF while parsing an object");
      if (peek() == ',') {
        bump();
        skip_ws();
        if (!at_end() && peek() == '}') return err_next("trailing comma");
        continue;
      }
      if (peek() == '}') {
        bump();
        --depth_;
        return {};
      }
      return err_next("expected `,` or `}`");
    }
  }
};

void append_hex(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text, JsonPos& rest) { return Parser(text).run(rest); }

JsonNode node_from_json(const Json& value) {
  JsonNode n;
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value has no node kind of its own and reads as null.
    case Json::value_t::discarded:
      n.kind = JsonNode::Kind::Null;
      break;
    case Json::value_t::boolean:
      n.kind = JsonNode::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = JsonNode::Kind::UInt;
      n.uinteger = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      // A signed number that is not negative is stored as UInt, so 5 gives the same node whether
      // it came from text or from a value.
      if (v >= 0) {
        n.kind = JsonNode::Kind::UInt;
        n.uinteger = static_cast<std::uint64_t>(v);
      } else {
        n.kind = JsonNode::Kind::Int;
        n.integer = v;
      }
      break;
    }
    case Json::value_t::number_float:
      n.kind = JsonNode::Kind::Float;
      n.floating = value.get<double>();
      break;
    case Json::value_t::string:
      n.kind = JsonNode::Kind::String;
      n.text = value.get<std::string>();
      break;
    case Json::value_t::array:
    case Json::value_t::binary:
      n.kind = JsonNode::Kind::Array;
      // Binary data is not expanded: it becomes an empty array.
      if (value.is_array())
        for (const auto& item : value) n.items.push_back(node_from_json(item));
      break;
    case Json::value_t::object:
      n.kind = JsonNode::Kind::Object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        n.keys.push_back(it.key());
        n.key_ends.emplace_back();
        n.items.push_back(node_from_json(it.value()));
      }
      break;
  }
  return n;
}

Json node_to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return Json(nullptr);
    case JsonNode::Kind::Bool: return Json(node.boolean);
    case JsonNode::Kind::Int: return Json(node.integer);
    case JsonNode::Kind::UInt: return Json(node.uinteger);
    case JsonNode::Kind::Float: return Json(node.floating);
    case JsonNode::Kind::String: return Json(node.text);
    case JsonNode::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(node_to_json(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      Json out = Json::object();
      // Storing by key loses repeats and the written order, so checks for duplicate fields have to
      // run on the node tree, before this conversion.
      for (std::size_t k = 0; k < node.items.size(); ++k) out[node.keys[k]] = node_to_json(node.items[k]);
      return out;
    }
  }
  return Json(nullptr);
}

Result<Json> parse_json_value(std::string_view text) {
  JsonPos rest;
  KV_TRY(JsonNode node, parse_json_node(text, rest));
  // A line of 0 means that nothing but white space followed the value.
  if (rest.line) return json_error("trailing characters", rest);
  return node_to_json(node);
}

Result<Json> json_value_from_value(const Json& value) { return value; }

std::string json_unexpected(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Int: return "integer `" + std::to_string(node.integer) + "`";
    case JsonNode::Kind::UInt: return "integer `" + std::to_string(node.uinteger) + "`";
    case JsonNode::Kind::Float: return "floating point `" + float_text(node.floating) + "`";
    case JsonNode::Kind::String: return "string " + debug_quoted(node.text);
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

Error json_error(std::string message, JsonPos pos) {
  if (pos.line) message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return Error(std::move(message));
}

// For an array or object the place given is its closing bracket, since a node's end is its last
// byte.
Error json_invalid_type(const JsonNode& node, std::string_view expected) {
  return json_error("invalid type: " + json_unexpected(node) + ", expected " + std::string(expected), node.end);
}

// Works byte by byte. Bytes outside the escaped cases pass through unchanged, so other UTF-8 text
// stays readable.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    // The `continue` in these cases belongs to the for loop and skips the checks after the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex(out, c);
      continue;
    }
    // C1 control characters (U+0080 to U+009F) are two bytes: C2 80..9F.
    if (c == 0xC2 && k + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[k + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        append_hex(out, n);
        ++k;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  out += "\"";
  return out;
}

// Takes the shortest digits and the exponent from to_chars and places the decimal point itself.
// 3600 arrives as "3.6e+03": digits "36", kk 4, e 2, which gives "3600.0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero has no leading digit to place a point by, and -0.0 equals 0, so the sign has to be asked
  // for separately.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  // atoi accepts the sign and leading zero, so "+03" is 3 and "-04" is -4.
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char ch : mantissa)
    if (ch != '.') digits.push_back(ch);
  int length = static_cast<int>(digits.size());
  int kk = exponent + 1;  // where the decimal point goes, counted from the first digit
  int e = kk - length;     // value = digits * 10^e
  std::string out;
  if (e >= 0 && kk <= 16) {
    // Whole numbers of up to 16 digits: 1e15 is written out in full, while 1e16 has kk 17 and
    // takes the exponent form.
    out = digits + std::string(static_cast<std::size_t>(e), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1.5 has digits "15" and kk 1.
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.00012 has kk -3, so three zeros come before
    // "12". The smallest power of ten written this way is 0.00001; 1e-6 has kk -5 and keeps its
    // exponent.
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    // One digit needs no point, as in "1e300"; longer ones get it after the first, as in
    // "1.5e300".
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

}  // namespace korvane
