// Memory that a holder gives back before it frees it.
#pragma once

#include <cstddef>

namespace korvane::platform {

// Gives the whole pages between `begin` and `end` back to the system while
// their allocation lives on: they no longer count as the worker's, and
// their bytes read as zero from then on. For a long buffer of the caller's
// own that is read once, front to back, and then freed. Returns where a
// later call for the same buffer should begin so that no page between the
// two is left out: the end of what was given back, else `begin`.
const char* release_pages(const char* begin, const char* end);

}  // namespace korvane::platform
