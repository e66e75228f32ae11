// Advice on the backing of large, freshly allocated memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace orvdb::platform {

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first touched: a large table touched all over
// then costs a few page faults and TLB entries instead of thousands. Only
// advice; where it is not taken nothing changes.
inline void prefer_huge_pages(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (p && to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace orvdb::platform
