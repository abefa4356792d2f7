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
// would find the pages open). Such an opening takes closed runs near one another in one call, the
// pages between with them (all of it noted, so the next raise closes it again): a call costs more
// than the pages it spans.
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
