#include "platform/nt/PagedPool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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

std::atomic<unsigned> g_pagedOpened{0};

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t ARENA_BYTES = size_t{16} << 30;  // address space only; pages are committed on use
constexpr size_t ARENA_PAGES = ARENA_BYTES / PAGE;
// Ranges opened since the last protection; past this many the whole used arena is protected.
constexpr unsigned OPENED_SLOTS = 256;
constexpr unsigned PROTECT_ONE_BY_ONE = 0;

// Who owns each arena page, read by the fault handler (which may take no lock).
struct PageOwner {
    std::atomic<uintptr_t> Block;
    std::atomic<ULONG> Tag;
    std::atomic<uint32_t> OpenedIn;  // the protection round in which the page was last opened
};

// Protection rounds: each raise that protects opened pages starts a new one (never 0).
std::atomic<uint32_t> g_round{1};

struct Arena {
    UCHAR* Base = nullptr;
    PageOwner* Owners = nullptr;
    std::mutex Lock;  // the bump pointer and the free runs
    size_t Used = 0;  // pages handed out at least once
    std::map<size_t, std::vector<size_t>> FreeRuns;  // page count -> first pages
    std::mutex ProtectLock;
};

std::atomic<Arena*> g_arena{nullptr};
std::once_flag g_arenaOnce;
struct sigaction g_previous {};
std::atomic<uintptr_t> g_openedStart[OPENED_SLOTS];
std::atomic<size_t> g_openedLength[OPENED_SLOTS];
thread_local bool t_internal = false;

bool InArena(const Arena* a, uintptr_t p)
{
    const auto base = reinterpret_cast<uintptr_t>(a->Base);
    return p >= base && p < base + ARENA_BYTES;
}

// Opens pages and notes them for the next raise (lock-free: the fault handler calls it).
void OpenRange(uintptr_t start, size_t length)
{
    if (Arena* a = g_arena.load(std::memory_order_acquire)) {
        const uint32_t round = g_round.load(std::memory_order_acquire);
        const size_t first = (start - reinterpret_cast<uintptr_t>(a->Base)) / PAGE;
        for (size_t i = 0; i < length / PAGE; ++i) {
            a->Owners[first + i].OpenedIn.store(round, std::memory_order_relaxed);
        }
    }
    // Noted before the pages open, so that a raise in between protects them again at worst.
    const unsigned slot = g_pagedOpened.fetch_add(1, std::memory_order_acq_rel);
    if (slot < OPENED_SLOTS) {
        g_openedStart[slot].store(start, std::memory_order_release);
        g_openedLength[slot].store(length, std::memory_order_release);
    }
    mprotect(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE);
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    Arena* a = g_arena.load(std::memory_order_acquire);
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (a != nullptr && InArena(a, address)) {
        const size_t page = (address - reinterpret_cast<uintptr_t>(a->Base)) / PAGE;
        const uintptr_t block = a->Owners[page].Block.load(std::memory_order_acquire);
        if (block != 0) {
            if (!t_internal && KeGetCurrentIrql() > APC_LEVEL) {
                const ULONG tag = a->Owners[page].Tag.load(std::memory_order_relaxed);
                char tagText[5] = {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF),
                                   static_cast<char>((tag >> 16) & 0xFF), static_cast<char>(tag >> 24), 0};
                void* code = nullptr;
#if defined(__x86_64__)
                code = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
                VerifierFault("PAGED_POOL_IRQL",
                              "paged pool block %p (tag '%s') touched at offset %zu at IRQL %u, by code at %p",
                              reinterpret_cast<void*>(block), tagText, static_cast<size_t>(address - block),
                              KeGetCurrentIrql(), code);
            }
            OpenRange(address & ~(PAGE - 1), PAGE);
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
    void* base = mmap(nullptr, ARENA_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return;
    }
    void* owners = mmap(nullptr, ARENA_PAGES * sizeof(PageOwner), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (owners == MAP_FAILED) {
        munmap(base, ARENA_BYTES);
        return;
    }
    auto* a = new Arena();
    a->Base = static_cast<UCHAR*>(base);
    a->Owners = static_cast<PageOwner*>(owners);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
        munmap(owners, ARENA_PAGES * sizeof(PageOwner));
        munmap(base, ARENA_BYTES);
        delete a;
        return;
    }
    g_arena.store(a, std::memory_order_release);
#endif
}

}  // namespace

PagedPoolInternalScope::PagedPoolInternalScope() : Previous(t_internal) { t_internal = true; }
PagedPoolInternalScope::~PagedPoolInternalScope() { t_internal = Previous; }

void* PagedArenaAllocate(size_t bytes, size_t* pages, ULONG tag)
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
            if (a->Used + count > ARENA_PAGES) {
                return nullptr;
            }
            first = a->Used;
            a->Used += count;
        }
    }
    UCHAR* raw = a->Base + first * PAGE;
    for (size_t i = 0; i < count; ++i) {
        a->Owners[first + i].Tag.store(tag, std::memory_order_relaxed);
        a->Owners[first + i].Block.store(reinterpret_cast<uintptr_t>(raw), std::memory_order_release);
    }
    PagedArenaOpen(raw, count * PAGE);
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

void PagedArenaOpen(const void* p, size_t n)
{
    const auto start = reinterpret_cast<uintptr_t>(p) & ~(PAGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + n + PAGE - 1) & ~(PAGE - 1);
    if (end <= start) {
        return;
    }
    // Pages opened in this round are open still: no call needed (a protection starting meanwhile
    // costs one fault, which opens the page again).
    Arena* a = g_arena.load(std::memory_order_acquire);
    const uint32_t round = g_round.load(std::memory_order_acquire);
    const size_t first = (start - reinterpret_cast<uintptr_t>(a->Base)) / PAGE;
    for (size_t i = 0; i < (end - start) / PAGE; ++i) {
        if (a->Owners[first + i].OpenedIn.load(std::memory_order_relaxed) != round) {
            OpenRange(start, end - start);
            return;
        }
    }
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
    std::unique_lock<std::mutex> guard(a->ProtectLock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return;  // another raise is protecting them now
    }
    const unsigned opened = g_pagedOpened.exchange(0, std::memory_order_acq_rel);
    if (opened == 0) {
        return;
    }
    // A new round first: a page opened from now on is opened for it.
    uint32_t next = g_round.load(std::memory_order_relaxed) + 1;
    g_round.store(next == 0 ? 1 : next, std::memory_order_release);
    // A few ranges one by one; more in one call over the whole arena in use, which costs the
    // kernel only the ranges whose protection changes.
    if (opened > PROTECT_ONE_BY_ONE) {
        size_t used;
        {
            std::lock_guard<std::mutex> arenaGuard(a->Lock);
            used = a->Used;
        }
        mprotect(a->Base, used * PAGE, PROT_NONE);
        return;
    }
    for (unsigned i = 0; i < opened; ++i) {
        const uintptr_t start = g_openedStart[i].exchange(0, std::memory_order_acq_rel);
        const size_t length = g_openedLength[i].load(std::memory_order_acquire);
        if (start != 0 && length != 0) {
            mprotect(reinterpret_cast<void*>(start), length, PROT_NONE);
        }
    }
}

}  // namespace platform::detail
