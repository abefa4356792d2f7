/*
 * Exercises the emulated memory descriptor lists: pages allocated for an MDL, pool buffers
 * described and locked by one, kernel and user views mapped from them, partial MDLs carved from a
 * source, and the verifier rule each misuse reports. The helpers allocate pages from anywhere in
 * physical memory and free them in two steps. They also map and unmap user views inside one shared
 * user process, so a test that maps a view must unmap it there before freeing the pages. Live pool
 * counts and verifier fault counts at the end of each test show that nothing was left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/io/Io.h"
#include "platform/io/IoHost.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/PoolHost.h"

namespace {

// Tag of the pool buffers the lock tests describe; each is freed with ExFreePoolWithTag and this
// same tag.
constexpr ULONG kBufferTag = MakePoolTag("MdlT");

PMDL AllocatePages(SIZE_T bytes, ULONG flags = 0)
{
    // Zero low and skip bounds with a high bound of -1 put no limit on where the pages may lie.
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = -1;
    // Flags pass straight through; with MM_ALLOCATE_FULLY_REQUIRED a short run yields null instead
    // of a smaller MDL.
    return MmAllocatePagesForMdlEx(low, high, skip, bytes, MmCached, flags);
}

void FreePages(PMDL mdl)
{
    // The pages go back before the MDL that lists them is freed; calling IoFreeMdl alone on such
    // an MDL is reported as MDL_FREE_PAGES_LEFT.
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
}

// One user process for the whole run; its views are unmapped by each test, in it.
platform::ProcessId UserProcess()
{
    // A function-local static, so the process is created once, on the first call, and reused by
    // every test after it.
    static const platform::ProcessId process = platform::ProcessCreate(false);
    return process;
}

PVOID MapUser(PMDL mdl)
{
    // The scope makes the user process current, so the UserMode view lands in its address space.
    platform::ProcessScope scope(UserProcess());
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
}

void UnmapUser(PVOID view, PMDL mdl)
{
    // Unmapping needs the same process current, or the verifier reports MDL_UNMAP_WRONG_PROCESS.
    platform::ProcessScope scope(UserProcess());
    MmUnmapLockedPages(view, mdl);
}

TEST(MdlPages, EveryViewOfAllocatedPagesSeesTheOthersWrites)
{
    // Three pages plus 100 bytes spans four pages with the last only partly used, so the byte
    // count is not a whole number of pages.
    const SIZE_T bytes = 3 * PAGE_SIZE + 100;
    PMDL mdl = AllocatePages(bytes);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), bytes);
    // One allocation is one live block under the pages tag, whatever its size.
    EXPECT_EQ(platform::PoolLiveCount(platform::IO_PAGES_TAG), 1u);
    auto* kernel = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    auto* user = static_cast<UCHAR*>(MapUser(mdl));
    ASSERT_NE(kernel, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_NE(kernel, user);  // two mappings of the same pages
    // A second request returns the same system view rather than mapping another one.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), kernel);
    // A stride of 997 samples bytes 0, 997, 1994 and so on across all four pages without reading
    // each byte.
    for (SIZE_T i = 0; i < bytes; i += 997) {
        ASSERT_EQ(kernel[i], 0) << i;  // zeroed
    }
    // A write through either view must show up when read through the other.
    kernel[10] = 0x5A;
    user[bytes - 1] = 0xA5;
    EXPECT_EQ(user[10], 0x5A);
    EXPECT_EQ(kernel[bytes - 1], 0xA5);

    // A partial MDL over bytes 5000..6999, mapped on its own. Pages allocated for an MDL have no
    // virtual address (it reads as 0): the partial one is placed by its offset from it.
    const auto at5000 = reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl)) + 5000);
    PMDL part = IoAllocateMdl(at5000, 2000, FALSE, FALSE, nullptr);
    ASSERT_NE(part, nullptr);
    // Offsets are taken from the source's virtual address, so piece[0] and piece[1999] are source
    // bytes 5000 and 6999.
    IoBuildPartialMdl(mdl, part, at5000, 2000);
    EXPECT_EQ(MmGetMdlByteCount(part), 2000u);
    auto* piece = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(part, NormalPagePriority));
    ASSERT_NE(piece, nullptr);
    piece[0] = 0x11;
    piece[1999] = 0x22;
    EXPECT_EQ(user[5000], 0x11);
    EXPECT_EQ(kernel[6999], 0x22);
    IoFreeMdl(part);  // its own mapping goes with it

    // The user view, then the kernel view, are removed before the pages are freed; freeing mapped
    // pages is reported as MDL_FREE_PAGES_MAPPED.
    UnmapUser(user, mdl);
    MmUnmapLockedPages(kernel, mdl);
    FreePages(mdl);
    EXPECT_EQ(platform::PoolLiveCount(platform::IO_PAGES_TAG), 0u);
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);
}

// A run shorter than asked comes on request, described by its MDL's byte count; a caller that
// wants all or nothing gets nothing instead.
TEST(MdlPages, AShortRunIsHandedOutUnlessTheWholeRunIsRequired)
{
    const SIZE_T bytes = 3 * PAGE_SIZE + 100;
    // Only whole pages of the next run are handed out, so this allocation gets 3 pages and loses
    // the extra 100 bytes.
    platform::MmShortenNextPageRuns();
    PMDL mdl = AllocatePages(bytes);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 3u * PAGE_SIZE);
    FreePages(mdl);
    platform::MmShortenNextPageRuns();
    // When the whole run is required, the shortened run yields null instead.
    EXPECT_EQ(AllocatePages(bytes, MM_ALLOCATE_FULLY_REQUIRED), nullptr);
    // The shortening applies to one request, so the retry receives the full byte count.
    mdl = AllocatePages(bytes, MM_ALLOCATE_FULLY_REQUIRED);  // one request only
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), bytes);
    FreePages(mdl);
    EXPECT_EQ(platform::PoolLiveCount(platform::IO_PAGES_TAG), 0u);
}

TEST(MdlPages, LockedPoolBufferMapsWhereItIs)
{
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 3000, kBufferTag));
    PMDL mdl = IoAllocateMdl(buffer, 3000, FALSE, FALSE, nullptr);
    // Write access lets the user view write below; pool memory is already mapped, so the system
    // address is the buffer itself.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    auto* user = static_cast<UCHAR*>(MapUser(mdl));
    ASSERT_NE(user, nullptr);
    user[7] = 0x77;
    EXPECT_EQ(buffer[7], 0x77);
    // Part of it, at its end, with length 0 meaning "the rest".
    PMDL part = IoAllocateMdl(buffer + 1000, 2000, FALSE, FALSE, nullptr);
    // A length of 0 runs from buffer+1000 to the source's end: 3000 - 1000 = 2000 bytes.
    IoBuildPartialMdl(mdl, part, buffer + 1000, 0);
    EXPECT_EQ(MmGetMdlByteCount(part), 2000u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), buffer + 1000);
    IoFreeMdl(part);
    UnmapUser(user, mdl);
    // The MDL is unlocked before it is freed, since freeing a locked one is reported as
    // MDL_FREE_LOCKED; the buffer goes last.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(buffer, kBufferTag);
    EXPECT_EQ(platform::VerifierFaultCount(), 0u);
}

TEST(MdlPages, MisuseOfLocksAndMappingsIsNamed)
{
    // One 8192-byte buffer serves every case, and `over` builds a fresh MDL over all of it.
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8192, kBufferTag));
    const auto over = [&] { return IoAllocateMdl(buffer, 8192, FALSE, FALSE, nullptr); };
    struct Case {
        const char* name;
        std::function<void()> run;  // does the wrong thing and then cleans up
        const char* rule;
    };
    const Case cases[] = {
        {"freed while locked",
         [&] {
             PMDL mdl = over();
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             IoFreeMdl(mdl);
         },
         "MDL_FREE_LOCKED"},
        {"locked twice",
         [&] {
             PMDL mdl = over();
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             MmUnlockPages(mdl);
             IoFreeMdl(mdl);
         },
         "MDL_LOCKED_TWICE"},
        {"nonpaged pool probed",
         [&] {
             PMDL mdl = over();
             // Building for nonpaged pool marks the pages resident, so the probe after it is
             // reported as MDL_PROBE_RESIDENT.
             MmBuildMdlForNonPagedPool(mdl);
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             IoFreeMdl(mdl);
         },
         "MDL_PROBE_RESIDENT"},
        {"unlocked without a lock",
         [&] {
             PMDL mdl = over();
             MmUnlockPages(mdl);
             IoFreeMdl(mdl);
         },
         "MDL_UNLOCK_NOT_LOCKED"},
        {"unlocked while mapped into a process",
         [&] {
             PMDL mdl = over();
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             PVOID user = MapUser(mdl);
             MmUnlockPages(mdl);
             UnmapUser(user, mdl);
             IoFreeMdl(mdl);
         },
         "MDL_UNLOCK_MAPPED"},
        {"mapped without a lock",
         [&] {
             PMDL mdl = over();
             EXPECT_EQ(MapUser(mdl), nullptr);
             IoFreeMdl(mdl);
         },
         "MDL_MAP_NOT_LOCKED"},
        {"mapped to system space twice",
         [&] {
             PMDL mdl = over();
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             PVOID first = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
             // The second kernel mapping hands back the first view, and it is still reported.
             EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
                       first);
             MmUnmapLockedPages(first, mdl);
             MmUnlockPages(mdl);
             IoFreeMdl(mdl);
         },
         "MDL_MAPPED_TWICE"},
        {"unmapped twice",
         [&] {
             PMDL mdl = AllocatePages(PAGE_SIZE);
             PVOID user = MapUser(mdl);
             UnmapUser(user, mdl);
             UnmapUser(user, mdl);  // never a second munmap of a view that may be reused
             FreePages(mdl);
         },
         "MDL_UNMAP_NOT_MAPPED"},
        {"a user view unmapped outside its process",
         [&] {
             PMDL mdl = AllocatePages(PAGE_SIZE);
             // The view is unmapped with no process scope, although MapUser mapped it inside the
             // user process.
             MmUnmapLockedPages(MapUser(mdl), mdl);
             FreePages(mdl);
         },
         "MDL_UNMAP_WRONG_PROCESS"},
        {"pages freed while mapped",
         [&] {
             PMDL mdl = AllocatePages(PAGE_SIZE);
             // The view stays mapped while FreePages releases its pages.
             MapUser(mdl);
             FreePages(mdl);
         },
         "MDL_FREE_PAGES_MAPPED"},
        {"allocated pages freed with IoFreeMdl", [&] { IoFreeMdl(AllocatePages(PAGE_SIZE)); }, "MDL_FREE_PAGES_LEFT"},
        {"pages freed of a pool MDL",
         [&] {
             PMDL mdl = over();
             MmFreePagesFromMdl(mdl);
             IoFreeMdl(mdl);
         },
         "MDL_FREE_PAGES_NOT_ALLOCATED"},
        {"partial MDL past the source's end",
         [&] {
             PMDL mdl = over();
             // 8000 + 400 = 8400 runs 208 bytes past the 8192-byte source.
             PMDL part = IoAllocateMdl(buffer + 8000, 400, FALSE, FALSE, nullptr);
             IoBuildPartialMdl(mdl, part, buffer + 8000, 400);
             IoFreeMdl(part);
             IoFreeMdl(mdl);
         },
         "MDL_PARTIAL_RANGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // Taking the faults empties the list, so each case sees only the faults it raised itself.
        const auto faults = platform::VerifierTakeFaults();
        // When the count is not one, the message names the first and the last rule found.
        ASSERT_EQ(faults.size(), 1u) << (faults.empty() ? "" : faults[0].Rule + ", " + faults.back().Rule);
        EXPECT_EQ(faults[0].Rule, c.rule);
    }
    ExFreePoolWithTag(buffer, kBufferTag);
}

}  // namespace
