// Internal to the platform: paged pool on pages of its own, closed while threads run above
// APC_LEVEL, so that a paged block touched there is named at the access.
//
// Every paged block lies on whole pages of a reserved arena. The pages opened since the last
// protection are noted; when a thread raises its IRQL above APC_LEVEL they are closed, in one call.
// An access to a closed page faults into the arena's handler, which names the access when the
// thread runs above APC_LEVEL (rule "PAGED_POOL_IRQL", with the block's tag and the code address)
// and opens the page (and the rest of its block) either way, so the access completes and the run
// goes on.
// Nothing is opened in bulk, at a lowering or at a fault: a page comes back only with a touch of
// its own at PASSIVE_LEVEL or APC_LEVEL (which opens the pages of the block it falls in), or with a
// new block laid on it. Opening ahead at a lowering saved the fault of a thread going back to the
// same blocks after each raise, for a call of its own; across the driver's paths (a spin lock
// around each request, then other work) most of what it opened was closed again by the next raise
// unused, a call each way.
// The arena is a memory file mapped twice: the callers' view, closed and opened as above, and the
// pool's own view, never closed, through which the pool fills and checks its blocks (guards, the
// freed pattern), so that its own work opens no page and faults on none. Being a shared mapping, a
// process forked from this one shares the arena's pages: a child that goes on to use the pool
// instead of running a program of its own would write into its parent's blocks.
// Without the arena (the reservation failed, or ThreadSanitizer, which keeps its own view of
// memory) paged blocks come from the heap as non-paged ones do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/nt/NtTypes.h"

namespace platform::detail {

// Whole pages for a paged block of `bytes`, readable and writable; null when there is no arena.
// `*pages` receives the bytes reserved (a multiple of the page size). The block itself starts
// `front` bytes in (after its front guard): a touch is named at its offset from there.
void* PagedArenaAllocate(size_t bytes, size_t front, size_t* pages, ULONG tag);
// Gives the block's pages back for another block (they stay committed).
void PagedArenaRelease(void* raw, size_t pages);
// The pool's own view of `p`: for an address in the arena, the same byte in the arena's second
// mapping, which is never closed (the pool fills and checks its blocks there without opening their
// pages); any other address as it is.
UCHAR* PagedArenaPoolView(const void* p);
bool PagedArenaContains(const void* p);

extern std::atomic<bool> g_pagedOpened;
void PagedArenaProtectOpened();
// At a raise from APC_LEVEL or below to above it.
inline void PagedPoolOnRaise()
{
    if (g_pagedOpened.load(std::memory_order_relaxed)) {
        PagedArenaProtectOpened();
    }
}

// For the pool's own accesses to paged blocks (allocation, free, checks): never the caller's fault.
extern thread_local bool t_pagedInternal;
struct PagedPoolInternalScope {
    PagedPoolInternalScope() : Previous(t_pagedInternal) { t_pagedInternal = true; }
    ~PagedPoolInternalScope() { t_pagedInternal = Previous; }
    PagedPoolInternalScope(const PagedPoolInternalScope&) = delete;
    PagedPoolInternalScope& operator=(const PagedPoolInternalScope&) = delete;
    bool Previous;
};

}  // namespace platform::detail
