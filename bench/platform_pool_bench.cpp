// Real time of pool allocate/free pairs at the sizes a driver uses (a URB, an IRP, a frame buffer)
// and of a lookaside list round trip.
#include <benchmark/benchmark.h>

#include "platform/nt/Kernel.h"
#include "platform/nt/Machine.h"

namespace {

constexpr ULONG kTag = MakePoolTag("Bnch");

void AllocateFree(benchmark::State& state, POOL_TYPE type)
{
    const auto size = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state) {
        void* p = ExAllocatePoolWithTag(type, size, kTag);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, kTag);
    }
}

void BM_PoolAllocateFree(benchmark::State& state) { AllocateFree(state, NonPagedPoolNx); }
BENCHMARK(BM_PoolAllocateFree)->Arg(48)->Arg(512)->Arg(4096);

// Sixty-four blocks live at once, freed in allocation order: the shape of a queue of requests.
void BM_PoolBatchOf64(benchmark::State& state)
{
    void* blocks[64];
    for (auto _ : state) {
        for (auto& b : blocks) {
            b = ExAllocatePoolWithTag(NonPagedPoolNx, 256, kTag);
        }
        for (auto* b : blocks) {
            ExFreePoolWithTag(b, kTag);
        }
    }
}
BENCHMARK(BM_PoolBatchOf64);

// Paged blocks lie on pages of their own (one mprotect when their pages were protected since).
void BM_PagedPoolAllocateFree(benchmark::State& state) { AllocateFree(state, PagedPool); }
BENCHMARK(BM_PagedPoolAllocateFree)->Arg(48)->Arg(4096);

// A thread that touches a paged block at PASSIVE_LEVEL after each raise of its own: the raise
// closes the page, and the touch faults and opens it again (a call each, and the fault).
void BM_PagedPoolTouchAfterEachRaise(benchmark::State& state)
{
    auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, kTag));
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
        p[0] = 1;
    }
    ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
}
BENCHMARK(BM_PagedPoolTouchAfterEachRaise);

VOID RunDpc(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE); }

// The same touch after another thread's raise (a DPC run on its processor's thread each time):
// each touch faults, as after a raise of its own (the DPC's round trip alone is BM_DpcRoundTrip in
// platform_nt_bench).
void BM_PagedPoolTouchAfterAnotherThreadsRaise(benchmark::State& state)
{
    platform::MachineReset();
    auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, kTag));
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RunDpc, &done);
    for (auto _ : state) {
        p[0] = 1;  // opened: the DPC's raise closes it
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    KeFlushQueuedDpcs();
    ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
}
BENCHMARK(BM_PagedPoolTouchAfterAnotherThreadsRaise)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LookasideRoundTrip(benchmark::State& state)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 152, kTag, 0);
    for (auto _ : state) {
        void* p = ExAllocateFromNPagedLookasideList(&list);
        benchmark::DoNotOptimize(p);
        ExFreeToNPagedLookasideList(&list, p);
    }
    ExDeleteNPagedLookasideList(&list);
}
BENCHMARK(BM_LookasideRoundTrip);

}  // namespace

BENCHMARK_MAIN();
