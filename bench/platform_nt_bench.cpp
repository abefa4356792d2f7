// Real time the machine needs per virtual second when a 1 ms periodic timer queues a DPC that
// wakes a system thread (the shape of a USB frame clock driving a worker), the round trip of an
// event ping-pong between two threads, and an uncontended spin lock acquire/release pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "platform/nt/Clock.h"
#include "platform/nt/Kernel.h"
#include "platform/nt/Machine.h"

namespace {

// Shared by the timer's DPC and the worker thread: the DPC sets Tick, the worker counts each wake
// in Ticks, and Stop ends the worker.
struct FrameChain {
    KTIMER Timer;
    KDPC Dpc;
    KEVENT Tick;
    KEVENT Stop;
    std::atomic<long> Ticks{0};
};

VOID FrameDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    // Tick is a synchronization event, so expirations that land before the worker waits again
    // merge into one wake.
    KeSetEvent(&static_cast<FrameChain*>(context)->Tick, IO_NO_INCREMENT, FALSE);
}

VOID FrameWorker(PVOID context)
{
    auto* chain = static_cast<FrameChain*>(context);
    PVOID objects[2] = {&chain->Tick, &chain->Stop};
    // Tick is index 0, so its wake returns STATUS_WAIT_0; Stop, at index 1, ends the loop, and as
    // a notification event it stays set.
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0) {
        ++chain->Ticks;
    }
}

PKTHREAD StartThread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE handle = nullptr;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    PVOID thread = nullptr;
    // The referenced object outlives the closed handle, so JoinThread can still wait on it.
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    return static_cast<PKTHREAD>(thread);
}

void JoinThread(PKTHREAD thread)
{
    // The thread object is signalled once the thread returns; the reference from StartThread is
    // dropped after that.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

void BM_VirtualSecondOfMillisecondFrames(benchmark::State& state)
{
    platform::MachineReset();
    FrameChain chain;
    KeInitializeTimerEx(&chain.Timer, SynchronizationTimer);
    KeInitializeDpc(&chain.Dpc, FrameDpc, &chain);
    KeInitializeEvent(&chain.Tick, SynchronizationEvent, FALSE);
    KeInitializeEvent(&chain.Stop, NotificationEvent, FALSE);
    PKTHREAD worker = StartThread(FrameWorker, &chain);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: -10000 is 1 ms, matching the 1 ms period.
    due.QuadPart = -10000;
    KeSetTimerEx(&chain.Timer, due, 1, &chain.Dpc);
    for (auto _ : state) {
        // Each iteration advances the virtual clock by one second, about 1000 timer expirations.
        platform::RunFor(std::chrono::seconds(1));
    }
    // The order matters: the timer stops, the worker exits, then queued DPCs are flushed so none
    // touches the stack-held chain afterwards.
    KeCancelTimer(&chain.Timer);
    KeSetEvent(&chain.Stop, IO_NO_INCREMENT, FALSE);
    JoinThread(worker);
    KeFlushQueuedDpcs();
    // Counts wakes over all iterations together, and may fall below the number of expirations
    // because Tick merges them.
    state.counters["frames"] = static_cast<double>(chain.Ticks.load());
}
BENCHMARK(BM_VirtualSecondOfMillisecondFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PingPong {
    KEVENT Ping;
    KEVENT Pong;
    std::atomic<bool> Stop{false};
};

VOID Ponger(PVOID context)
{
    auto* p = static_cast<PingPong*>(context);
    for (;;) {
        KeWaitForSingleObject(&p->Ping, Executive, KernelMode, FALSE, nullptr);
        // Stop is set before the final Ping, so the ponger returns without setting Pong.
        if (p->Stop) {
            return;
        }
        KeSetEvent(&p->Pong, IO_NO_INCREMENT, FALSE);
    }
}

void BM_EventRoundTrip(benchmark::State& state)
{
    platform::MachineReset();
    PingPong p;
    KeInitializeEvent(&p.Ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&p.Pong, SynchronizationEvent, FALSE);
    PKTHREAD thread = StartThread(Ponger, &p);
    for (auto _ : state) {
        // One iteration is a full round trip: wake the ponger, then block until it answers.
        KeSetEvent(&p.Ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&p.Pong, Executive, KernelMode, FALSE, nullptr);
    }
    p.Stop = true;
    KeSetEvent(&p.Ping, IO_NO_INCREMENT, FALSE);
    JoinThread(thread);
}
BENCHMARK(BM_EventRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

VOID SetDone(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE); }

// One DPC queued and run on its processor's thread, with the checks at its return (IRQL, spin
// locks, a mutex or region kept, a Wait TRUE without its wait).
void BM_DpcRoundTrip(benchmark::State& state)
{
    platform::MachineReset();
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SetDone, &done);
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // Waits until no DPC still refers to dpc or done before they leave the stack.
    KeFlushQueuedDpcs();
}
BENCHMARK(BM_DpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpinLockPair(benchmark::State& state)
{
    // No machine reset and no other thread, so the lock is never contended.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLockPair);

}  // namespace

BENCHMARK_MAIN();
