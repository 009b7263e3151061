/*
 * Fills a record's fields from a JSON node tree, driven by a table that pairs a key with a reader
 * closure. read_record picks a field's node, by key in an object or by position in an array, and
 * hands it to the closure, which checks the kind and writes the target it holds by reference. The
 * first failure ends the read, and targets written before it keep their new values.
 */
#include "util/json/record.hpp"

namespace korvane {

Status read_record(const JsonNode& node, bool from_text, std::string_view record_text, std::string_view array_text,
                   const std::vector<RecordField>& fields) {
  if (node.kind == JsonNode::Kind::Object) {
    std::vector<bool> set(fields.size(), false);
    for (std::size_t k = 0; k < node.items.size(); ++k) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (node.keys[k] != fields[f].key) continue;
        // The error points at the repeated key itself, before its value is read.
        if (set[f]) return json_error("duplicate field `" + node.keys[k] + "`", node.key_ends[k]);
        KV_CHECK(fields[f].read(node.items[k]));
        set[f] = true;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Checked in table order, so of several missing fields the first in `fields` is named.
      if (!set[f] && fields[f].required_in_object)
        return json_error(std::string("missing field `") + fields[f].key + "`", node.end);
    }
    return {};
  }
  if (node.kind == JsonNode::Kind::Array) {
    std::size_t n = node.items.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f >= n) {
        if (fields[f].required_in_array)
          return json_error("invalid length " + std::to_string(n) + ", expected " + std::string(array_text), node.end);
        // An array that runs out at an optional field ends the read with success, without looking
        // at later fields, so fields required in arrays have to come before optional ones in the
        // table.
        return {};
      }
      KV_CHECK(fields[f].read(node.items[f]));
    }
    if (n > fields.size()) {
      // With two fields and [1,2,3], items[2] is the first surplus element and its start is
      // reported.
      if (from_text) return json_error("trailing characters", node.items[fields.size()].start);
      return json_error("invalid length " + std::to_string(n) + ", expected fewer elements in array", node.end);
    }
    return {};
  }
  return json_invalid_type(node, record_text);
}

std::function<Status(const JsonNode&)> text_into(std::string& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::String) return json_invalid_type(v, "a string");
    dst = v.text;
    return {};
  };
}

std::function<Status(const JsonNode&)> optional_text_into(std::optional<std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind == JsonNode::Kind::Null) {
      dst.reset();
      return {};
    }
    if (v.kind != JsonNode::Kind::String) return json_invalid_type(v, "a string");
    dst = v.text;
    return {};
  };
}

std::function<Status(const JsonNode&)> any_into(Json& dst) {
  return [&dst](const JsonNode& v) -> Status {
    dst = node_to_json(v);
    return {};
  };
}

std::function<Status(const JsonNode&)> u64_into(std::uint64_t& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind == JsonNode::Kind::UInt) {
      dst = v.uinteger;
      return {};
    }
    // Int holds negative numbers, so -5 is refused for its range, not its type.
    if (v.kind == JsonNode::Kind::Int) return json_error("invalid value: " + json_unexpected(v) + ", expected u64", v.end);
    return json_invalid_type(v, "u64");
  };
}

std::function<Status(const JsonNode&)> texts_into(std::vector<std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Array) return json_invalid_type(v, "a sequence");
    // Cleared after the kind check: a non-array leaves `dst` as it was, a bad element leaves those
    // before it.
    dst.clear();
    for (const auto& item : v.items) {
      if (item.kind != JsonNode::Kind::String) return json_invalid_type(item, "a string");
      dst.push_back(item.text);
    }
    return {};
  };
}

std::function<Status(const JsonNode&)> text_map_into(std::map<std::string, std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Object) return json_invalid_type(v, "a map");
    dst.clear();
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      if (v.items[k].kind != JsonNode::Kind::String) return json_invalid_type(v.items[k], "a string");
      // A repeated key overwrites the earlier text, unlike a repeated field in read_record, which
      // fails.
      dst[v.keys[k]] = v.items[k].text;
    }
    return {};
  };
}

}  // namespace korvane
