// The transparent-huge-page hint for large buffers.
#include "tarn/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarn {

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_huge(std::string& s, std::size_t capacity) {
  s.reserve(capacity);
  if (s.capacity() >= (std::size_t{4} << 20))
    advise_huge_pages(s.data(), s.capacity());
}

} // namespace tarn
