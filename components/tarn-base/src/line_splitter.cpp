/*
 * Collects one line across calls: take() consumes input through the first newline and returns that
 * count, and a finished line stays until the next take() or clear().
 */
#include "tarn/line_splitter.hpp"

#include <algorithm>
#include <cstring>

namespace tarn {

std::size_t LineSplitter::take(std::string_view bytes) {
  if (complete_)
    clear();
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  const std::size_t n =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
  // With a maximum of 10 and 8 bytes held, a 5-byte piece keeps 2 and drops 3.
  const std::size_t keep = std::min(n, max_line_ - std::min(max_line_, line_.size()));
  line_.append(bytes.data(), keep);
  dropped_ += n - keep;
  complete_ = lf != nullptr;
  return n;
}

void LineSplitter::clear() {
  line_.clear();
  dropped_ = 0;
  complete_ = false;
}

} // namespace tarn
