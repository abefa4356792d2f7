// Memory descriptor lists. What an MDL describes is either a buffer in this address space (pool,
// the caller's memory) or pages of MmAllocatePagesForMdlEx, which live in an anonymous shared
// file so that every mapping of them is a real view of its own onto the same memory.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/io/IoHost.h"
#include "platform/io/IoInternal.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Ob.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Verifier.h"

namespace {

// PAGE_SIZE is a power of two, so masking with it gives the offset within a page and its
// complement gives the page base.
constexpr uintptr_t PAGE_MASK = PAGE_SIZE - 1;

// With 4096-byte pages, 1 stays 4096, 4096 stays 4096 and 4097 becomes 8192.
uintptr_t RoundUp(uintptr_t n) { return (n + PAGE_MASK) & ~PAGE_MASK; }

// Pages of one MmAllocatePagesForMdlEx call; partial MDLs over them share it.
struct PageRun {
    // Shared by the allocating MDL and every partial MDL over it, so the descriptor closes only
    // when the last MdlState drops its pointer.
    int Fd = -1;
    size_t Bytes = 0;
    ~PageRun()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
};

// One view handed out for an MDL. DropMapping unmaps ViewBase/ViewBytes, while MmUnmapLockedPages
// matches on Address and Mode.
struct Mapping {
    PVOID Address;        // what the caller got
    void* ViewBase;       // the view made for it (null: the buffer itself)
    size_t ViewBytes;
    KPROCESSOR_MODE Mode;
    platform::ProcessId Process;  // a user view's process
};

// Keyed by MDL address in MdlTable. An MDL has an entry only once it is mapped, allocates pages or
// is made partial.
struct MdlState {
    std::shared_ptr<PageRun> Pages;  // null: the MDL describes memory of this address space
    size_t PagesOffset = 0;          // of the MDL's first byte within the pages
    void* PagesMarker = nullptr;     // the IO_PAGES_TAG block of the MDL that allocated the pages
    std::vector<Mapping> Mappings;
};

struct MdlTable {
    std::mutex Lock;
    std::unordered_map<PMDL, MdlState> States;
};

// Counts of injected failures set by MmFailNextUserMapping and MmShortenNextPageRuns; each
// affected call uses one.
std::atomic<unsigned> g_failUserMappings{0};
std::atomic<unsigned> g_shortPageRuns{0};

// Takes one of a counted injection; false when none is left.
bool TakeOne(std::atomic<unsigned>& counter)
{
    // compare_exchange_weak reloads n on failure, so a racing taker makes the loop retry with the
    // new count, and the counter never goes below zero.
    for (unsigned n = counter.load(); n != 0;) {
        if (counter.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

MdlTable& MdlRecords()
{
    static MdlTable* table = new MdlTable();  // never destroyed: threads may unmap at exit
    return *table;
}

// A mapping of the MDL's bytes: a fresh view of its pages, or the buffer itself.
bool MakeMapping(PMDL mdl, const MdlState& state, KPROCESSOR_MODE mode, Mapping* out)
{
    // The process is recorded so MmUnmapLockedPages can tell a view unmapped from another process
    // and MmUserViewsOf can count per process.
    out->Mode = mode;
    out->Process = mode == UserMode ? platform::CurrentProcess() : platform::KERNEL_PROCESS;
    if (state.Pages == nullptr) {
        out->Address = MmGetMdlVirtualAddress(mdl);
        out->ViewBase = nullptr;
        out->ViewBytes = 0;
        return true;
    }
    // PagesOffset 0x1234 with ByteCount 0x2000 maps from file offset 0x1000, returns view+0x234
    // and maps RoundUp(0x2234) = 0x3000 bytes, since mmap needs a page-aligned offset.
    const size_t first = state.PagesOffset & ~PAGE_MASK;
    const size_t inPage = state.PagesOffset & PAGE_MASK;
    const size_t bytes = RoundUp(inPage + mdl->ByteCount);
    // A 32-bit process sees its views below 4 GB.
    const int low = mode == UserMode && IoIs32bitProcess(nullptr) ? MAP_32BIT : 0;
    // MAP_SHARED on the memfd makes every view show and change the same pages.
    void* view =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | low, state.Pages->Fd, static_cast<off_t>(first));
    if (view == MAP_FAILED) {
        return false;
    }
    out->Address = static_cast<char*>(view) + inPage;
    out->ViewBase = view;
    out->ViewBytes = bytes;
    return true;
}

void DropMapping(const Mapping& mapping)
{
    if (mapping.ViewBase != nullptr) {
        munmap(mapping.ViewBase, mapping.ViewBytes);
    }
}

// A nonpaged-pool MDL keeps MappedSystemVa because MmBuildMdlForNonPagedPool set it to the buffer
// itself, which stays valid without a mapping.
void ForgetKernelMapping(PMDL mdl)
{
    mdl->MdlFlags &= static_cast<SHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0) {
        mdl->MappedSystemVa = nullptr;
    }
}

// Drops the mappings of `mode` (kernel, user, or both when `all`); returns how many there were.
size_t DropMappings(PMDL mdl, MdlState& state, bool all, KPROCESSOR_MODE mode)
{
    // Each kernel mapping dropped also clears the MDL's system-VA flags and address.
    size_t dropped = 0;
    auto& maps = state.Mappings;
    for (auto it = maps.begin(); it != maps.end();) {
        if (all || it->Mode == mode) {
            if (it->Mode == KernelMode) {
                ForgetKernelMapping(mdl);
            }
            DropMapping(*it);
            it = maps.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

size_t CountMappings(const MdlState& state, KPROCESSOR_MODE mode)
{
    size_t n = 0;
    for (const auto& m : state.Mappings) {
        n += m.Mode == mode ? 1 : 0;
    }
    return n;
}

// Pages that stay put: locked, never paged, allocated for the MDL, or a part of such.
bool Resident(PMDL mdl)
{
    return (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_ALLOCATED | MDL_PARTIAL)) != 0;
}

// Already-mapped and nonpaged-pool MDLs return MappedSystemVa without adding a mapping, so a
// repeated call creates no new view.
PVOID MapKernel(PMDL mdl, const char* call)
{
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return mdl->MappedSystemVa;
    }
    if (!Resident(mdl)) {
        platform::VerifierFault("MDL_MAP_NOT_LOCKED", "%s on MDL %p, whose pages are not locked", call,
                                static_cast<void*>(mdl));
        return nullptr;
    }
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    // operator[] creates an empty state for an MDL seen for the first time, whose null Pages makes
    // the mapping the buffer itself.
    MdlState& state = t.States[mdl];
    Mapping mapping;
    if (!MakeMapping(mdl, state, KernelMode, &mapping)) {
        return nullptr;
    }
    state.Mappings.push_back(mapping);
    mdl->MappedSystemVa = mapping.Address;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // IoFreeMdl excuses a kernel mapping of a partial MDL only when this flag is set.
    if ((mdl->MdlFlags & MDL_PARTIAL) != 0) {
        mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    }
    return mapping.Address;
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    // A zero length yields no MDL rather than an empty one.
    if (Length == 0) {
        return nullptr;
    }
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), platform::IO_MDL_TAG));
    if (mdl == nullptr) {
        return nullptr;
    }
    {
        // An MDL of pages freed with ExFreePool leaves its state behind; it is not this one's.
        MdlTable& t = MdlRecords();
        std::lock_guard<std::mutex> guard(t.Lock);
        t.States.erase(mdl);
    }
    std::memset(mdl, 0, sizeof(MDL));
    const auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    // For VirtualAddress 0x7000012345678, StartVa is 0x7000012345000 and ByteOffset is 0x678.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~PAGE_MASK);
    mdl->ByteOffset = static_cast<ULONG>(va & PAGE_MASK);
    mdl->ByteCount = Length;
    // A primary buffer replaces Irp->MdlAddress, while a secondary one is appended at the end of
    // the Next chain.
    if (Irp != nullptr) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* link = &Irp->MdlAddress;
            while (*link != nullptr) {
                link = &(*link)->Next;
            }
            *link = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    // The faults only report; the MDL is still torn down and freed below.
    if ((Mdl->MdlFlags & MDL_PAGES_ALLOCATED) != 0) {
        platform::VerifierFault("MDL_FREE_PAGES_LEFT",
                                "MDL %p freed with its pages still allocated (MmFreePagesFromMdl first)",
                                static_cast<void*>(Mdl));
    } else if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        platform::VerifierFault("MDL_FREE_LOCKED", "MDL %p freed with its pages still locked (MmUnlockPages first)",
                                static_cast<void*>(Mdl));
    }
    {
        MdlTable& t = MdlRecords();
        std::lock_guard<std::mutex> guard(t.Lock);
        auto it = t.States.find(Mdl);
        if (it != t.States.end()) {
            MdlState& state = it->second;
            const size_t user = CountMappings(state, UserMode);
            const size_t kernel = CountMappings(state, KernelMode);
            const bool partialKernel = (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0;
            // The fault's kernel count is shown as zero when the MDL's kernel mapping was a
            // partial one.
            if (user != 0 || (kernel != 0 && !partialKernel)) {
                platform::VerifierFault("MDL_FREE_MAPPED", "MDL %p freed with %zu user and %zu kernel mapping(s) left",
                                        static_cast<void*>(Mdl), user, partialKernel ? size_t{0} : kernel);
            }
            // Every remaining view is unmapped, so no view outlives the state that records it.
            DropMappings(Mdl, state, true, KernelMode);
            if (state.PagesMarker != nullptr) {
                ExFreePoolWithTag(state.PagesMarker, platform::IO_PAGES_TAG);
            }
            t.States.erase(it);
        }
    }
    ExFreePoolWithTag(Mdl, platform::IO_MDL_TAG);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    // The buffer is its own system address, so no mapping is ever made for this MDL.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Offsets are measured from the source's virtual address, and a Length of 0 means up to the
// source's end.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "IoBuildPartialMdl");
    const auto source = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(SourceMdl));
    const auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
    const uintptr_t offset = va - source;
    // va < source is tested first because offset wraps when va is below source. With a source
    // ByteCount of 0x3000, offset 0x1000 and Length 0 gives 0x2000 bytes, while offset 0x3000 with
    // Length 0 is out of range.
    if (va < source || offset > SourceMdl->ByteCount ||
        (Length == 0 ? offset == SourceMdl->ByteCount : Length > SourceMdl->ByteCount - offset)) {
        platform::VerifierFault("MDL_PARTIAL_RANGE",
                                "IoBuildPartialMdl for %u bytes at offset %lld of MDL %p, which describes %u",
                                static_cast<unsigned>(Length), static_cast<long long>(va - source),
                                static_cast<void*>(SourceMdl), static_cast<unsigned>(SourceMdl->ByteCount));
        return;
    }
    if (Length == 0) {
        Length = static_cast<ULONG>(SourceMdl->ByteCount - offset);
    }
    TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~PAGE_MASK);
    TargetMdl->ByteOffset = static_cast<ULONG>(va & PAGE_MASK);
    TargetMdl->ByteCount = Length;
    // Only the nonpaged-pool flag is inherited from the source, and the partial MDL's system
    // address is then simply VirtualAddress.
    TargetMdl->MdlFlags = static_cast<SHORT>(MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
    TargetMdl->MappedSystemVa =
        (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0 ? VirtualAddress : nullptr;
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto from = t.States.find(SourceMdl);
    // The target's earlier state is replaced, so a reused target starts with no mappings or pages.
    MdlState& target = t.States[TargetMdl];
    target = MdlState{};
    // Partials of partials add offsets. A source at PagesOffset 0x1000 and an offset of 0x800
    // gives 0x1800 into the same PageRun.
    if (from != t.States.end() && from->second.Pages != nullptr) {
        target.Pages = from->second.Pages;
        target.PagesOffset = from->second.PagesOffset + offset;
    }
}

// Only a partial MDL that MapKernel mapped has a kernel view to drop here.
VOID MmPrepareMdlForReuse(PMDL Mdl)
{
    if ((Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) == 0) {
        return;
    }
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.States.find(Mdl);
    if (it != t.States.end()) {
        DropMappings(Mdl, it->second, false, KernelMode);
    }
    ForgetKernelMapping(Mdl);
}

// Only flags change here; the buffer is not read or touched.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    UNREFERENCED_PARAMETER(AccessMode);
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    PMDL mdl = MemoryDescriptorList;
    // Memory that never pages may not be probed, and a partial MDL takes its residency from its
    // source.
    if ((mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_ALLOCATED | MDL_PARTIAL)) != 0) {
        platform::VerifierFault("MDL_PROBE_RESIDENT",
                                "MmProbeAndLockPages on MDL %p, which describes pages that are never paged "
                                "(nonpaged pool, allocated pages or a partial MDL)",
                                static_cast<void*>(mdl));
        return;
    }
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        platform::VerifierFault("MDL_LOCKED_TWICE", "MmProbeAndLockPages on MDL %p, whose pages are locked already",
                                static_cast<void*>(mdl));
        return;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    // Any access other than IoReadAccess marks the MDL for writing.
    if (Operation != IoReadAccess) {
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
    }
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    PMDL mdl = MemoryDescriptorList;
    // Allocated pages are never locked by probing, so they fail this check even if the locked flag
    // is set.
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0 || (mdl->MdlFlags & MDL_PAGES_ALLOCATED) != 0) {
        platform::VerifierFault("MDL_UNLOCK_NOT_LOCKED", "MmUnlockPages on MDL %p, whose pages were not probed and locked",
                                static_cast<void*>(mdl));
        return;
    }
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.States.find(mdl);
    if (it != t.States.end()) {
        if (const size_t user = CountMappings(it->second, UserMode); user != 0) {
            platform::VerifierFault("MDL_UNLOCK_MAPPED", "MmUnlockPages on MDL %p with %zu user mapping(s) left",
                                    static_cast<void*>(mdl), user);
        }
        // User views are reported but kept, while kernel views are unmapped because MapKernel
        // required the pages to be locked.
        DropMappings(mdl, it->second, false, KernelMode);
    }
    mdl->MdlFlags &= static_cast<SHORT>(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION));
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                             SIZE_T TotalBytes, MEMORY_CACHING_TYPE CacheType, ULONG Flags)
{
    UNREFERENCED_PARAMETER(LowAddress);
    UNREFERENCED_PARAMETER(HighAddress);
    UNREFERENCED_PARAMETER(SkipBytes);
    UNREFERENCED_PARAMETER(CacheType);
    platform::IrqlCheckAtMost(APC_LEVEL, "MmAllocatePagesForMdlEx");
    // The bound keeps TotalBytes within the ULONG ByteCount that IoAllocateMdl takes.
    if (TotalBytes == 0 || TotalBytes > 0xFFFFF000u) {
        return nullptr;
    }
    // The pages always come zeroed; they may come short of what was asked, unless the caller
    // wants all or nothing.
    if (TakeOne(g_shortPageRuns)) {
        // An injected short run gives one page less. A request for 10000 bytes rounds to 12288 and
        // gets 8192. A single page, or MM_ALLOCATE_FULLY_REQUIRED, makes it fail instead.
        if ((Flags & MM_ALLOCATE_FULLY_REQUIRED) != 0 || RoundUp(TotalBytes) <= PAGE_SIZE) {
            return nullptr;
        }
        TotalBytes = RoundUp(TotalBytes) - PAGE_SIZE;
    }
    auto pages = std::make_shared<PageRun>();
    pages->Bytes = RoundUp(TotalBytes);
    // ftruncate extends the new memfd with zero-filled pages.
    pages->Fd = memfd_create("kvx-mdl-pages", MFD_CLOEXEC);
    // On failure the shared_ptr is released and ~PageRun closes any open descriptor.
    if (pages->Fd < 0 || ftruncate(pages->Fd, static_cast<off_t>(pages->Bytes)) != 0) {
        return nullptr;
    }
    // A one-byte pool block under IO_PAGES_TAG stands for the pages while they exist;
    // MmFreePagesFromMdl or IoFreeMdl frees it.
    void* marker = ExAllocatePoolWithTag(NonPagedPoolNx, 1, platform::IO_PAGES_TAG);
    if (marker == nullptr) {
        return nullptr;
    }
    // A null address gives StartVa 0 and ByteOffset 0, so the MDL's bytes are reached only through
    // views of the memfd.
    PMDL mdl = IoAllocateMdl(nullptr, static_cast<ULONG>(TotalBytes), FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        ExFreePoolWithTag(marker, platform::IO_PAGES_TAG);
        return nullptr;
    }
    // The flags are overwritten so that only MDL_PAGES_ALLOCATED is set.
    mdl->MdlFlags = MDL_PAGES_ALLOCATED;
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    MdlState& state = t.States[mdl];
    state.Pages = std::move(pages);
    state.PagesMarker = marker;
    return mdl;
}

PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                           SIZE_T TotalBytes)
{
    return MmAllocatePagesForMdlEx(LowAddress, HighAddress, SkipBytes, TotalBytes, MmCached, 0);
}

VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmFreePagesFromMdl");
    PMDL mdl = MemoryDescriptorList;
    // Only MDLs from MmAllocatePagesForMdlEx carry MDL_PAGES_ALLOCATED.
    if ((mdl->MdlFlags & MDL_PAGES_ALLOCATED) == 0) {
        platform::VerifierFault("MDL_FREE_PAGES_NOT_ALLOCATED",
                                "MmFreePagesFromMdl on MDL %p, whose pages MmAllocatePagesForMdlEx did not allocate",
                                static_cast<void*>(mdl));
        return;
    }
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.States.find(mdl);
    if (it != t.States.end()) {
        MdlState& state = it->second;
        if (!state.Mappings.empty()) {
            platform::VerifierFault("MDL_FREE_PAGES_MAPPED", "MmFreePagesFromMdl on MDL %p with %zu mapping(s) left",
                                    static_cast<void*>(mdl), state.Mappings.size());
            DropMappings(mdl, state, true, KernelMode);
        }
        if (state.PagesMarker != nullptr) {
            ExFreePoolWithTag(state.PagesMarker, platform::IO_PAGES_TAG);
        }
        // Erasing the state releases this MDL's hold on the PageRun, and the memfd closes once no
        // partial MDL still shares it.
        t.States.erase(it);
    }
    // With the flags cleared, a later IoFreeMdl does not report the pages as still allocated.
    mdl->MdlFlags = 0;
    mdl->ByteCount = 0;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmGetSystemAddressForMdlSafe");
    return MapKernel(Mdl, "MmGetSystemAddressForMdlSafe");
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority)
{
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(RequestedAddress);
    UNREFERENCED_PARAMETER(BugCheckOnFailure);
    UNREFERENCED_PARAMETER(Priority);
    PMDL mdl = MemoryDescriptorList;
    // Kernel mappings go through MapKernel up to DISPATCH_LEVEL. User mappings are allowed only up
    // to APC_LEVEL and need a calling process.
    if (AccessMode == KernelMode) {
        platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
        if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) {
            platform::VerifierFault("MDL_MAPPED_TWICE", "MDL %p mapped to system space a second time",
                                    static_cast<void*>(mdl));
            return mdl->MappedSystemVa;
        }
        return MapKernel(mdl, "MmMapLockedPagesSpecifyCache");
    }
    platform::IrqlCheckAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache");
    // An injected failure returns null before any check, as a failed user mapping would.
    if (TakeOne(g_failUserMappings)) {
        return nullptr;
    }
    if (!Resident(mdl)) {
        platform::VerifierFault("MDL_MAP_NOT_LOCKED", "MDL %p mapped into a process with its pages not locked",
                                static_cast<void*>(mdl));
        return nullptr;
    }
    if (platform::CurrentProcess() == platform::KERNEL_PROCESS) {
        // A user view belongs to the process the caller runs in; the kernel has none to give.
        platform::VerifierFault("MDL_USER_MAP_NO_PROCESS", "MDL %p mapped into user space outside any process",
                                static_cast<void*>(mdl));
        return nullptr;
    }
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    // operator[] creates an empty state for pool or caller memory, whose user view is then the
    // buffer address itself.
    MdlState& state = t.States[mdl];
    Mapping mapping;
    if (!MakeMapping(mdl, state, UserMode, &mapping)) {
        return nullptr;
    }
    state.Mappings.push_back(mapping);
    return mapping.Address;
}

// Looks for a user view at BaseAddress first, then a kernel one, and drops the first match.
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages");
    PMDL mdl = MemoryDescriptorList;
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.States.find(mdl);
    if (it != t.States.end()) {
        auto& maps = it->second.Mappings;
        // A user view first: over pool memory it has the kernel mapping's address.
        for (KPROCESSOR_MODE mode : {UserMode, KernelMode}) {
            for (auto m = maps.begin(); m != maps.end(); ++m) {
                if (m->Address == BaseAddress && m->Mode == mode) {
                    if (mode == KernelMode) {
                        ForgetKernelMapping(mdl);
                    } else if (m->Process != platform::CurrentProcess()) {
                        // The address names the view only in the process it was made in.
                        platform::VerifierFault("MDL_UNMAP_WRONG_PROCESS",
                                                "MmUnmapLockedPages of %p (MDL %p) from process %u; the view is in "
                                                "process %u",
                                                BaseAddress, static_cast<void*>(mdl),
                                                static_cast<unsigned>(platform::CurrentProcess()),
                                                static_cast<unsigned>(m->Process));
                    }
                    DropMapping(*m);
                    maps.erase(m);
                    return;
                }
            }
        }
    }
    // Reached when the MDL has no state or no mapping at BaseAddress; nothing is unmapped then.
    platform::VerifierFault("MDL_UNMAP_NOT_MAPPED", "MmUnmapLockedPages of %p, which MDL %p has not mapped", BaseAddress,
                            static_cast<void*>(mdl));
}

namespace platform {

// Each of the next count user mappings returns null, and a new value replaces any count left over.
void MmFailNextUserMapping(unsigned count) { g_failUserMappings.store(count); }

// Each of the next count page allocations comes one page short or fails, as
// MmAllocatePagesForMdlEx describes.
void MmShortenNextPageRuns(unsigned count) { g_shortPageRuns.store(count); }

// Counts the user views made in the given process across every MDL, under the table lock.
size_t MmUserViewsOf(uint32_t process)
{
    MdlTable& t = MdlRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    size_t n = 0;
    for (const auto& [mdl, state] : t.States) {
        for (const Mapping& m : state.Mappings) {
            n += m.Mode == UserMode && m.Process == process ? 1 : 0;
        }
    }
    return n;
}

}  // namespace platform
