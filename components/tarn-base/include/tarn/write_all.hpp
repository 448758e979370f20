// Writing a whole buffer to a descriptor.
#pragma once

#include <expected>
#include <string_view>

namespace tarn {

// Writes all of `data`, retrying short writes and interruptions (and waiting on a descriptor that
// does not block until it takes more). Error: errno.
std::expected<void, int> write_all(int fd, std::string_view data);

} // namespace tarn
