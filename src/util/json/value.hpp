// The JSON value the worker holds: nlohmann::json, whose objects are
// std::map, so members are always in ascending byte order of their keys at
// every depth. And the one bound on nesting that every reader here keeps.
#pragma once

#include <nlohmann/json.hpp>

namespace korvane {

using Json = nlohmann::json;

// Objects and arrays nested deeper than this are refused by every reader:
// the value readers (parse_json, parse_json_members) and the record reader
// (parse_json_node), the same bound as the backend's own reader. Copying,
// comparing, writing and freeing a value recurse once per level, and this
// bounds them all.
inline constexpr int kJsonNestingLimit = 127;

// Frees what a value holds, leaves first, and leaves it null. nlohmann's own
// destructor first moves every node of a tree onto a stack of its own, a
// vector it grows as it goes, and only then frees them. This recurses once
// per level instead: use it on values the readers here made (their depth is
// bounded by kJsonNestingLimit) or on small built ones.
void release_json(Json& value);

}  // namespace korvane
