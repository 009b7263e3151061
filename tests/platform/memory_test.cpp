// Giving a buffer's pages back in steps: however the steps cut its pages,
// following each step's answer leaves no whole page of it held, and the
// bytes of the pages at its edges stay.
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using korvane::platform::release_pages;

namespace {

// Which pages of the page-aligned `buf` are resident.
std::vector<bool> resident_pages(char* buf, size_t pages, size_t page) {
  std::vector<unsigned char> in_core(pages);
  EXPECT_EQ(::mincore(buf, pages * page, in_core.data()), 0);
  std::vector<bool> out;
  for (unsigned char c : in_core) out.push_back(c & 1);
  return out;
}

TEST(ReleasePages, StepsThatCutPagesAnywhereLeaveNoWholePageHeld) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 32;
  // The buffer starts and ends inside its first and last page, which hold
  // other bytes too.
  constexpr size_t kEdge = 100;
  const size_t steps[] = {1, 1000, page - 1, page, page + 1, 3 * page - 7, 64 << 10};
  for (size_t step : steps) {
    SCOPED_TRACE("step " + std::to_string(step));
    void* mapped = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* buf = static_cast<char*>(mapped);
    std::memset(buf, 'x', kPages * page);
    const char* begin = buf + kEdge;
    const char* end = buf + kPages * page - kEdge;

    const char* kept_from = begin;
    for (const char* at = begin; at < end;) {
      at = std::min(at + step, end);
      kept_from = release_pages(kept_from, at);
    }

    std::vector<bool> expected(kPages, false);
    expected.front() = expected.back() = true;
    EXPECT_EQ(resident_pages(buf, kPages, page), expected);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[kPages * page - 1], 'x');
    ::munmap(mapped, kPages * page);
  }
}

}  // namespace
