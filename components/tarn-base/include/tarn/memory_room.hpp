// How much more memory the process may take before it holds input whose size it does not
// control (a file read whole where no limit applies): what the system can still give
// (MemAvailable plus SwapFree), or the room left under the memory limit of the process's control
// group where that is lower (cgroup v2 memory.max less memory.current, v1 memory.limit_in_bytes
// less memory.usage_in_bytes, at each level from the process's group up to the mounted root), or
// the address space left under the process's RLIMIT_AS where it sets one.
// A reader asks before it grows, so input larger than memory fails with ENOMEM ("Cannot allocate
// memory (os error 12)") instead of the process being ended by the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Amounts below this are always granted without asking the system: the question costs a few
// small reads, and an allocation this small never decides whether the process lives.
inline constexpr std::uint64_t kUncheckedBytes = std::uint64_t{16} << 20;

// The bytes the process may still take (see above).
std::uint64_t available_memory();

// Whether `bytes` more may be taken.
bool can_hold(std::uint64_t bytes);

// Reserves room for `bytes` in `text` when the system can give it: false (nothing reserved)
// otherwise, also when the allocation itself fails.
bool reserve_checked(std::string& text, std::size_t bytes);

namespace detail {
// MemAvailable plus SwapFree of /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_room(std::string_view meminfo);
// The room one control group leaves: `limit` less `usage` (0 when used up); nothing when the
// group sets no limit ("max", or v1's page-counter maximum).
std::optional<std::uint64_t> group_room(std::string_view limit, std::string_view usage);
} // namespace detail

} // namespace tarn
