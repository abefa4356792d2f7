// Internal to the platform: the memory non-paged pool blocks are carved from, a region of their
// own, as a kernel's pool is.
//
// Blocks of one size class lie side by side in runs of pages taken from the system for the pool
// alone; a large block has pages of its own. A block's neighbours are therefore blocks of the
// pool with their guard bytes, never the pool's own records, other state of the platform or the
// host's heap: a write running past a block's end meets the next block's front guard (which the
// pool's checks find) and cannot reach what the pool needs to report it. Freed memory goes back
// to its class for the next block of that size; runs are kept, as a pool keeps what it grew to. A
// large block's pages given back are kept likewise for the next block of the same size, up to a
// bound in all, so that a driver making and dropping large objects (an effect's state, a stream's
// buffers) is not given fresh pages, to be faulted in and zeroed by the system, each time.
#pragma once

#include <cstddef>

namespace platform::detail {

// Memory for a block of at least `bytes` (a multiple of `alignment`, 16 or 64), aligned to
// `alignment`; null when the system has no more. `*total` receives the bytes handed out (the
// class size, at least `bytes`): the caller owns all of them.
void* PoolRegionAllocate(size_t bytes, size_t alignment, size_t* total);
// Gives back what PoolRegionAllocate handed out, with the `total` it reported.
void PoolRegionRelease(void* raw, size_t total);
// The bytes of large blocks given back and kept for the next block of their size (bounded by
// POOL_REGION_LARGE_KEPT_BYTES).
size_t PoolRegionLargeKeptBytes();
constexpr size_t POOL_REGION_LARGE_KEPT_BYTES = size_t{64} << 20;

}  // namespace platform::detail
