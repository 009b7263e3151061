// Reading a record from a JSON node tree the way the worker's records are
// read: an object by key or an array by position, unknown keys skipped,
// and the reader's own texts when a field is missing, repeated or of the
// wrong type. Each field names where its value goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json.hpp"
#include "util/json/record_reader.hpp"
#include "util/result.hpp"

namespace korvane {

struct RecordField {
  const char* key;
  std::function<Status(const JsonNode&)> read;
  bool required_in_object;
  bool required_in_array;
};

// Object by key, array by position, anything else refused with
// `record_text` as what was expected; `array_text` is what a too short array
// is told it should have been. Fields not set keep the defaults their targets
// were built with. `from_text` tells whether the tree came from JSON text,
// where surplus array elements are trailing characters.
Status read_record(const JsonNode& node, bool from_text, std::string_view record_text, std::string_view array_text,
                   const std::vector<RecordField>& fields);

// Readers of one field's value into `dst`, which must outlive the read.
std::function<Status(const JsonNode&)> text_into(std::string& dst);
// null clears it.
std::function<Status(const JsonNode&)> optional_text_into(std::optional<std::string>& dst);
std::function<Status(const JsonNode&)> any_into(Json& dst);
std::function<Status(const JsonNode&)> u64_into(std::uint64_t& dst);
std::function<Status(const JsonNode&)> texts_into(std::vector<std::string>& dst);
std::function<Status(const JsonNode&)> text_map_into(std::map<std::string, std::string>& dst);

}  // namespace korvane
