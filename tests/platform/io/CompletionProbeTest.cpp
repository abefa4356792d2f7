// What buggy drivers do with requests and device objects that a verified kernel stops on: a
// request completed to a status block and event on a frame its sender left, a request completed
// above DISPATCH_LEVEL (the completer's fault, not its completion routine's), a work item for a
// deleted device object.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/io/Io.h"
#include "platform/nt/Kernel.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/WorkItem.h"
#include "platform/io/IoHost.h"
#include "tests/platform/io/LowerDevice.h"
#include "tests/support/FaultRules.h"

namespace {

using kvxtest::TakenRules;

constexpr ULONG kProbeIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);

// Builds a synchronous request with its event and status block in this frame and sends it. The
// correct sender waits for it here (the lower device's request is completed by another thread
// meanwhile); the buggy one returns STATUS_PENDING and leaves. Not instrumented by the address
// sanitizer, so that its locals lie on the thread's own stack as in a kernel.
__attribute__((noinline, no_sanitize("address"))) NTSTATUS SendSynchronousRequest(kvxtest::LowerDevice& lower,
                                                                                 bool wait)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(kProbeIoctl, lower.Device(), nullptr, 0, nullptr, 0, FALSE, &event,
                                             &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoCallDriver(lower.Device(), irp);
    if (status == STATUS_PENDING && wait) {
        platform::ClientThread completer("completer", [&lower] { lower.CompleteNext(STATUS_SUCCESS, 7); });
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        completer.Join();
        status = iosb.Status;
        EXPECT_EQ(iosb.Information, 7u);
    }
    return status;
}

TEST(UnwoundStack, ACompletionToAFrameItsSenderLeftIsNamedAndNotWritten)
{
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "the sender waits in its frame" : "the sender returns without waiting");
        kvxtest::LowerDevice lower;
        const NTSTATUS sent = SendSynchronousRequest(lower, wait);
        // The test goes on with a kernel call of its own, from a frame above the sender's.
        LARGE_INTEGER zero{};
        KeDelayExecutionThread(KernelMode, FALSE, &zero);
        if (wait) {
            EXPECT_EQ(sent, STATUS_SUCCESS);
            EXPECT_EQ(TakenRules(), "");
            continue;
        }
        EXPECT_EQ(sent, STATUS_PENDING);
        platform::ClientThread completer("completer", [&lower] { lower.CompleteNext(STATUS_SUCCESS); });
        completer.Join();
        EXPECT_EQ(TakenRules(), "IRP_COMPLETION_UNWOUND_STACK IRP_COMPLETION_UNWOUND_STACK ");
    }
}

struct CompletionSeen {
    KIRQL Irql = 0;
    int Calls = 0;
};

NTSTATUS NoteCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* seen = static_cast<CompletionSeen*>(context);
    seen->Irql = KeGetCurrentIrql();
    ++seen->Calls;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(CompletionIrql, CompletingAboveDispatchLevelIsTheCompletersFaultAndKeepsItsIrql)
{
    struct Case {
        KIRQL Irql;
        const char* Rules;
    };
    const Case cases[] = {{PASSIVE_LEVEL, ""}, {DISPATCH_LEVEL, ""}, {5, "IRQL "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Irql));
        kvxtest::LowerDevice lower;
        PIRP irp = IoAllocateIrp(lower.Device()->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        CompletionSeen seen;
        IoSetCompletionRoutine(irp, NoteCompletion, &seen, TRUE, TRUE, TRUE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        ASSERT_EQ(IoCallDriver(lower.Device(), irp), STATUS_PENDING);
        KIRQL old;
        KeRaiseIrql(c.Irql, &old);
        EXPECT_TRUE(lower.CompleteNext(STATUS_SUCCESS));
        EXPECT_EQ(KeGetCurrentIrql(), c.Irql);  // the caller's IRQL is left as it was
        KeLowerIrql(old);
        EXPECT_EQ(seen.Calls, 1);
        EXPECT_EQ(seen.Irql, c.Irql < DISPATCH_LEVEL ? DISPATCH_LEVEL : c.Irql);
        // The completer is named; the routine, which returned at the IRQL it was called at, is not.
        EXPECT_EQ(TakenRules(), c.Rules);
        IoFreeIrp(irp);
    }
}

std::atomic<int> g_workRuns{0};

VOID CountWork(PDEVICE_OBJECT, PVOID context)
{
    g_workRuns.fetch_add(1);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

TEST(DeletedDevice, AWorkItemForADeletedDeviceObjectIsNamedAndNeverRuns)
{
    enum class Order { QueueThenDelete, DeleteThenQueue, DeleteThenAllocate };
    struct Case {
        const char* Name;
        Order When;
        int Runs;
        const char* Rules;
    };
    const Case cases[] = {
        // The queued item's reference keeps the device for its routine: a correct driver's order.
        {"queued before the delete", Order::QueueThenDelete, 1, ""},
        {"queued after the delete", Order::DeleteThenQueue, 0, "WORKITEM_DELETED_DEVICE "},
        {"allocated after the delete", Order::DeleteThenAllocate, 0, "WORKITEM_DELETED_DEVICE "},
    };
    PDRIVER_OBJECT driver = platform::IoCreateDriverObject(u"\\Driver\\DeletedProbe");
    ASSERT_NE(driver, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        g_workRuns = 0;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        KEVENT ran;
        KeInitializeEvent(&ran, NotificationEvent, FALSE);
        PIO_WORKITEM item = c.When == Order::DeleteThenAllocate ? nullptr : IoAllocateWorkItem(device);
        if (c.When == Order::QueueThenDelete) {
            IoQueueWorkItem(item, CountWork, DelayedWorkQueue, &ran);
        }
        IoDeleteDevice(device);
        if (c.When == Order::DeleteThenQueue) {
            IoQueueWorkItem(item, CountWork, DelayedWorkQueue, &ran);
        } else if (c.When == Order::DeleteThenAllocate) {
            item = IoAllocateWorkItem(device);
            EXPECT_EQ(item, nullptr);
        }
        if (c.Runs != 0) {
            KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, nullptr);
        }
        ASSERT_TRUE(platform::MachineSettle());
        EXPECT_EQ(g_workRuns.load(), c.Runs);
        EXPECT_EQ(TakenRules(), c.Rules);
        if (item != nullptr) {
            IoFreeWorkItem(item);
        }
    }
    platform::IoDeleteDriverObject(driver);
}

}  // namespace
