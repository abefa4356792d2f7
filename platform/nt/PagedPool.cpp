#include "platform/nt/PagedPool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/nt/Irql.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/Verifier.h"

#if defined(__SANITIZE_THREAD__)
#define KVX_PAGED_ARENA_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVX_PAGED_ARENA_OFF 1
#endif
#endif

namespace platform::detail {

std::atomic<bool> g_pagedOpened{false};
thread_local bool t_pagedInternal = false;

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t ARENA_BYTES = size_t{16} << 30;  // address space only; pages are committed on use
constexpr size_t ARENA_PAGES = ARENA_BYTES / PAGE;
// Runs of pages noted between two protections; past this many the whole arena in use is closed.
// Runs this close are one run: the closing is one call over their span either way.
constexpr unsigned RUNS = 64;
constexpr size_t RUN_GAP = 16;
// A fault opens the pages of the touched block within this many of the touched one.
constexpr size_t BLOCK_REACH = 64;

// Who owns each arena page, read by the fault handler.
struct PageOwner {
    std::atomic<uintptr_t> Block;
    std::atomic<ULONG> Tag;
    // The protection round in which the page was last opened (and noted: the next raise closes it).
    std::atomic<uint32_t> OpenedIn;
};

// Protection rounds: each raise that closes opened pages starts a new one (never 0).
std::atomic<uint32_t> g_round{1};

// Page runs [First, End), merged where they meet.
struct Runs {
    unsigned Count = 0;
    bool Overflow = false;
    size_t First[RUNS];
    size_t End[RUNS];

    bool Empty() const { return Count == 0 && !Overflow; }
    void Clear()
    {
        Count = 0;
        Overflow = false;
    }
    void Add(size_t first, size_t end)
    {
        if (Overflow) {
            return;
        }
        for (unsigned i = 0; i < Count; ++i) {
            if (first <= End[i] + RUN_GAP && end + RUN_GAP >= First[i]) {
                First[i] = std::min(First[i], first);
                End[i] = std::max(End[i], end);
                return;
            }
        }
        if (Count == RUNS) {
            Overflow = true;
            return;
        }
        First[Count] = first;
        End[Count] = end;
        ++Count;
    }
};

struct Arena {
    UCHAR* Base = nullptr;
    UCHAR* PoolView = nullptr;  // the same pages, mapped a second time and never closed
    PageOwner* Owners = nullptr;
    std::mutex Lock;  // the free runs
    std::atomic<size_t> Used{0};  // pages handed out at least once (grown under Lock)
    std::map<size_t, std::vector<size_t>> FreeRuns;  // page count -> first pages
    // Every change of protection, and the runs below. The fault handler takes it too: no code
    // holding it touches an arena page.
    std::mutex ProtectLock;
    Runs Opened;  // opened since the last protection: the next raise closes them
};

std::atomic<Arena*> g_arena{nullptr};
std::once_flag g_arenaOnce;
struct sigaction g_previous {};
std::atomic<uint64_t> g_closings{0};
std::atomic<uint64_t> g_openings{0};
std::atomic<uint64_t> g_faults{0};

bool InArena(const Arena* a, uintptr_t p)
{
    const auto base = reinterpret_cast<uintptr_t>(a->Base);
    return p >= base && p < base + ARENA_BYTES;
}

size_t PageOf(const Arena* a, uintptr_t p) { return (p - reinterpret_cast<uintptr_t>(a->Base)) / PAGE; }

void Protect(Arena* a, size_t first, size_t end, int protection)
{
    mprotect(a->Base + first * PAGE, (end - first) * PAGE, protection);
}

// Notes [first, end), open already, for the next raise to close (ProtectLock held).
void NoteLocked(Arena* a, size_t first, size_t end)
{
    const uint32_t round = g_round.load(std::memory_order_relaxed);
    for (size_t i = first; i < end; ++i) {
        a->Owners[i].OpenedIn.store(round, std::memory_order_relaxed);
    }
    a->Opened.Add(first, end);
    g_pagedOpened.store(true, std::memory_order_release);
}

// Opens [first, end); noted, the next raise closes it again (ProtectLock held).
void OpenLocked(Arena* a, size_t first, size_t end)
{
    NoteLocked(a, first, end);
    Protect(a, first, end, PROT_READ | PROT_WRITE);
    g_openings.fetch_add(1, std::memory_order_relaxed);
}

// True when every page of [first, end) was opened (and noted) in this round.
bool OpenNow(const Arena* a, size_t first, size_t end)
{
    const uint32_t round = g_round.load(std::memory_order_acquire);
    for (size_t i = first; i < end; ++i) {
        if (a->Owners[i].OpenedIn.load(std::memory_order_relaxed) != round) {
            return false;
        }
    }
    return true;
}

// Unused where the arena is off.
[[maybe_unused]] void OnFault(int signal, siginfo_t* info, void* context)
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (a != nullptr && InArena(a, address)) {
        const size_t page = PageOf(a, address);
        const uintptr_t block = a->Owners[page].Block.load(std::memory_order_acquire);
        if (block != 0) {
            const bool raised = KeGetCurrentIrql() > APC_LEVEL;
            if (!t_pagedInternal && raised) {
                const ULONG tag = a->Owners[page].Tag.load(std::memory_order_relaxed);
                char tagText[5] = {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF),
                                   static_cast<char>((tag >> 16) & 0xFF), static_cast<char>(tag >> 24), 0};
                void* code = nullptr;
#if defined(__x86_64__)
                code = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
                // Before the block's start is its front guard: a negative offset.
                VerifierFault("PAGED_POOL_IRQL",
                              "paged pool block %p (tag '%s') touched at offset %td at IRQL %u, by code at %p",
                              reinterpret_cast<void*>(block), tagText, static_cast<ptrdiff_t>(address - block),
                              KeGetCurrentIrql(), code);
            }
            // The block's pages about the one touched, in one call: a block is mostly used whole.
            size_t first = page;
            size_t end = page + 1;
            const auto ownedByBlock = [a, block](size_t i) {
                return a->Owners[i].Block.load(std::memory_order_relaxed) == block;
            };
            while (first > 0 && page - first < BLOCK_REACH && ownedByBlock(first - 1)) {
                --first;
            }
            while (end < ARENA_PAGES && end - page < BLOCK_REACH && ownedByBlock(end)) {
                ++end;
            }
            std::lock_guard<std::mutex> guard(a->ProtectLock);
            g_faults.fetch_add(1, std::memory_order_relaxed);
            if (!OpenNow(a, page, page + 1)) {
                OpenLocked(a, first, end);
            }
            return;
        }
    }
    // Not ours: whoever handled it before (a sanitizer), or the default action.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void MakeArena()
{
#ifdef KVX_PAGED_ARENA_OFF
    return;
#else
    // One sparse memory file mapped twice: the callers' view, whose pages are closed and opened,
    // and the pool's view, always open, through which the pool fills and checks its blocks.
    const int file = memfd_create("kvx-paged-pool", MFD_CLOEXEC);
    if (file < 0) {
        return;
    }
    void* base = MAP_FAILED;
    void* view = MAP_FAILED;
    if (ftruncate(file, static_cast<off_t>(ARENA_BYTES)) == 0) {
        base = mmap(nullptr, ARENA_BYTES, PROT_NONE, MAP_SHARED | MAP_NORESERVE, file, 0);
        view = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, file, 0);
    }
    close(file);
    void* owners = mmap(nullptr, ARENA_PAGES * sizeof(PageOwner), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED || view == MAP_FAILED || owners == MAP_FAILED) {
        if (base != MAP_FAILED) munmap(base, ARENA_BYTES);
        if (view != MAP_FAILED) munmap(view, ARENA_BYTES);
        if (owners != MAP_FAILED) munmap(owners, ARENA_PAGES * sizeof(PageOwner));
        return;
    }
    auto* a = new Arena();
    a->Base = static_cast<UCHAR*>(base);
    a->PoolView = static_cast<UCHAR*>(view);
    a->Owners = static_cast<PageOwner*>(owners);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
        munmap(owners, ARENA_PAGES * sizeof(PageOwner));
        munmap(view, ARENA_BYTES);
        munmap(base, ARENA_BYTES);
        delete a;
        return;
    }
    g_arena.store(a, std::memory_order_release);
#endif
}

// Opens a new block's pages [first, end) for its caller, who fills it next; noted, the next raise
// closes them.
void OpenForCaller(Arena* a, size_t first, size_t end)
{
    // Pages opened and noted in this round are open still: no call needed (a protection starting
    // meanwhile costs one fault, which opens the page again).
    if (OpenNow(a, first, end)) {
        return;
    }
    std::lock_guard<std::mutex> guard(a->ProtectLock);
    if (!OpenNow(a, first, end)) {
        OpenLocked(a, first, end);
    }
}

}  // namespace

void* PagedArenaAllocate(size_t bytes, size_t front, size_t* pages, ULONG tag)
{
    std::call_once(g_arenaOnce, MakeArena);
    Arena* a = g_arena.load(std::memory_order_acquire);
    if (a == nullptr) {
        return nullptr;
    }
    const size_t count = (bytes + PAGE - 1) / PAGE;
    size_t first;
    {
        std::lock_guard<std::mutex> guard(a->Lock);
        auto it = a->FreeRuns.find(count);
        if (it != a->FreeRuns.end()) {
            first = it->second.back();
            it->second.pop_back();
            if (it->second.empty()) {
                a->FreeRuns.erase(it);
            }
        } else {
            const size_t used = a->Used.load(std::memory_order_relaxed);
            if (used + count > ARENA_PAGES) {
                return nullptr;
            }
            first = used;
            a->Used.store(used + count, std::memory_order_relaxed);
        }
    }
    UCHAR* raw = a->Base + first * PAGE;
    for (size_t i = 0; i < count; ++i) {
        a->Owners[first + i].Tag.store(tag, std::memory_order_relaxed);
        a->Owners[first + i].Block.store(reinterpret_cast<uintptr_t>(raw + front), std::memory_order_release);
    }
    OpenForCaller(a, first, first + count);
    *pages = count * PAGE;
    return raw;
}

void PagedArenaRelease(void* raw, size_t pages)
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    const size_t first = (static_cast<UCHAR*>(raw) - a->Base) / PAGE;
    const size_t count = pages / PAGE;
    for (size_t i = 0; i < count; ++i) {
        a->Owners[first + i].Block.store(0, std::memory_order_release);
    }
    // The pages stay as they are (committed, perhaps open) until a block takes them again: a
    // syscall per free would cost more than the memory.
    std::lock_guard<std::mutex> guard(a->Lock);
    a->FreeRuns[count].push_back(first);
}

UCHAR* PagedArenaPoolView(const void* p)
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    const auto address = reinterpret_cast<uintptr_t>(p);
    if (a == nullptr || !InArena(a, address)) {
        return static_cast<UCHAR*>(const_cast<void*>(p));
    }
    return a->PoolView + (address - reinterpret_cast<uintptr_t>(a->Base));
}

bool PagedArenaContains(const void* p)
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    return a != nullptr && InArena(a, reinterpret_cast<uintptr_t>(p));
}

void PagedArenaProtectOpened()
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    if (a == nullptr) {
        return;
    }
    // Waited for, not tried: the holder may be opening pages in bulk, which this raise must close.
    std::lock_guard<std::mutex> guard(a->ProtectLock);
    if (a->Opened.Empty()) {
        return;
    }
    // A new round first: a page opened from now on is opened for it.
    const uint32_t next = g_round.load(std::memory_order_relaxed) + 1;
    g_round.store(next == 0 ? 1 : next, std::memory_order_release);
    // One call, whose cost lies in the pages it changes: over the span of the runs, or over the
    // whole arena in use when they were too many to note.
    if (a->Opened.Overflow) {
        Protect(a, 0, a->Used.load(std::memory_order_relaxed), PROT_NONE);
    } else {
        size_t first = a->Opened.First[0];
        size_t end = a->Opened.End[0];
        for (unsigned i = 1; i < a->Opened.Count; ++i) {
            first = std::min(first, a->Opened.First[i]);
            end = std::max(end, a->Opened.End[i]);
        }
        Protect(a, first, end, PROT_NONE);
    }
    g_closings.fetch_add(1, std::memory_order_relaxed);
    a->Opened.Clear();
    g_pagedOpened.store(false, std::memory_order_release);
}

}  // namespace platform::detail

namespace platform {

PagedPoolCounts PoolPagedCounts()
{
    return {detail::g_closings.load(std::memory_order_relaxed), detail::g_openings.load(std::memory_order_relaxed),
            detail::g_faults.load(std::memory_order_relaxed)};
}

}  // namespace platform
