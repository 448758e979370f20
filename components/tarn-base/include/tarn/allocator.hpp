// Process-wide settings of the C allocator, made once at start-up by the executable (and by the
// benchmarks that measure its readers, so that they run under the same allocator).
#pragma once

namespace tarn {

// Turns off glibc's fast bins. Their small freed blocks are coalesced only in bulk, when a large
// block is freed or asked for, and that sweep cost a tenth of reading and dropping a large JSON
// result into records (every string, list and map node of it is a small block). Without them a
// freed block merges with its free neighbours at once; the per-thread cache in front of the
// allocator still serves the common case of a block freed and soon asked for again. Memory given
// back is unchanged or sooner, since nothing waits in a fast bin.
void tune_allocator();

} // namespace tarn
