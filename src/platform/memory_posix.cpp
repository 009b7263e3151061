#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvane::platform {

const char* release_pages(const char* begin, const char* end) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only pages wholly inside: the ones at the edges hold other bytes too.
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (to <= from) return begin;
  // Anonymous private memory: the pages come back zeroed should they be
  // touched again. A failure only leaves them counted.
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return reinterpret_cast<const char*>(to);
}

}  // namespace korvane::platform
