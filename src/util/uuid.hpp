// Random identifiers: version-4 UUIDs from the system's random source, for
// names that must not collide (storage objects, scratch folders).
#pragma once

#include <string>

namespace korvane {

// A random version-4 UUID: 36 characters, lower-case hexadecimal in the
// groups 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace korvane
