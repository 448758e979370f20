// The C allocator's start-up settings.
#include "tarn/allocator.hpp"

#include <malloc.h>

namespace tarn {

void tune_allocator() {
  // A maximum of 0 leaves no block size for the fast bins. Other allocators (a sanitizer's) do
  // not know the option and ignore it.
  ::mallopt(M_MXFAST, 0);
}

} // namespace tarn
