// What buggy drivers do that a verified kernel stops on: bad pool calls, a DPC or work item that
// returns owning a mutex or inside a region, a handle closed twice, bounded polls that would never
// see time pass, and lowering the IRQL where a wait must come.
#include <gtest/gtest.h>

#include <string>

#include "platform/nt/Clock.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Dpc.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Sync.h"
#include "platform/nt/SyncMutex.h"
#include "platform/nt/Time.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/WorkItem.h"
#include "platform/nt/PoolHost.h"
#include "tests/support/FaultRules.h"

namespace {

using kvxtest::TakenRules;

TEST(BadPoolCall, EachIsNamedWithTheCallersTag)
{
    struct Case {
        const char* Name;
        POOL_TYPE Type;
        SIZE_T Bytes;
        ULONG Tag;
        const char* Rule;
        const char* TagText;
    };
    const Case cases[] = {
        {"computed length of 0", NonPagedPoolNx, 0, MakePoolTag("PrZe"), "POOL_ZERO_SIZE", "'PrZe'"},
        {"must-succeed pool", static_cast<POOL_TYPE>(2), 16, MakePoolTag("PrMs"), "POOL_TYPE", "'PrMs'"},
        {"undeclared paged type", static_cast<POOL_TYPE>(33), 16, MakePoolTag("PrUt"), "POOL_TYPE", "'PrUt'"},
        {"no tag", NonPagedPoolNx, 16, 0, "POOL_TAG", "16 bytes"},
        {"a good call", PagedPool, 16, MakePoolTag("PrOk"), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        void* p = ExAllocatePoolWithTag(c.Type, c.Bytes, c.Tag);
        auto faults = platform::VerifierTakeFaults();
        if (c.Rule == nullptr) {
            EXPECT_TRUE(faults.empty());
        } else {
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_EQ(faults[0].Rule, c.Rule);
            EXPECT_NE(faults[0].Detail.find(c.TagText), std::string::npos) << faults[0].Detail;
        }
        ExFreePool(p);  // the call goes on: a block is returned and freed as any other
    }
}

// A routine that takes a mutex with a zero time-out (allowed at DISPATCH_LEVEL) and may keep it.
struct MutexRoutine {
    KMUTEX Mutex;
    bool Release;
    bool EnterRegion;
    NTSTATUS Taken = STATUS_PENDING;
    KEVENT Done;
};

void TakeMutex(MutexRoutine* r)
{
    LARGE_INTEGER zero{};
    r->Taken = KeWaitForSingleObject(&r->Mutex, Executive, KernelMode, FALSE, &zero);
    if (r->Release && r->Taken == STATUS_SUCCESS) {
        KeReleaseMutex(&r->Mutex, FALSE);
    }
}

VOID MutexDpc(PKDPC, PVOID context, PVOID, PVOID) { TakeMutex(static_cast<MutexRoutine*>(context)); }

VOID MutexWork(PDEVICE_OBJECT, PVOID context)
{
    auto* r = static_cast<MutexRoutine*>(context);
    if (r->EnterRegion) {
        KeEnterCriticalRegion();
    } else {
        TakeMutex(r);
    }
    KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
}

TEST(RoutineExit, OwningAMutexOrARegionIsNamedAtTheReturnOfTheRoutine)
{
    struct Case {
        const char* Name;
        bool Dpc;
        bool Release;
        bool EnterRegion;
        const char* Rules;
    };
    const Case cases[] = {
        {"DPC keeps the mutex", true, false, false, "DPC_MUTEX "},
        {"DPC releases it before it returns", true, true, false, ""},
        {"work item keeps the mutex", false, false, false, "WORKITEM_MUTEX "},
        {"work item releases it", false, true, false, ""},
        {"work item stays in a critical region", false, false, true, "WORKITEM_REGION "},
    };
    int device = 0;  // work items only need a registered pointer
    auto* deviceObject = reinterpret_cast<PDEVICE_OBJECT>(&device);
    platform::ObRegister(deviceObject, "Device", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MutexRoutine r{};
        KeInitializeMutex(&r.Mutex, 0);
        r.Release = c.Release;
        r.EnterRegion = c.EnterRegion;
        KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
        if (c.Dpc) {
            KDPC dpc;
            KeInitializeDpc(&dpc, MutexDpc, &r);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            KeFlushQueuedDpcs();
        } else {
            PIO_WORKITEM item = IoAllocateWorkItem(deviceObject);
            ASSERT_NE(item, nullptr);
            IoQueueWorkItem(item, MutexWork, DelayedWorkQueue, &r);
            KeWaitForSingleObject(&r.Done, Executive, KernelMode, FALSE, nullptr);
            ASSERT_TRUE(platform::MachineSettle());
            IoFreeWorkItem(item);
        }
        if (!c.EnterRegion) {
            EXPECT_EQ(r.Taken, STATUS_SUCCESS);
        }
        EXPECT_EQ(TakenRules(), c.Rules);
        // A mutex kept is abandoned there, not left to the next routine the thread runs.
        if (!c.EnterRegion) {
            const NTSTATUS next = KeWaitForSingleObject(&r.Mutex, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(next, c.Release ? STATUS_SUCCESS : STATUS_ABANDONED_WAIT_0);
            KeReleaseMutex(&r.Mutex, FALSE);
        }
    }
    ObDereferenceObject(deviceObject);
}

TEST(HandleClose, AKernelHandleClosedTwiceIsAFault)
{
    HANDLE handle = platform::EventHandleCreate(NotificationEvent, false);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(TakenRules(), "");
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TakenRules(), "HANDLE_CLOSED_TWICE ");
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0003})), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TakenRules(), "HANDLE_INVALID ");
}

TEST(BoundedPoll, ACounterReadInALoopSeesTimePass)
{
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    // A few reads see the virtual clock where it stands: nothing runs meanwhile.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, start);
    }
    const LONGLONG wanted = frequency.QuadPart / 10000;  // 100 us
    LONGLONG moved = 0;
    int reads = 0;
    for (; reads < 200000 && moved < wanted; ++reads) {
        moved = KeQueryPerformanceCounter(nullptr).QuadPart - start;
    }
    EXPECT_GE(moved, wanted);
    EXPECT_LT(reads, 200000);
}

TEST(BoundedPoll, ZeroDelaysSeeATimerFire)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -10000;  // 1 ms
    KeSetTimer(&timer, due, nullptr);
    LARGE_INTEGER zero{};
    int polls = 0;
    while (!KeReadStateTimer(&timer) && polls < 100000) {
        KeDelayExecutionThread(KernelMode, FALSE, &zero);
        ++polls;
    }
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_LT(polls, 100000);
    EXPECT_GE(platform::ClockNow(), 10000);
}

TEST(WaitTrue, LoweringInsteadOfTheWaitIsTheFaultNotTheEndOfTheTest)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeSetEvent(&event, IO_NO_INCREMENT, TRUE);  // Wait TRUE above APC_LEVEL: its own fault
    KeLowerIrql(old);
    EXPECT_EQ(TakenRules(), "IRQL WAIT_NEXT ");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    platform::MachineCheckClean();
    EXPECT_EQ(TakenRules(), "");  // no IRQL_AT_END for the test that did lower
}

}  // namespace
