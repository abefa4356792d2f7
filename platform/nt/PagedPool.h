// Internal to the platform: paged pool on pages of its own, protected while threads run above
// APC_LEVEL, so that a paged block touched there is named at the access.
//
// Every paged block lies on whole pages of a reserved arena. When a thread raises its IRQL above
// APC_LEVEL, every arena page opened since the last such raise is protected again; an access to a
// protected page faults into the arena's handler, which names the access when the thread runs
// above APC_LEVEL (rule "PAGED_POOL_IRQL", with the block's tag and the code address) and opens
// the page either way, so the access completes and the run goes on. Threads at PASSIVE_LEVEL or
// APC_LEVEL thus pay one fault per page and raise cycle. Without the arena (the reservation
// failed, or ThreadSanitizer, which keeps its own view of memory) paged blocks come from the heap
// as non-paged ones do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/nt/NtTypes.h"

namespace platform::detail {

// Whole pages for a paged block of `bytes`, readable and writable; null when there is no arena.
// `*pages` receives the bytes reserved (a multiple of the page size).
void* PagedArenaAllocate(size_t bytes, size_t* pages, ULONG tag);
// Gives the block's pages back for another block (they stay committed).
void PagedArenaRelease(void* raw, size_t pages);
// Opens the pages of [p, p + n) for the pool's own checks (they are protected again at the next raise).
void PagedArenaOpen(const void* p, size_t n);
bool PagedArenaContains(const void* p);

extern std::atomic<unsigned> g_pagedOpened;
void PagedArenaProtectOpened();
// At a raise from APC_LEVEL or below to above it.
inline void PagedPoolOnRaise()
{
    if (g_pagedOpened.load(std::memory_order_relaxed) != 0) {
        PagedArenaProtectOpened();
    }
}

// For the pool's own accesses to paged blocks (allocation, free, checks): never the caller's fault.
struct PagedPoolInternalScope {
    PagedPoolInternalScope();
    ~PagedPoolInternalScope();
    PagedPoolInternalScope(const PagedPoolInternalScope&) = delete;
    PagedPoolInternalScope& operator=(const PagedPoolInternalScope&) = delete;
    bool Previous;
};

}  // namespace platform::detail
