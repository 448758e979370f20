// Random bytes from the kernel, and version-4 UUIDs: lower-case hex in 8-4-4-4-12 groups.
#pragma once

#include <array>
#include <span>
#include <string>

namespace tarn {

// The UUID text of sixteen random bytes, with the version and variant bits set.
std::string format_uuid_v4(std::array<unsigned char, 16> bytes);

// Fills `out` from the kernel's random source (getrandom). The source does not fail once the
// system is up; if it does, the process ends.
void random_bytes(std::span<unsigned char> out);

// A fresh UUID from the kernel's random source (getrandom). The source does not fail once the
// system is up; if it does, the process ends (nothing here could go on without identifiers).
std::string random_uuid_v4();

} // namespace tarn
