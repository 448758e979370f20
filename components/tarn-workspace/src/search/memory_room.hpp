// How much more memory the search's readers may take: what the system can still give (MemAvailable
// plus SwapFree), or the room left under the process's cgroup limit where that is lower. A reader
// asks before it grows a buffer from a file's size, so a file larger than memory is passed over
// instead of ending the process.
#pragma once

#include <cstdint>

namespace tarn::workspace::detail {

std::uint64_t memory_room();

// Whether `bytes` more can be held. Small amounts are not asked about.
bool memory_allows(std::uint64_t bytes);

} // namespace tarn::workspace::detail
