// Internal to the platform: the memory non-paged pool blocks are carved from, a region of their
// own, as a kernel's pool is.
//
// Blocks of one size class lie side by side in runs of pages taken from the system for the pool
// alone; a large block has pages of its own. A block's neighbours are therefore blocks of the
// pool with their guard bytes, never the pool's own records, other state of the platform or the
// host's heap: a write running past a block's end meets the next block's front guard (which the
// pool's checks find) and cannot reach what the pool needs to report it. Freed memory goes back
// to its class for the next block of that size; runs are kept, as a pool keeps what it grew to.
#pragma once

#include <cstddef>

namespace platform::detail {

// Memory for a block of at least `bytes` (a multiple of `alignment`, 16 or 64), aligned to
// `alignment`; null when the system has no more. `*total` receives the bytes handed out (the
// class size, at least `bytes`): the caller owns all of them.
void* PoolRegionAllocate(size_t bytes, size_t alignment, size_t* total);
// Gives back what PoolRegionAllocate handed out, with the `total` it reported.
void PoolRegionRelease(void* raw, size_t total);

}  // namespace platform::detail
