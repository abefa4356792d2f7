/*
 * Runs I/O work items on one worker thread per queue type, each started on the first item queued
 * to it. IoQueueWorkItem checks IRQL, the parameters and whether the device was deleted, takes a
 * reference on the device object, appends the item to its queue under the scheduler's lock and
 * signals the queue's event. WorkerMain pops items, drops the lock while the routine runs, checks
 * the routine returned at PASSIVE_LEVEL holding no spin lock, then drops the reference. Queue
 * contents, Running and Thread are guarded by the scheduler's lock, which the Locked helpers
 * expect held.
 */
#include "platform/nt/WorkItem.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "platform/nt/Irql.h"
#include "platform/nt/Ob.h"
#include "platform/nt/ObjectCheck.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Scheduler.h"
#include "platform/nt/Verifier.h"

using namespace platform::detail;

// Queued is set when queued and cleared when the worker dequeues the item or IoFreeWorkItem pulls
// it out, each under the scheduler's lock; it is already false while the routine runs.
struct IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    bool Queued;
};

namespace {

// While null, no device counts as deleted and every check passes.
std::atomic<bool (*)(const void*)> g_isDeletedDevice{nullptr};

// A work item for a device object that was deleted would run with it freed (or about to be).
bool ForDeletedDevice(PDEVICE_OBJECT device, const char* call)
{
    // The acquire load pairs with the release store in WorkItemSetDeletedDeviceQuery.
    bool (*isDeleted)(const void*) = g_isDeletedDevice.load(std::memory_order_acquire);
    if (device == nullptr || isDeleted == nullptr || !isDeleted(device)) {
        return false;
    }
    platform::VerifierFault("WORKITEM_DELETED_DEVICE", "%s for device object %p, which was deleted", call,
                            static_cast<void*>(device));
    return true;
}

constexpr int QUEUE_COUNT = 3;
// Indexed by WORK_QUEUE_TYPE: 0 critical, 1 delayed, 2 hypercritical.
const char* const QUEUE_NAMES[QUEUE_COUNT] = {"worker/critical", "worker/delayed", "worker/hypercritical"};

// One worker thread per queue type, so that a blocking item of one queue does not hold up the others.
struct WorkQueue {
    std::deque<IO_WORKITEM*> Items;
    KEVENT Work{};
    ThreadRecord* Thread = nullptr;
    bool Running = false;  // a routine of this queue is running
};

WorkQueue* Queues()
{
    static WorkQueue* queues = new WorkQueue[QUEUE_COUNT];  // never destroyed, as the workers
    return queues;
}

void WorkerMain(WorkQueue* q)
{
    SchedulerState& s = Sched();
    ThreadRecord* self = Current();
    Guard lock(s.Lock);
    for (;;) {
        // The wait only wakes the worker; the loop then drains every item queued meanwhile before
        // waiting again.
        if (q->Items.empty()) {
            DISPATCHER_HEADER* work = &q->Work.Header;
            self->IdleWait = true;
            WaitLocked(lock, self, &work, 1, WaitAny, NO_DEADLINE, Executive);
            self->IdleWait = false;
            continue;
        }
        IO_WORKITEM* item = q->Items.front();
        q->Items.pop_front();
        // Cleared before the routine runs, so the routine may queue the same item again or free it
        // without a fault.
        item->Queued = false;
        // The routine may free the item: nothing of it is touched once the routine runs.
        PDEVICE_OBJECT device = item->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PVOID context = item->Context;
        q->Running = true;
        // The lock is dropped for the routine, which may itself call IoQueueWorkItem or other
        // calls that take it.
        lock.unlock();
        self->PollRun = 0;
        routine(device, context);
        CheckRoutineReturn(self, "WORKITEM", "work item", reinterpret_cast<const void*>(routine));
        if (KeGetCurrentIrql() != PASSIVE_LEVEL || platform::IrqlHeldSpinLocks() != 0) {
            platform::VerifierFault("WORKITEM_IRQL", "work item routine returned at IRQL %u holding %d spin lock(s)",
                                    KeGetCurrentIrql(), platform::IrqlHeldSpinLocks());
            // The IRQL is forced back so the next item starts at PASSIVE_LEVEL.
            platform::IrqlSetRaw(PASSIVE_LEVEL);
        }
        // Drops the reference IoQueueWorkItem took.
        ObfDereferenceObject(device);
        lock.lock();
        // Running goes false only after the dereference and relock, so WorkItemsBusyLocked counts
        // the item until its cleanup is done.
        q->Running = false;
    }
}

}  // namespace

namespace platform::detail {
// Only the pending items are dropped; Running, the threads and the items' Queued flags are left as
// they are.
void ResetWorkQueuesLocked()
{
    for (int i = 0; i < QUEUE_COUNT; ++i) {
        Queues()[i].Items.clear();
    }
}

// Counts queues whose routine is running on a thread in the Running state, not blocked in a wait.
size_t WorkItemsFinishingLocked()
{
    size_t n = 0;
    for (int i = 0; i < QUEUE_COUNT; ++i) {
        const WorkQueue& q = Queues()[i];
        n += (q.Running && q.Thread != nullptr && q.Thread->State == RunState::Running) ? 1 : 0;
    }
    return n;
}

// Pending items plus running routines: two items waiting on the critical queue and one running on
// the delayed queue give 3.
size_t WorkItemsBusyLocked()
{
    size_t n = 0;
    for (int i = 0; i < QUEUE_COUNT; ++i) {
        n += Queues()[i].Items.size() + (Queues()[i].Running ? 1 : 0);
    }
    return n;
}
}  // namespace platform::detail

namespace platform {
void WorkItemSetDeletedDeviceQuery(bool (*isDeleted)(const void* device))
{
    g_isDeletedDevice.store(isDeleted, std::memory_order_release);
}
}  // namespace platform

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    // A deleted device gives null after the fault, just as a failed allocation does.
    if (ForDeletedDevice(DeviceObject, "IoAllocateWorkItem")) {
        return nullptr;
    }
    auto* item = static_cast<IO_WORKITEM*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), platform::WORK_ITEM_POOL_TAG));
    if (item == nullptr) {
        return nullptr;
    }
    item->DeviceObject = DeviceObject;
    item->Routine = nullptr;
    item->Context = nullptr;
    item->Queued = false;
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    KnownCaller("IoQueueWorkItem");
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    const int index = static_cast<int>(QueueType);
    // A QueueType outside 0..2 or a null routine faults; nothing is queued and no reference is
    // taken.
    if (index < 0 || index >= QUEUE_COUNT || WorkerRoutine == nullptr) {
        platform::VerifierFault("WORKITEM_PARAMETERS", "work item queued to queue %d with routine %p", index,
                                reinterpret_cast<void*>(WorkerRoutine));
        return;
    }
    if (ForDeletedDevice(IoWorkItem->DeviceObject, "IoQueueWorkItem")) {
        return;  // nothing runs with the deleted device
    }
    SchedulerState& s = Sched();
    {
        // The requeue check takes the lock on its own, so the reference below is taken with the
        // lock released.
        Guard lock(s.Lock);
        if (IoWorkItem->Queued) {
            platform::VerifierFault("WORKITEM_REQUEUE", "work item %p queued while already queued",
                                    static_cast<void*>(IoWorkItem));
            return;
        }
    }
    // The device object must outlive the routine.
    ObfReferenceObject(IoWorkItem->DeviceObject);
    Guard lock(s.Lock);
    WorkQueue& q = Queues()[index];
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
    q.Items.push_back(IoWorkItem);
    // The first item on a queue creates its worker; the event is made a synchronization event
    // first, so each signal releases one wait.
    if (q.Thread == nullptr) {
        q.Work.Header.Type = EventSynchronizationObject;
        auto* t = new ThreadRecord();
        t->Internal = true;
        t->Name = QUEUE_NAMES[index];
        WorkQueue* qp = &q;
        q.Thread = StartThreadLocked(t, [qp] { WorkerMain(qp); });
        t->Os.detach();
    }
    // Wakes the worker if it is idle; if it is busy, it finds the item when it loops back.
    SignalEventLocked(&q.Work);
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    bool dropReference = false;
    {
        Guard lock(Sched().Lock);
        // Freeing a queued item faults, pulls it from every queue and marks it unqueued so the
        // worker never runs it.
        if (IoWorkItem->Queued) {
            platform::VerifierFault("WORKITEM_FREE_QUEUED", "work item %p freed while queued",
                                    static_cast<void*>(IoWorkItem));
            for (int i = 0; i < QUEUE_COUNT; ++i) {
                auto& items = Queues()[i].Items;
                items.erase(std::remove(items.begin(), items.end(), IoWorkItem), items.end());
            }
            IoWorkItem->Queued = false;
            dropReference = true;
        }
    }
    if (dropReference) {
        // Drops the reference the worker would have dropped after the routine, outside the
        // scheduler's lock.
        ObfDereferenceObject(IoWorkItem->DeviceObject);
    }
    ExFreePoolWithTag(IoWorkItem, platform::WORK_ITEM_POOL_TAG);
}
