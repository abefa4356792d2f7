// Internal to the platform: paged pool on pages of its own, closed while threads run above
// APC_LEVEL, so that a paged block touched there is named at the access.
//
// Every paged block lies on whole pages of a reserved arena. The pages opened since the last
// protection are noted; when a thread raises its IRQL above APC_LEVEL they are closed, in one call.
// An access to a closed page faults into the arena's handler, which names the access when the
// thread runs above APC_LEVEL (rule "PAGED_POOL_IRQL", with the block's tag and the code address)
// and opens the page either way, so the access completes and the run goes on.
// A thread at PASSIVE_LEVEL or APC_LEVEL that faults so uses paged pool between raises: the fault
// opens again what the raises since the last such opening closed (up to a working set), and so do
// the thread's next lowerings from above APC_LEVEL (one at first, twice as many each time it
// faults again right after), so that a thread going on with the same blocks after each raise pays
// the raise's closing and no fault. Neither happens while another thread runs above APC_LEVEL (it
// would find the pages open). Without the arena (the reservation failed, or ThreadSanitizer,
// which keeps its own view of memory) paged blocks come from the heap as non-paged ones do.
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
// Opens the pages of [p, p + n) for the pool's own checks (they are closed again at the next raise).
void PagedArenaOpen(const void* p, size_t n);
// Opens them for the last look at a block that PagedArenaRelease gives back next: pages that hold
// no block need not be closed again.
void PagedArenaOpenToRelease(const void* p, size_t n);
bool PagedArenaContains(const void* p);

extern std::atomic<bool> g_pagedOpened;
extern std::atomic<bool> g_pagedClosed;
extern thread_local int t_pagedReopens;           // lowerings left that open again
extern thread_local unsigned t_pagedLowersSince; // lowerings since none is left
void PagedArenaProtectOpened();
void PagedArenaReopenClosed();
// At a raise from APC_LEVEL or below to above it.
inline void PagedPoolOnRaise()
{
    if (g_pagedOpened.load(std::memory_order_relaxed)) {
        PagedArenaProtectOpened();
    }
}
// At a lowering from above APC_LEVEL to APC_LEVEL or below.
inline void PagedPoolOnLower()
{
    if (t_pagedReopens == 0) {
        ++t_pagedLowersSince;
    } else if (g_pagedClosed.load(std::memory_order_relaxed)) {
        PagedArenaReopenClosed();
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
