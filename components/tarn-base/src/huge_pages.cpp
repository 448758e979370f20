// The transparent-huge-page hint for large buffers.
#include "tarn/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarn {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;
// What the allocator adds to a string's capacity: the terminating NUL and the chunk header.
constexpr std::size_t kAllocatorBytes = 32;
// MADV_COLLAPSE of Linux 6.1; older kernels refuse it.
constexpr int kCollapse = 25;

} // namespace

void advise_huge_pages(const void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_huge(std::string& s, std::size_t capacity) {
  if (capacity < kHugeReserveMin) {
    s.reserve(capacity);
    return;
  }
  // A whole number of huge pages, the allocator's own bytes included: the allocator maps a
  // buffer this large on its own, and the kernel places a mapping of such a length on a
  // huge-page boundary, so the buffer's first page can be a huge one too (it holds the
  // allocator's header just before the data).
  s.reserve((capacity + kAllocatorBytes + kHuge - 1) / kHuge * kHuge - kAllocatorBytes);
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = begin & ~(kPage - 1);
  const std::uintptr_t last = (begin + s.capacity() + kPage - 1) & ~(kPage - 1);
  advise_huge_pages(reinterpret_cast<const void*>(first), last - first);
  // The allocator wrote its header into the first page before the hint, so that huge page would
  // stay in small pages: turn it into a huge one now (a no-op where the kernel cannot).
  if ((first & (kHuge - 1)) == 0 && last - first >= kHuge)
    ::madvise(reinterpret_cast<void*>(first), kHuge, kCollapse);
}

void* map_huge(std::size_t bytes) {
  const std::size_t length = (bytes + kHuge - 1) / kHuge * kHuge;
  // A length of whole huge pages is placed on a huge-page boundary by the kernel.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  advise_huge_pages(p, length);
  return p;
}

void unmap_huge(void* p, std::size_t bytes) {
  ::munmap(p, (bytes + kHuge - 1) / kHuge * kHuge);
}

} // namespace tarn
