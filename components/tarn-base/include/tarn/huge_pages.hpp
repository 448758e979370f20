// Large buffers written once from start to end (collected command output, response bodies and
// their renderings) pay a page fault per 4 KiB page on first touch; asking for transparent huge
// pages cuts that to one per 2 MiB where the kernel allows it (this system's default is
// "madvise": only buffers that ask get them).
#pragma once

#include <cstddef>
#include <string>

namespace tarn {

// Hints that the whole 2 MiB pages inside [data, data + size) be backed by huge pages. Only a
// hint: without it, or where the kernel refuses, the memory simply uses small pages.
void advise_huge_pages(const void* data, std::size_t size);

// Reserves `capacity` bytes in `s` and gives the hint for the storage when it is large enough to
// hold whole huge pages.
void reserve_huge(std::string& s, std::size_t capacity);

} // namespace tarn
