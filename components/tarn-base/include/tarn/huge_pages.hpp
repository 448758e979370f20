// Large buffers written once from start to end (collected command output, response bodies and
// their renderings) pay a page fault per 4 KiB page on first touch; asking for transparent huge
// pages cuts that to one per 2 MiB where the kernel allows it (this system's default is
// "madvise": only buffers that ask get them).
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace tarn {

// Hints that the whole 2 MiB pages inside [data, data + size) be backed by huge pages. Only a
// hint: without it, or where the kernel refuses, the memory simply uses small pages.
void advise_huge_pages(const void* data, std::size_t size);

// Below this, reserve_huge is a plain reserve.
inline constexpr std::size_t kHugeReserveMin = std::size_t{1} << 20;

// Reserves at least `capacity` bytes in `s`; from kHugeReserveMin on, rounds the reservation up so
// that a fresh allocation spans whole huge pages and gives the hint for all of it. Only the
// capacity grows; the content is kept.
void reserve_huge(std::string& s, std::size_t capacity);

// Whole huge pages of their own mapping, with the hint, for `bytes` (> 0); null when the mapping
// fails. Freed with unmap_huge and the same `bytes`.
void* map_huge(std::size_t bytes);
void unmap_huge(void* p, std::size_t bytes);

// An allocator for large scratch arrays (line tables, hash chains): from kHugeArrayMin bytes on, a
// block gets its own mapping of huge pages, so filling it costs a fault per 2 MiB rather than per
// 4 KiB page, and freeing it gives the memory back at once; smaller blocks come from operator new.
inline constexpr std::size_t kHugeArrayMin = std::size_t{256} << 10;

template <class T> struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U> HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeArrayMin)
      return static_cast<T*>(::operator new(bytes));
    void* p = map_huge(bytes);
    if (!p)
      throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeArrayMin)
      ::operator delete(p);
    else
      unmap_huge(p, bytes);
  }
  template <class U> bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

} // namespace tarn
