#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/Dpc.h"
#include "platform/nt/Irql.h"
#include "platform/nt/PagedPool.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Verifier.h"
#include "tests/support/Harness.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/PoolRegion.h"

namespace {

constexpr ULONG kTagA = MakePoolTag("TstA");
constexpr ULONG kTagB = MakePoolTag("TstB");

TEST(Pool, TagIsStoredInMemoryOrder)
{
    EXPECT_EQ(MakePoolTag("KVX "), 0x2058564Bu);
    EXPECT_EQ(MakePoolTag("Lis\0"), 0x0073694Cu);
    EXPECT_EQ(platform::PoolTagToString(MakePoolTag("Lis\0")), "Lis\\0");
}

TEST(Pool, BlocksArePoisonedTrackedAndFreed)
{
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTagA));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(p[i], POOL_POISON_BYTE);
    }
    EXPECT_EQ(platform::PoolLiveCount(kTagA), 1u);
    EXPECT_EQ(platform::PoolLiveBytes(kTagA), 40u);
    auto* q = ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, 10, kTagA);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 64, 0u);
    ExFreePoolWithTag(p, kTagA);
    ExFreePool(q);
    EXPECT_EQ(platform::PoolLiveCount(kTagA), 0u);
}

TEST(Pool, FailureInjectionByCountAndByTag)
{
    platform::PoolFailNthAllocation(2);
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    platform::PoolFailNextWithTag(kTagB);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTagB), nullptr);
    void* d = ExAllocatePoolWithTag(PagedPool, 8, kTagB);
    EXPECT_NE(d, nullptr);
    ExFreePoolWithTag(a, kTagA);
    ExFreePoolWithTag(c, kTagA);
    ExFreePoolWithTag(d, kTagB);
}

// The host's own allocations (in its scope, nested or not) are never failed: a pending injection
// waits for the first allocation after the scope.
TEST(Pool, InjectionPassesOverTheHostsOwnAllocations)
{
    platform::PoolFailNthAllocation(1);
    platform::PoolFailNextWithTag(kTagB);
    void* host[2] = {};
    {
        platform::PoolHostAllocationScope outer;
        {
            platform::PoolHostAllocationScope inner;
        }
        host[0] = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
        host[1] = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
    }
    EXPECT_NE(host[0], nullptr);
    EXPECT_NE(host[1], nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB), nullptr);
    void* after = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
    EXPECT_NE(after, nullptr);
    ExFreePoolWithTag(host[0], kTagA);
    ExFreePoolWithTag(host[1], kTagB);
    ExFreePoolWithTag(after, kTagB);
}

TEST(Pool, VerifierCatchesPagedPoolAtDispatchAndWrongTag)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
    KeLowerIrql(old);
    ExFreePoolWithTag(p, kTagB);
    auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].Rule, "IRQL");
    EXPECT_EQ(faults[1].Rule, "POOL_FREE_TAG");
}

// The single fault recorded since the last take, or an empty record.
platform::VerifierFaultRecord OnlyFault()
{
    auto faults = platform::VerifierTakeFaults();
    if (faults.size() != 1) {
        for (const auto& f : faults) {
            ADD_FAILURE() << f.Rule << ": " << f.Detail;
        }
    }
    return faults.size() == 1 ? faults[0] : platform::VerifierFaultRecord{};
}

// Restores the pool's special-pool settings when a test changed them.
struct SpecialPoolSettings {
    explicit SpecialPoolSettings(bool frontGuards) : Previous(platform::PoolSetFrontGuards(frontGuards)) {}
    ~SpecialPoolSettings()
    {
        platform::PoolSetFrontGuards(Previous);
        platform::PoolResetQuarantineLimits();
    }
    bool Previous;
};

TEST(SpecialPool, FullUseOfEveryByteRaisesNothing)
{
    for (bool front : {false, true}) {
        SpecialPoolSettings settings(front);
        for (SIZE_T size : {0, 1, 15, 16, 17, 63, 64, 65, 4096}) {
            for (POOL_TYPE type : {NonPagedPoolNx, PagedPool, NonPagedPoolNxCacheAligned}) {
                auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(type, size, kTagA));
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (type == NonPagedPoolNxCacheAligned ? 64 : 16), 0u);
                for (SIZE_T i = 0; i < size; ++i) {
                    p[i] = static_cast<UCHAR>(i);
                }
                ExFreePoolWithTag(p, kTagA);
            }
        }
        platform::PoolVerifyAll();
        // The zero-byte allocations are their callers' faults (one per type), and the only ones.
        EXPECT_EQ(platform::VerifierFaultCount("POOL_ZERO_SIZE"), 3u) << "front guards " << front;
        EXPECT_EQ(platform::VerifierFaultCount(), 3u) << "front guards " << front;
        platform::VerifierTakeFaults();
    }
}

TEST(SpecialPool, OverrunsAndUnderrunsAreReportedAtFreeWithTheOwner)
{
    platform::PoolOwnChecksOnly ownChecks;
    struct Case {
        bool FrontGuards;
        SIZE_T Size;
        ptrdiff_t Offset;  // written, relative to the block's start
        const char* Rule;
        const char* Where;  // in the detail
    };
    const Case cases[] = {
        {false, 40, 40, "POOL_OVERRUN", "offset 40"},  // the byte just past the end
        {false, 40, 55, "POOL_OVERRUN", "offset 55"},  // the last guard byte of the minimum
        {false, 0, 0, "POOL_OVERRUN", "offset 0"},     // a zero-sized block has no byte of its own
        {true, 40, 40, "POOL_OVERRUN", "offset 40"},
        {true, 40, -1, "POOL_UNDERRUN", "byte 1 before"},
        {true, 32, -16, "POOL_UNDERRUN", "byte 16 before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.Size << " offset " << c.Offset);
        SpecialPoolSettings settings(c.FrontGuards);
        const uint64_t serial = platform::PoolCurrentSerial() + 1;
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.Size, kTagB));
        ASSERT_NE(p, nullptr);
        if (c.Size == 0) {
            EXPECT_EQ(OnlyFault().Rule, "POOL_ZERO_SIZE");  // the allocation's own fault comes first
        }
        p[c.Offset] = 0;
        ExFreePoolWithTag(p, kTagB);
        const auto fault = OnlyFault();
        EXPECT_EQ(fault.Rule, c.Rule);
        EXPECT_NE(fault.Detail.find(c.Where), std::string::npos) << fault.Detail;
        const std::string owner = "tag 'TstB', " + std::to_string(c.Size) + " bytes, allocation #" +
                                  std::to_string(serial);
        EXPECT_NE(fault.Detail.find(owner), std::string::npos) << fault.Detail;
    }
}

TEST(SpecialPool, OverrunOfALiveBlockIsReportedAtTheEndOfTheTest)
{
    platform::PoolOwnChecksOnly ownChecks;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTagA));
    p[24] = 1;
    platform::PoolVerifyAll();  // what the harness runs after every test
    const auto fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_OVERRUN");
    EXPECT_NE(fault.Detail.find("at the end of the test"), std::string::npos) << fault.Detail;
    p[24] = POOL_GUARD_BYTE;
    ExFreePoolWithTag(p, kTagA);
}

// Where a block is handed on (an IRP sent, a transfer buffer given to the bus) its guards are
// checked: a write past a block's end is reported there, blamed on the block it ran past also when
// it is found at the front guard of the block above, and reported once.
TEST(SpecialPool, AHandedOnBlockNamesTheBlockWrittenPastItsEnd)
{
    platform::PoolOwnChecksOnly ownChecks;
    constexpr SIZE_T SIZE = 96;
    // Two blocks of one size side by side: no whole block fits between them.
    std::vector<UCHAR*> blocks;
    UCHAR* a = nullptr;
    UCHAR* b = nullptr;
    for (int i = 0; i < 4096 && b == nullptr; ++i) {
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE, kTagA));
        ASSERT_NE(p, nullptr);
        if (!blocks.empty() && p > blocks.back() && static_cast<SIZE_T>(p - blocks.back()) < 2 * (SIZE + 32)) {
            a = blocks.back();
            b = p;
        }
        blocks.push_back(p);
    }
    ASSERT_NE(b, nullptr);
    auto address = [](const void* p) {
        char text[32];
        snprintf(text, sizeof text, "block %p (", p);
        return std::string(text);
    };
    struct Case {
        const char* What;
        UCHAR* From;
        UCHAR* To;  // written: [From, To)
        UCHAR* HandedOn;
        const char* Rule;
        UCHAR* Blamed;
        bool IntoTheNext;
    };
    const Case cases[] = {
        {"past the end, found at the block itself", a + SIZE, a + SIZE + 1, a, "POOL_OVERRUN", a, false},
        {"on into the front guard of the block above", a + SIZE, b, b, "POOL_OVERRUN", a, true},
        {"on into the bytes of the block above", a + SIZE, b + 8, b, "POOL_OVERRUN", a, true},
        {"only the front guard of the block above", b - 1, b, b, "POOL_UNDERRUN", b, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::memset(c.From, 0x5A, static_cast<size_t>(c.To - c.From));
        platform::PoolCheckBlockAt(c.HandedOn, "handed on");
        const auto fault = OnlyFault();
        EXPECT_EQ(fault.Rule, c.Rule);
        EXPECT_EQ(fault.Detail.rfind(address(c.Blamed), 0), 0u) << fault.Detail;
        EXPECT_NE(fault.Detail.find("(handed on)"), std::string::npos) << fault.Detail;
        EXPECT_EQ(fault.Detail.find("on into " + address(b)) != std::string::npos, c.IntoTheNext) << fault.Detail;
        // The guards are whole again: the run is one fault.
        platform::PoolVerifyAll();
        EXPECT_EQ(platform::VerifierFaultCount(), 0u);
    }
    for (UCHAR* p : blocks) {
        ExFreePoolWithTag(p, kTagA);
    }
    platform::PoolVerifyAll();
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);
}

// A dangling write lands in the quarantined block of its owner, never in a later owner's block;
// it is reported when the block leaves the quarantine, naming the owner that freed it. Paged
// blocks alike, whose pages the pool checks through a view of its own.
TEST(SpecialPool, WriteAfterFreeIsReportedAtTheOwnerNotAtTheNextUser)
{
    platform::PoolOwnChecksOnly ownChecks;
    for (POOL_TYPE type : {NonPagedPoolNx, PagedPool})
    for (bool evictedByLimit : {true, false}) {
        SCOPED_TRACE(std::string(type == PagedPool ? "paged, " : "non-paged, ") +
                     (evictedByLimit ? "evicted by the quarantine limit" : "found at the end of the test"));
        SpecialPoolSettings settings(false);
        platform::PoolSetQuarantineLimits(evictedByLimit ? 1 : 64, 1 << 20);
        const uint64_t serial = platform::PoolCurrentSerial() + 1;
        auto* stale = static_cast<UCHAR*>(ExAllocatePoolWithTag(type, 64, kTagA));
        ExFreePoolWithTag(stale, kTagA);
        EXPECT_EQ(stale[10], POOL_FREED_BYTE);
        stale[10] = 0x42;  // the bug: a write through a pointer kept after the free
        auto* next = static_cast<UCHAR*>(ExAllocatePoolWithTag(type, 64, kTagB));
        EXPECT_NE(next, stale);  // the quarantine keeps the address from being handed out again
        std::memset(next, 0, 64);
        ExFreePoolWithTag(next, kTagB);  // pushes the stale block out when the limit is 1
        if (!evictedByLimit) {
            EXPECT_EQ(platform::VerifierFaultCount(), 0u);
            platform::PoolVerifyAll();
        }
        const auto fault = OnlyFault();
        EXPECT_EQ(fault.Rule, "POOL_WRITE_AFTER_FREE");
        EXPECT_NE(fault.Detail.find("tag 'TstA', 64 bytes, allocation #" + std::to_string(serial)), std::string::npos)
            << fault.Detail;
        EXPECT_NE(fault.Detail.find("offset 10"), std::string::npos) << fault.Detail;
        platform::PoolVerifyAll();
        EXPECT_EQ(platform::PoolQuarantineCount(), 0u);
    }
}

TEST(SpecialPool, DoubleFreeAndInteriorFreeNameTheBlock)
{
    const uint64_t serial = platform::PoolCurrentSerial() + 1;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA));
    ExFreePool(p + 8);
    auto fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_FREE_UNKNOWN");
    EXPECT_NE(fault.Detail.find("offset 8 inside"), std::string::npos) << fault.Detail;
    EXPECT_EQ(platform::PoolLiveCount(kTagA), 1u);  // the block itself is untouched

    ExFreePoolWithTag(p, kTagA);
    ExFreePoolWithTag(p, kTagA);
    fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_DOUBLE_FREE");
    EXPECT_NE(fault.Detail.find("tag 'TstA', 32 bytes, allocation #" + std::to_string(serial)), std::string::npos)
        << fault.Detail;
    platform::PoolVerifyAll();  // the second free changed nothing in the quarantined block
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);
}

// A large block's pages given back (past the quarantine) serve the next block of its size, filled
// and guarded as a new block: a write past its end is named with its new owner. What the pool
// keeps so stays within its bound; the rest goes back to the system.
TEST(Pool, ALargeBlocksPagesServeTheNextBlockOfItsSizeAsANewBlock)
{
    platform::PoolOwnChecksOnly ownChecks;
    SpecialPoolSettings settings(true);
    platform::PoolSetQuarantineLimits(0, 0);  // a freed block is released at once
    constexpr SIZE_T kSize = 300001;
    auto* first = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kSize, kTagA));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x11, kSize);
    ExFreePoolWithTag(first, kTagA);
    const uint64_t serial = platform::PoolCurrentSerial() + 1;
    auto* next = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kSize, kTagB));
    ASSERT_EQ(next, first);
    SIZE_T poisoned = 0;
    for (SIZE_T i = 0; i < kSize; ++i) {
        poisoned += next[i] == POOL_POISON_BYTE ? 1 : 0;
    }
    EXPECT_EQ(poisoned, kSize);
    next[kSize] = 0;  // the bug: one byte past the end
    ExFreePoolWithTag(next, kTagB);
    const auto fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_OVERRUN");
    EXPECT_NE(fault.Detail.find("tag 'TstB', 300001 bytes, allocation #" + std::to_string(serial)), std::string::npos)
        << fault.Detail;

    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T{2} << 20, kTagA));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void* b : blocks) {
        ExFreePoolWithTag(b, kTagA);
    }
    const size_t kept = platform::detail::PoolRegionLargeKeptBytes();
    EXPECT_LE(kept, platform::detail::POOL_REGION_LARGE_KEPT_BYTES);
    EXPECT_GT(kept, platform::detail::POOL_REGION_LARGE_KEPT_BYTES - (size_t{3} << 20));
}

TEST(Pool, LeakReportNamesTheTag)
{
    uint64_t serial = platform::PoolCurrentSerial();
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 24, MakePoolTag("Lis\0"));
    EXPECT_EQ(platform::PoolLiveSince(serial), 1u);
    EXPECT_EQ(platform::PoolLeakReport(serial), "tag 'Lis\\0': 1 block(s), 24 bytes; ");
    ExFreePool(p);
    EXPECT_EQ(platform::PoolLiveSince(serial), 0u);
}

}  // namespace

#include "platform/nt/Lookaside.h"
#include "platform/nt/Sync.h"

namespace {

TEST(Lookaside, EntriesArePoolBlocksWithTheListTag)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 152, MakePoolTag("URB "), 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    ULONG tag = 0;
    POOL_TYPE type = PagedPool;
    SIZE_T size = 0;
    ASSERT_TRUE(platform::PoolQueryBlock(a, &tag, &type, &size));
    EXPECT_EQ(tag, MakePoolTag("URB "));
    EXPECT_EQ(type, NonPagedPoolNx);
    EXPECT_EQ(size, 152u);
    platform::PoolFailNextWithTag(MakePoolTag("URB "));
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);

    ExDeleteNPagedLookasideList(&list);  // one entry still out
    auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "LOOKASIDE");
    ExFreePoolWithTag(a, MakePoolTag("URB "));
}

// Entries are pool blocks of the list's tag, so the special pool guards each one.
TEST(Lookaside, EntryOverrunAndDoubleFreeAreReportedWithTheListTag)
{
    platform::PoolOwnChecksOnly ownChecks;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 152, MakePoolTag("URB "), 0);
    auto* a = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(&list));
    auto* b = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(&list));
    a[152] = 0;
    ExFreeToNPagedLookasideList(&list, a);
    auto fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_OVERRUN");
    EXPECT_NE(fault.Detail.find("tag 'URB ', 152 bytes"), std::string::npos) << fault.Detail;

    ExFreeToNPagedLookasideList(&list, b);
    ExFreeToNPagedLookasideList(&list, b);
    fault = OnlyFault();
    EXPECT_EQ(fault.Rule, "POOL_DOUBLE_FREE");
    EXPECT_NE(fault.Detail.find("tag 'URB '"), std::string::npos) << fault.Detail;
    InterlockedIncrement(&list.Outstanding);  // the list counted the second return too
    ExDeleteNPagedLookasideList(&list);
}

}  // namespace

namespace {

constexpr ULONG kPagedTag = MakePoolTag("PgPr");

struct PagedTouch {
    volatile UCHAR* Block;
    UCHAR Seen = 0;
};

VOID TouchPagedInDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* touch = static_cast<PagedTouch*>(context);
    touch->Seen = touch->Block[100];
}

// Paged pool touched above APC_LEVEL is named at the access (with the block's tag), whether the
// thread raised by a spin lock or runs a DPC; touched at PASSIVE_LEVEL, after any raise, it is not.
TEST(PagedPool, TouchedAboveApcLevelIsNamedAtTheAccess)
{
    auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, 6000, kPagedTag));
    ASSERT_NE(block, nullptr);
    if (!platform::detail::PagedArenaContains(const_cast<UCHAR*>(block))) {
        ExFreePoolWithTag(const_cast<UCHAR*>(block), kPagedTag);
        GTEST_SKIP() << "paged pool is not protected in this build";
    }
    block[0] = 1;
    block[5000] = 2;

    // The correct twin: raised and lowered again, the thread touches it at PASSIVE_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeLowerIrql(old);
    EXPECT_EQ(block[0], 1);
    block[5000] = 3;
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);

    // Under a spin lock: the write is named, once for its page; the access itself completes.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLock(&lock, &old);
    block[10] = 4;
    const UCHAR again = block[11];
    KeReleaseSpinLock(&lock, old);
    auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "PAGED_POOL_IRQL");
    EXPECT_NE(faults[0].Detail.find("tag 'PgPr'"), std::string::npos) << faults[0].Detail;
    EXPECT_NE(faults[0].Detail.find("offset 10 at IRQL 2"), std::string::npos) << faults[0].Detail;
    EXPECT_EQ(block[10], 4);
    EXPECT_EQ(again, POOL_POISON_BYTE);

    // A DPC reading it.
    PagedTouch touch{block};
    KDPC dpc;
    KeInitializeDpc(&dpc, TouchPagedInDpc, &touch);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(touch.Seen, POOL_POISON_BYTE);
    faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "PAGED_POOL_IRQL");
    EXPECT_NE(faults[0].Detail.find("offset 100 at IRQL 2"), std::string::npos) << faults[0].Detail;

    ExFreePoolWithTag(const_cast<UCHAR*>(block), kPagedTag);
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);
}

// A paged block of its own pages, or null (and the test skipped) where paged pool is not protected.
volatile UCHAR* ProtectedPagedBlock()
{
    auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, kPagedTag));
    if (block != nullptr && !platform::detail::PagedArenaContains(const_cast<UCHAR*>(block))) {
        ExFreePoolWithTag(const_cast<UCHAR*>(block), kPagedTag);
        return nullptr;
    }
    return block;
}

void RaiseAndLower()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeLowerIrql(old);
}

// Raised, the thread finds the page it opened closed. A lowering opens nothing: the first touch at
// PASSIVE_LEVEL after a raise takes one fault, which opens the whole block (every page of it), so
// going on with it costs nothing more until the next raise. A raise with nothing opened since costs
// no call.
TEST(PagedPool, ARaiseClosesWhatWasOpenedAndATouchAtPassiveOpensTheBlock)
{
    volatile UCHAR* block = ProtectedPagedBlock();
    if (block == nullptr) GTEST_SKIP() << "paged pool is not protected in this build";
    block[0] = 1;

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    block[1] = 2;
    KeLowerIrql(old);
    auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "PAGED_POOL_IRQL");
    EXPECT_NE(faults[0].Detail.find("offset 1 at IRQL 2"), std::string::npos) << faults[0].Detail;

    // Closed again by the next raise, and not opened by the lowering: the first touch at
    // PASSIVE_LEVEL takes a fault, the next none.
    RaiseAndLower();
    platform::PagedPoolCounts before = platform::PoolPagedCounts();
    EXPECT_EQ(block[1], 2);
    block[2] = 3;
    platform::PagedPoolCounts after = platform::PoolPagedCounts();
    EXPECT_EQ(after.Faults, before.Faults + 1);
    EXPECT_EQ(after.Openings, before.Openings + 1);
    // So again after each raise: a thread going on with its block is given nothing back in bulk.
    for (int round = 0; round < 3; ++round) {
        RaiseAndLower();
        before = platform::PoolPagedCounts();
        block[2] = 3;
        after = platform::PoolPagedCounts();
        EXPECT_EQ(after.Faults, before.Faults + 1);
    }
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);

    // Closed by each raise whoever opened it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    block[3] = 4;
    KeLowerIrql(old);
    faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "PAGED_POOL_IRQL");

    RaiseAndLower();  // closes what the fault opened
    before = platform::PoolPagedCounts();
    RaiseAndLower();
    after = platform::PoolPagedCounts();
    EXPECT_EQ(after.Closings, before.Closings);
    EXPECT_EQ(after.Openings, before.Openings);
    ExFreePoolWithTag(const_cast<UCHAR*>(block), kPagedTag);

    // A block of several pages comes back whole with one fault, and only that block: the next
    // block's page stays closed (its touch at DISPATCH_LEVEL is still named).
    const size_t size = 3 * 4096;
    auto* wide = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kPagedTag));
    volatile UCHAR* next = ProtectedPagedBlock();
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(next, nullptr);
    next[0] = 1;
    RaiseAndLower();
    before = platform::PoolPagedCounts();
    for (size_t i = 0; i < size; i += 512) wide[i] = 5;
    after = platform::PoolPagedCounts();
    EXPECT_EQ(after.Faults, before.Faults + 1);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    next[2] = 6;
    KeLowerIrql(old);
    faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].Detail.find("offset 2 at IRQL 2"), std::string::npos) << faults[0].Detail;
    ExFreePoolWithTag(const_cast<UCHAR*>(wide), kPagedTag);
    ExFreePoolWithTag(const_cast<UCHAR*>(next), kPagedTag);
}

// The pool fills, checks and releases a paged block through its own view of the pages: a free
// (and the release from the quarantine) opens none of the block's closed pages and faults on none,
// and a write past the block's end is still found there.
TEST(PagedPool, ThePoolsOwnChecksOpenNoPage)
{
    platform::PoolOwnChecksOnly ownChecks;
    platform::PoolSetQuarantineLimits(0, 0);  // a freed block is released at once
    bool protectedPool = false;
    std::thread fresh([&protectedPool] {
        volatile UCHAR* block = ProtectedPagedBlock();
        if (block == nullptr) return;
        protectedPool = true;
        block[0] = 1;
        block[64] = 0x42;  // the bug: one byte past the end
        RaiseAndLower();   // closes the block's page
        const platform::PagedPoolCounts before = platform::PoolPagedCounts();
        ExFreePoolWithTag(const_cast<UCHAR*>(block), kPagedTag);
        const platform::PagedPoolCounts after = platform::PoolPagedCounts();
        EXPECT_EQ(after.Openings, before.Openings);
        EXPECT_EQ(after.Faults, before.Faults);
    });
    fresh.join();
    platform::PoolResetQuarantineLimits();
    if (!protectedPool) GTEST_SKIP() << "paged pool is not protected in this build";
    const auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "POOL_OVERRUN");
    EXPECT_NE(faults[0].Detail.find("tag 'PgPr'"), std::string::npos) << faults[0].Detail;
    EXPECT_NE(faults[0].Detail.find("offset 64"), std::string::npos) << faults[0].Detail;
}

bool Within(std::chrono::seconds limit, const std::atomic<bool>& flag)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// While another thread runs above APC_LEVEL, this thread's lowerings and its touches at
// PASSIVE_LEVEL of its own block open nothing else: the raised thread's touch of a closed page is
// still named.
TEST(PagedPool, WhileAnotherThreadRunsRaisedPagesAreNotOpenedForIt)
{
    volatile UCHAR* mine = ProtectedPagedBlock();
    volatile UCHAR* theirs = ProtectedPagedBlock();
    if (mine == nullptr || theirs == nullptr) {
        if (mine != nullptr) ExFreePoolWithTag(const_cast<UCHAR*>(mine), kPagedTag);
        if (theirs != nullptr) ExFreePoolWithTag(const_cast<UCHAR*>(theirs), kPagedTag);
        GTEST_SKIP() << "paged pool is not protected in this build";
    }
    theirs[0] = 1;
    RaiseAndLower();
    mine[0] = 1;

    std::atomic<bool> raised{false};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        raised = true;
        if (Within(std::chrono::seconds(10), go)) theirs[10] = 2;
        KeLowerIrql(old);
        done = true;
    });
    ASSERT_TRUE(Within(std::chrono::seconds(10), raised));
    RaiseAndLower();
    mine[1] = 2;
    go = true;
    EXPECT_TRUE(Within(std::chrono::seconds(10), done));
    other.join();

    auto faults = platform::VerifierTakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Rule, "PAGED_POOL_IRQL");
    EXPECT_NE(faults[0].Detail.find("offset 10 at IRQL 2"), std::string::npos) << faults[0].Detail;
    ExFreePoolWithTag(const_cast<UCHAR*>(mine), kPagedTag);
    ExFreePoolWithTag(const_cast<UCHAR*>(theirs), kPagedTag);
}

}  // namespace
