#include "platform/nt/Pool.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "platform/nt/KernelStack.h"
#include "platform/nt/Irql.h"
#include "platform/nt/ObjectCheck.h"
#include "platform/nt/PagedPool.h"
#include "platform/nt/PoolRegion.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/PoolHost.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVX_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_POOL_ASAN 1
#endif
#endif
#ifdef KVX_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

using platform::detail::PoolObject;

namespace {

// Guard bytes after every block, at least; the rest of the alignment granule is guard too.
constexpr SIZE_T BACK_GUARD_MIN = 16;
// Larger requests fail as an exhausted pool would, before any size arithmetic can wrap.
constexpr SIZE_T MAX_BLOCK = SIZE_T{1} << 40;
constexpr size_t QUARANTINE_BLOCKS = 4096;
constexpr size_t QUARANTINE_BYTES = 16u << 20;

enum class BlockState : UCHAR { Live, Quarantined, Pinned };

struct Block {
    ULONG Tag;
    POOL_TYPE Type;
    SIZE_T Size;
    uint64_t Serial;
    UCHAR* Raw;    // what the allocator returned; the block starts Front bytes in
    SIZE_T Front;  // guard bytes before the block
    SIZE_T Total;  // bytes of the raw allocation
    BlockState State;
    std::vector<PoolObject> Objects;  // kernel objects initialised inside the block
};

struct PoolState {
    std::mutex Lock;
    // Live blocks by address, ordered so that the block containing an address is found.
    std::map<uintptr_t, Block> Live;
    // Freed blocks whose memory is not released yet: in the quarantine, or pinned because a thread
    // still waits on an object in them. Kept apart so that the quarantine's churn stays O(1).
    std::unordered_map<uintptr_t, Block> Freed;
    std::deque<uintptr_t> Quarantine;  // oldest first
    size_t QuarantineBytes = 0;
    size_t QuarantineMaxBlocks = QUARANTINE_BLOCKS;
    size_t QuarantineMaxBytes = QUARANTINE_BYTES;
    // On by default: a write running past one block into the next crosses the next one's front
    // guard, so the block it reaches can tell (see PoolCheckBlockAt).
    bool FrontGuards = true;
    uint64_t Serial = 0;
    uint64_t FailAtSerial = 0;  // 0: none
    std::map<ULONG, uint32_t> FailTags;
    uint64_t Injected = 0;
};

PoolState& PoolTable()
{
    static PoolState* state = new PoolState();  // never destroyed: threads may free at exit
    return *state;
}

// In AddressSanitizer builds the guard bytes and the bytes of quarantined blocks are also marked
// unaddressable, so that a read past a block or of a freed one is caught where it happens, not
// only a write, and not only when the block is checked. Tests of the pool's own checks turn it off.
std::atomic<bool> g_SanitizerPoisoning{true};
// The host's own allocations on this thread are not failed by injection.
thread_local bool t_exempt = false;

void Poison(const void* p, size_t n)
{
#ifdef KVX_POOL_ASAN
    if (n != 0 && g_SanitizerPoisoning.load(std::memory_order_relaxed)) {
        ASAN_POISON_MEMORY_REGION(p, n);
    }
#else
    (void)p;
    (void)n;
#endif
}

void Unpoison(const void* p, size_t n)
{
#ifdef KVX_POOL_ASAN
    if (n != 0) {
        ASAN_UNPOISON_MEMORY_REGION(p, n);
    }
#else
    (void)p;
    (void)n;
#endif
}

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

// The types Pool.h declares; any other (must-succeed, 2, above all) is a caller's fault.
bool IsDeclared(POOL_TYPE type)
{
    switch (static_cast<int>(type)) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolCacheAligned:
    case NonPagedPoolNx:
    case NonPagedPoolNxCacheAligned:
        return true;
    default:
        return false;
    }
}

// Index of the first byte in [p, p + n) that differs from `value`; n when none does. Large blocks
// are compared a chunk at a time against a run of the value (the library's compare is many times
// faster than a loop of words, the more so in sanitizer builds); the byte is looked for in the
// chunk that differs only.
size_t FirstMismatch(const UCHAR* p, size_t n, UCHAR value)
{
    constexpr size_t CHUNK = 512;
    size_t i = 0;
    if (n >= CHUNK) {
        UCHAR run[CHUNK];
        std::memset(run, value, CHUNK);
        while (i + CHUNK <= n && std::memcmp(p + i, run, CHUNK) == 0) {
            i += CHUNK;
        }
    }
    const uint64_t pattern = 0x0101010101010101ull * value;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word != pattern) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (p[i] != value) {
            return i;
        }
    }
    return n;
}

// "tag 'Urb ', 48 bytes, allocation #12": names the owner in every fault about a block.
std::string Owner(const Block& b)
{
    char text[96];
    snprintf(text, sizeof(text), "tag '%s', %zu bytes, allocation #%llu", platform::PoolTagToString(b.Tag).c_str(),
             b.Size, static_cast<unsigned long long>(b.Serial));
    return text;
}

// A fault found while the pool lock is held, recorded once the lock is released: the verifier
// may take other locks of the machine.
struct PendingFault {
    const char* Rule;
    std::string Detail;
};

void Report(const std::vector<PendingFault>& faults)
{
    for (const PendingFault& f : faults) {
        platform::VerifierFault(f.Rule, "%s", f.Detail.c_str());
    }
}

template <typename... Args>
PendingFault Pending(const char* rule, const char* format, Args... args)
{
    char text[256];
    snprintf(text, sizeof(text), format, args...);
    return PendingFault{rule, text};
}

// The pool's own view of a block's bytes: for a paged block, the arena's second mapping of its
// pages, never closed, so that the pool's fills and checks neither open the block's pages nor
// fault on them; for any other block, the block itself. Sanitizer poison stays on the block's own
// addresses (b.Raw), which the caller sees.
UCHAR* Bytes(POOL_TYPE type, UCHAR* raw) { return IsPaged(type) ? platform::detail::PagedArenaPoolView(raw) : raw; }
UCHAR* Bytes(const Block& b) { return Bytes(b.Type, b.Raw); }

// Finds changed guard bytes on either side of the block, then restores them: one overrun is one
// fault, however often the block is checked afterwards.
void CheckGuards(const Block& b, const char* when, std::vector<PendingFault>& out)
{
    UCHAR* start = b.Raw + b.Front;
    UCHAR* bytes = Bytes(b);
    UCHAR* own = bytes + b.Front;
    const size_t tailBytes = b.Total - b.Front - b.Size;
    Unpoison(b.Raw, b.Front);
    Unpoison(start + b.Size, tailBytes);
    const size_t before = FirstMismatch(bytes, b.Front, POOL_GUARD_BYTE);
    if (before != b.Front) {
        out.push_back(Pending("POOL_UNDERRUN", "block %p (%s): guard byte %zu before its start changed (%s)",
                              static_cast<const void*>(start), Owner(b).c_str(), b.Front - before, when));
        std::memset(bytes, POOL_GUARD_BYTE, b.Front);
    }
    const size_t tail = b.Total - b.Front - b.Size;
    const size_t after = FirstMismatch(own + b.Size, tail, POOL_GUARD_BYTE);
    if (after != tail) {
        out.push_back(Pending("POOL_OVERRUN", "block %p (%s): written past its end at offset %zu (%s)",
                              static_cast<const void*>(start), Owner(b).c_str(), b.Size + after, when));
        std::memset(own + b.Size, POOL_GUARD_BYTE, tail);
    }
    Poison(b.Raw, b.Front);
    Poison(start + b.Size, tailBytes);
}

// Whether the block's guard bytes before (`front`) and after (`back`) it are intact.
void GuardsIntact(const Block& b, bool* front, bool* back)
{
    UCHAR* start = b.Raw + b.Front;
    const size_t tail = b.Total - b.Front - b.Size;
    Unpoison(b.Raw, b.Front);
    Unpoison(start + b.Size, tail);
    const UCHAR* bytes = Bytes(b);
    *front = FirstMismatch(bytes, b.Front, POOL_GUARD_BYTE) == b.Front;
    *back = FirstMismatch(bytes + b.Front + b.Size, tail, POOL_GUARD_BYTE) == tail;
    Poison(b.Raw, b.Front);
    Poison(start + b.Size, tail);
}

// Writes the block's guard bytes anew (after a report): one overrun is one fault.
void RestoreGuards(const Block& b)
{
    UCHAR* start = b.Raw + b.Front;
    const size_t tail = b.Total - b.Front - b.Size;
    Unpoison(b.Raw, b.Front);
    Unpoison(start + b.Size, tail);
    UCHAR* bytes = Bytes(b);
    std::memset(bytes, POOL_GUARD_BYTE, b.Front);
    std::memset(bytes + b.Front + b.Size, POOL_GUARD_BYTE, tail);
    Poison(b.Raw, b.Front);
    Poison(start + b.Size, tail);
}

// A block leaving the quarantine: its poison must be intact; then its memory is released.
void ReleaseBlock(const Block& b)
{
    const bool arena = IsPaged(b.Type) && platform::detail::PagedArenaContains(b.Raw);
    Unpoison(b.Raw, b.Total);
    const UCHAR* start = b.Raw + b.Front;
    const size_t changed = FirstMismatch(Bytes(b) + b.Front, b.Size, POOL_FREED_BYTE);
    if (changed != b.Size) {
        platform::VerifierFault("POOL_WRITE_AFTER_FREE", "block %p (%s): offset %zu written after the block was freed",
                                static_cast<const void*>(start), Owner(b).c_str(), changed);
    }
    std::vector<PendingFault> faults;
    CheckGuards(b, "after free", faults);
    Report(faults);
    Unpoison(b.Raw, b.Total);
    if (arena) {
        platform::detail::PagedArenaRelease(b.Raw, b.Total);
    } else {
        platform::detail::PoolRegionRelease(b.Raw, b.Total);
    }
}

// Takes the oldest blocks out of the quarantine until it is within its limits (lock held).
void EvictLocked(PoolState& st, std::vector<Block>& out, size_t maxBlocks, size_t maxBytes)
{
    while (!st.Quarantine.empty() && (st.Quarantine.size() > maxBlocks || st.QuarantineBytes > maxBytes)) {
        auto it = st.Freed.find(st.Quarantine.front());
        st.Quarantine.pop_front();
        st.QuarantineBytes -= it->second.Total;
        out.push_back(std::move(it->second));
        st.Freed.erase(it);
    }
}

// Reports the run of writes from `writer`'s end, found at `at` (the same block or one above it),
// and writes anew the guards it went over: one run, one fault (lock held).
void RunOverGuards(PoolState& st, std::map<uintptr_t, Block>::iterator writer, std::map<uintptr_t, Block>::iterator at,
                   const char* when, std::vector<PendingFault>& faults)
{
    const Block& w = writer->second;
    const size_t offset = w.Size + FirstMismatch(Bytes(w) + w.Front + w.Size, w.Total - w.Front - w.Size, POOL_GUARD_BYTE);
    if (writer == at) {
        faults.push_back(Pending("POOL_OVERRUN", "block %p (%s): written past its end at offset %zu (%s)",
                                 reinterpret_cast<const void*>(writer->first), Owner(w).c_str(), offset, when));
    } else {
        faults.push_back(Pending("POOL_OVERRUN",
                                 "block %p (%s): written past its end at offset %zu, on into block %p (%s) (%s)",
                                 reinterpret_cast<const void*>(writer->first), Owner(w).c_str(), offset,
                                 reinterpret_cast<const void*>(at->first), Owner(at->second).c_str(), when));
    }
    // Up from the writer while the run went on into the next block.
    for (auto it = writer; it != st.Live.end(); ++it) {
        bool front = true, back = true;
        GuardsIntact(it->second, &front, &back);
        if (it == writer || !front) {
            RestoreGuards(it->second);
        }
        if ((it != writer && front) || back) {
            break;
        }
    }
}

bool Contains(uintptr_t start, const Block& b, uintptr_t p)
{
    return p >= start && p < start + (b.Size == 0 ? 1 : b.Size);
}

// The live block whose bytes contain `p`, or null (lock held).
std::pair<const uintptr_t, Block>* ContainingLive(PoolState& st, uintptr_t p)
{
    auto it = st.Live.upper_bound(p);
    if (it == st.Live.begin()) {
        return nullptr;
    }
    --it;
    return Contains(it->first, it->second, p) ? &*it : nullptr;
}

// The live or freed block whose bytes contain `p`, or null (lock held). Freed blocks are searched
// one by one: only a faulty free asks.
const std::pair<const uintptr_t, Block>* ContainingAny(PoolState& st, uintptr_t p)
{
    if (const auto* live = ContainingLive(st, p)) {
        return live;
    }
    for (const auto& entry : st.Freed) {
        if (Contains(entry.first, entry.second, p)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    KVX_KERNEL_CALL();
    if (IsPaged(PoolType)) {
        platform::IrqlCheckAtMost(APC_LEVEL, "paged pool allocation");
    } else {
        platform::IrqlCheckAtMost(DISPATCH_LEVEL, "non-paged pool allocation");
    }
    if (Tag == 0) {
        platform::VerifierFault("POOL_TAG", "allocation of %zu bytes without a tag", NumberOfBytes);
    }
    if (NumberOfBytes == 0) {
        // A computed length of 0: the caller goes on to use a block that has no bytes.
        platform::VerifierFault("POOL_ZERO_SIZE", "allocation of 0 bytes (tag '%s')",
                                platform::PoolTagToString(Tag).c_str());
    }
    if (!IsDeclared(PoolType)) {
        platform::VerifierFault("POOL_TYPE", "allocation of %zu bytes from undeclared pool type %d (tag '%s')",
                                NumberOfBytes, static_cast<int>(PoolType), platform::PoolTagToString(Tag).c_str());
    }
    PoolState& st = PoolTable();
    uint64_t serial;
    bool frontGuards;
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        serial = ++st.Serial;
        frontGuards = st.FrontGuards;
        if (st.FailAtSerial != 0 && serial == st.FailAtSerial) {
            if (t_exempt) {
                ++st.FailAtSerial;  // the next allocation fails instead
            } else {
                st.FailAtSerial = 0;
                ++st.Injected;
                return nullptr;
            }
        }
        auto it = t_exempt ? st.FailTags.end() : st.FailTags.find(Tag);
        if (it != st.FailTags.end()) {
            if (--it->second == 0) {
                st.FailTags.erase(it);
            }
            ++st.Injected;
            return nullptr;
        }
    }
    if (NumberOfBytes >= MAX_BLOCK) {
        return nullptr;
    }
    // Every block is at least 16-byte aligned (the kernel pool's granule); cache-aligned types get 64.
    const SIZE_T align = (static_cast<int>(PoolType) & 4) ? 64 : 16;
    const SIZE_T front = frontGuards ? align : 0;
    SIZE_T total = front + (NumberOfBytes + BACK_GUARD_MIN + align - 1) / align * align;
    // Paged blocks lie on pages of their own, protected while threads run above APC_LEVEL.
    UCHAR* raw = nullptr;
    if (IsPaged(PoolType)) {
        size_t pages = 0;
        raw = static_cast<UCHAR*>(platform::detail::PagedArenaAllocate(total, front, &pages, Tag));
        if (raw != nullptr) {
            total = pages;
        }
    }
    if (raw == nullptr) {
        // The pool's region: the block's neighbours are blocks, not the pool's records.
        raw = static_cast<UCHAR*>(platform::detail::PoolRegionAllocate(total, align, &total));
    }
    if (raw == nullptr) {
        return nullptr;
    }
    UCHAR* p = raw + front;
    UCHAR* bytes = Bytes(PoolType, raw);
    std::memset(bytes, POOL_GUARD_BYTE, front);
    std::memset(bytes + front, POOL_POISON_BYTE, NumberOfBytes);
    std::memset(bytes + front + NumberOfBytes, POOL_GUARD_BYTE, total - front - NumberOfBytes);
    Poison(raw, front);
    Poison(p + NumberOfBytes, total - front - NumberOfBytes);
    std::lock_guard<std::mutex> guard(st.Lock);
    st.Live.emplace(reinterpret_cast<uintptr_t>(p),
                    Block{Tag, PoolType, NumberOfBytes, serial, raw, front, total, BlockState::Live, {}});
    return p;
}

static void FreeBlock(PVOID P, bool checkTag, ULONG Tag)
{
    if (P == nullptr) {
        platform::VerifierFault("POOL_FREE_NULL", "free of a null pointer");
        return;
    }
    PoolState& st = PoolTable();
    const auto address = reinterpret_cast<uintptr_t>(P);
    std::vector<PoolObject> objects;
    Block* block = nullptr;
    PendingFault refused{nullptr, {}};
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        auto it = st.Live.find(address);
        if (it != st.Live.end()) {
            // Moved to the freed blocks at once so that a racing second free is reported. Records
            // of an unordered map keep their address, and only the quarantine erases freed ones
            // (this one is not in it yet), so `block` stays valid after the lock is released.
            block = &st.Freed.emplace(address, std::move(it->second)).first->second;
            st.Live.erase(it);
            block->State = BlockState::Quarantined;
            objects.swap(block->Objects);
        } else if (auto freed = st.Freed.find(address); freed != st.Freed.end()) {
            // Described while the lock keeps the record in place; the fault names the owner.
            refused = Pending("POOL_DOUBLE_FREE", "block %p (%s) freed again", P, Owner(freed->second).c_str());
        } else if (const auto* inside = ContainingAny(st, address)) {
            refused = Pending("POOL_FREE_UNKNOWN", "free of %p, offset %zu inside %s block %p (%s)", P,
                              static_cast<size_t>(address - inside->first),
                              inside->second.State == BlockState::Live ? "live" : "freed",
                              reinterpret_cast<void*>(inside->first), Owner(inside->second).c_str());
        } else {
            refused = Pending("POOL_FREE_UNKNOWN", "free of %p, which is not a live pool block", P);
        }
    }
    if (refused.Rule != nullptr) {
        Report({refused});
        return;
    }
    if (checkTag && block->Tag != Tag) {
        platform::VerifierFault("POOL_FREE_TAG", "block with tag '%s' freed with tag '%s'",
                                platform::PoolTagToString(block->Tag).c_str(), platform::PoolTagToString(Tag).c_str());
    }
    if (IsPaged(block->Type)) {
        platform::IrqlCheckAtMost(APC_LEVEL, "paged pool free");
    } else {
        platform::IrqlCheckAtMost(DISPATCH_LEVEL, "non-paged pool free");
    }
    bool pinned = false;
    if (!objects.empty()) {
        platform::detail::PagedPoolInternalScope internal;
        pinned = platform::detail::ObjectCheckFreedBlock(objects.data(), objects.size(), Owner(*block).c_str());
    }
    {
        std::vector<PendingFault> faults;
        CheckGuards(*block, "at free", faults);
        Report(faults);
        std::memset(Bytes(*block) + block->Front, POOL_FREED_BYTE, block->Size);
    }
    // Usually one block leaves per free; the vector is kept per thread so that this costs no allocation.
    thread_local std::vector<Block> evicted;
    evicted.clear();
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        if (pinned) {
            block->State = BlockState::Pinned;  // a waiter still reads it: never released
        } else {
            Poison(P, block->Size);
            st.Quarantine.push_back(address);
            st.QuarantineBytes += block->Total;
            EvictLocked(st, evicted, st.QuarantineMaxBlocks, st.QuarantineMaxBytes);
        }
    }
    for (const Block& b : evicted) {
        ReleaseBlock(b);
    }
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    KVX_KERNEL_CALL();
    FreeBlock(P, true, Tag);
}

VOID ExFreePool(PVOID P)
{
    KVX_KERNEL_CALL();
    FreeBlock(P, false, 0);
}

namespace platform::detail {

void PoolNoteObject(void* object, KernelObjectKind kind)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    auto* it = ContainingLive(st, reinterpret_cast<uintptr_t>(object));
    if (it == nullptr) {
        return;
    }
    for (PoolObject& o : it->second.Objects) {
        if (o.Address == object) {
            o.Kind = kind;
            return;
        }
    }
    it->second.Objects.push_back(PoolObject{object, kind});
}

}  // namespace platform::detail

namespace platform {

std::string PoolTagToString(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c == '\0') {
            s += "\\0";
        } else {
            s += c;
        }
    }
    return s;
}

// Sums `weight` over the live blocks that `select` accepts.
template <typename Select, typename Weight>
static size_t SumLive(Select select, Weight weight)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    size_t n = 0;
    for (const auto& [p, b] : st.Live) {
        n += select(b) ? weight(b) : 0;
    }
    return n;
}

size_t PoolLiveCount(ULONG tag)
{
    return SumLive([tag](const Block& b) { return b.Tag == tag; }, [](const Block&) { return size_t{1}; });
}

size_t PoolLiveBytes(ULONG tag)
{
    return SumLive([tag](const Block& b) { return b.Tag == tag; }, [](const Block& b) { return b.Size; });
}

size_t PoolLiveCountAll()
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    return st.Live.size();
}

uint64_t PoolCurrentSerial()
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    return st.Serial;
}

size_t PoolLiveSince(uint64_t serial)
{
    return SumLive([serial](const Block& b) { return b.Serial > serial; }, [](const Block&) { return size_t{1}; });
}

std::string PoolLeakReport(uint64_t serial) { return PoolLeakReportExcluding(serial, nullptr, 0); }

std::string PoolLeakReportExcluding(uint64_t serial, const ULONG* excluded, size_t count)
{
    PoolState& st = PoolTable();
    std::map<ULONG, std::pair<size_t, size_t>> byTag;
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        for (const auto& [p, b] : st.Live) {
            if (b.Serial > serial && std::find(excluded, excluded + count, b.Tag) == excluded + count) {
                auto& e = byTag[b.Tag];
                e.first += 1;
                e.second += b.Size;
            }
        }
    }
    std::string report;
    for (const auto& [tag, e] : byTag) {
        char line[96];
        snprintf(line, sizeof(line), "tag '%s': %zu block(s), %zu bytes; ", PoolTagToString(tag).c_str(), e.first,
                 e.second);
        report += line;
    }
    return report;
}

void PoolFailNthAllocation(uint64_t n)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.FailAtSerial = n == 0 ? 0 : st.Serial + n;
}

void PoolFailNextWithTag(ULONG tag, uint32_t times)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    if (times == 0) {
        st.FailTags.erase(tag);
    } else {
        st.FailTags[tag] = times;
    }
}

void PoolClearFailures()
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.FailAtSerial = 0;
    st.FailTags.clear();
}

uint64_t PoolInjectedFailures()
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    return st.Injected;
}

bool PoolQueryBlock(const void* p, ULONG* tag, POOL_TYPE* type, SIZE_T* size)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    auto it = st.Live.find(reinterpret_cast<uintptr_t>(p));
    if (it == st.Live.end()) {
        return false;
    }
    if (tag) *tag = it->second.Tag;
    if (type) *type = it->second.Type;
    if (size) *size = it->second.Size;
    return true;
}

bool PoolSetSanitizerPoisoning(bool on) { return g_SanitizerPoisoning.exchange(on); }

bool PoolSetThreadExempt(bool exempt)
{
    const bool previous = t_exempt;
    t_exempt = exempt;
    return previous;
}

bool PoolSetFrontGuards(bool on)
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    const bool previous = st.FrontGuards;
    st.FrontGuards = on;
    return previous;
}

void PoolSetQuarantineLimits(size_t blocks, size_t bytes)
{
    PoolState& st = PoolTable();
    std::vector<Block> evicted;
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        st.QuarantineMaxBlocks = blocks;
        st.QuarantineMaxBytes = bytes;
        EvictLocked(st, evicted, blocks, bytes);
    }
    for (const Block& b : evicted) {
        ReleaseBlock(b);
    }
}

void PoolResetQuarantineLimits() { PoolSetQuarantineLimits(QUARANTINE_BLOCKS, QUARANTINE_BYTES); }

void PoolVerifyAll()
{
    PoolState& st = PoolTable();
    std::vector<Block> evicted;
    std::vector<PendingFault> faults;
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        for (const auto& [p, b] : st.Live) {
            CheckGuards(b, "at the end of the test", faults);
        }
        EvictLocked(st, evicted, 0, 0);
    }
    Report(faults);
    for (const Block& b : evicted) {
        ReleaseBlock(b);
    }
}

void PoolCheckBlockAt(const void* p, const char* when)
{
    PoolState& st = PoolTable();
    std::vector<PendingFault> faults;
    {
        std::lock_guard<std::mutex> guard(st.Lock);
        auto* entry = ContainingLive(st, reinterpret_cast<uintptr_t>(p));
        if (entry == nullptr) {
            return;
        }
        auto at = st.Live.find(entry->first);
        bool front = true, back = true;
        GuardsIntact(at->second, &front, &back);
        if (front && back) {
            return;
        }
        // The write to blame ran past the end of the lowest block of the run of blocks whose
        // guards it wrote over: down from a front guard written over, the block below whose back
        // guard changed too (and below it while its front guard changed as well).
        auto writer = st.Live.end();
        if (!front) {
            for (auto below = at; below != st.Live.begin();) {
                --below;
                bool belowFront = true, belowBack = true;
                GuardsIntact(below->second, &belowFront, &belowBack);
                if (belowBack) {
                    break;
                }
                writer = below;
                if (belowFront) {
                    break;
                }
            }
        }
        if (writer == st.Live.end() && !front) {
            // Nothing below ran into it: the block's own guard before its start changed.
            CheckGuards(at->second, when, faults);
        } else {
            RunOverGuards(st, writer == st.Live.end() ? at : writer, at, when, faults);
        }
    }
    Report(faults);
}

size_t PoolQuarantineCount()
{
    PoolState& st = PoolTable();
    std::lock_guard<std::mutex> guard(st.Lock);
    return st.Quarantine.size();
}

}  // namespace platform
