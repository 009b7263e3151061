// Percent-encoding of the values the backend client puts into URLs: query
// values and the segments of storage object paths. One byte set is kept as
// it is, A-Z a-z 0-9 - . _ ~; every other byte becomes %XX in upper-case
// hexadecimal, UTF-8 taken byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Appends `bytes` to `out` encoded; with `keep_unreserved` false every byte
// is encoded, the unreserved ones included.
void append_percent_encoded(std::string& out, std::string_view bytes, bool keep_unreserved = true);

// The value encoded, so a value placed in a query can never add a filter or
// change an operator.
std::string encode_query_value(std::string_view value);

// Each "/"-separated segment encoded; the separators stay.
std::string encode_object_path(std::string_view path);

}  // namespace korvane
