/*
 * Implements the kernel dispatcher objects (events, mutexes, semaphores and timers), the wait
 * calls over them, and handle-backed events. Every read or write of a header's SignalState, of a
 * mutex's owner or of the timer queue holds Sched().Lock. Waking and blocking go through scheduler
 * helpers such as SignalEventLocked, WakeWaitersLocked and WaitLocked. Most operations first check
 * the calling thread, the IRQL and the object's initialisation, and report problems through
 * VerifierFault. Mutex acquisitions and releases are reported to a lock-order checker around
 * waits, always outside the scheduler lock.
 */
#include "platform/nt/Dispatcher.h"

#include <algorithm>
#include <cstdio>

#include "platform/nt/KernelStack.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Ob.h"
#include "platform/nt/ObjectCheck.h"
#include "platform/nt/Pool.h"
#include "platform/nt/Scheduler.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Verifier.h"

using namespace platform::detail;

namespace {

// Only these header types may appear in a wait; WaitForObjects rejects any other type as not a
// dispatcher object.
bool IsWaitable(const DISPATCHER_HEADER* h)
{
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// After a wait that acquired mutexes: the first acquisition of each enters the lock-order check.
void NoteMutexesAcquired(DISPATCHER_HEADER** objects, ULONG count, WAIT_TYPE type, NTSTATUS status)
{
    // base lets both normal and abandoned results give an index. Time-outs and other statuses
    // return without noting anything.
    NTSTATUS base = STATUS_WAIT_0;
    if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(count)) {
        base = STATUS_ABANDONED_WAIT_0;
    } else if (status < STATUS_WAIT_0 || status >= STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) {
        return;
    }
    // For WaitAny only the satisfying object was acquired. For example, a wait on 3 objects that
    // returns STATUS_WAIT_0 + 2 checks only objects[2]. WaitAll checks every object.
    ULONG first = type == WaitAny ? static_cast<ULONG>(status - base) : 0;
    ULONG last = type == WaitAny ? first + 1 : count;
    for (ULONG i = first; i < last; ++i) {
        if (objects[i]->Type == MutantObject) {
            LONG state;
            {
                Guard lock(Sched().Lock);
                state = objects[i]->SignalState;
            }
            // KeReleaseMutex frees a mutex only when its count climbs back to 1. So 0 here means a
            // single hold, and a recursive hold (below 0) is not noted again.
            if (state == 0) {
                platform::LockNoteAcquired(objects[i]);
            }
        }
    }
}

// Wait TRUE on a set or release: the caller runs on at DISPATCH_LEVEL, as if it still held the
// dispatcher lock, and its next kernel call must be a wait (which returns it to its own IRQL).
void KeepForWait(ThreadRecord* self, const char* operation)
{
    // Only a thread that may wait next may ask for it: at most APC_LEVEL, never in a DPC.
    char call[64];
    std::snprintf(call, sizeof call, "%s with Wait TRUE", operation);
    platform::IrqlCheckAtMost(APC_LEVEL, call);
    // Remembers the IRQL before the raise so the required next wait can restore it.
    self->WaitIrql = KeGetCurrentIrql();
    self->MustWait = true;
    platform::IrqlSetRaw(DISPATCH_LEVEL);
}

// Timers is keyed by (due time, sequence), so a timer is found by a linear scan of the values. At
// most one entry is removed, and nothing happens when the timer is not queued.
void RemoveTimerLocked(KTIMER* timer)
{
    auto& timers = Sched().Timers;
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second == timer) {
            timers.erase(it);
            break;
        }
    }
}

}  // namespace

// Any nonzero State becomes a count of 1. A notification event maps to the notification header
// type, and every other type maps to synchronization.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Guard lock(Sched().Lock);
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    platform::ObjectInitialised(Event, platform::KernelObjectKind::Event);
}

namespace {
// Signals the event (waking whom it can) and, for a pulse, resets it again; the previous state.
LONG SetEvent(PRKEVENT Event, bool pulse, bool wait, const char* operation)
{
    // previous is read before the signal. A pulse resets the state in the same lock hold, so no
    // thread that takes the lock afterwards sees the event as set.
    ThreadRecord* self = KnownCaller(operation);
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, operation);
    if (!platform::ObjectCheckInitialised(Event, platform::KernelObjectKind::Event, operation)) return 0;
    LONG previous;
    {
        Guard lock(Sched().Lock);
        previous = Event->Header.SignalState;
        SignalEventLocked(Event);
        if (pulse) {
            Event->Header.SignalState = 0;
        }
    }
    if (wait) {
        // Runs after the scheduler lock is released.
        KeepForWait(self, operation);
    }
    return previous;
}
}  // namespace

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    KVX_KERNEL_CALL();
    // No priority boost is modelled.
    UNREFERENCED_PARAMETER(Increment);
    return SetEvent(Event, false, Wait != FALSE, "KeSetEvent");
}

// Unlike KeResetEvent, this clears the event without an IRQL check and returns no previous state.
VOID KeClearEvent(PRKEVENT Event)
{
    Guard lock(Sched().Lock);
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "KeResetEvent");
    Guard lock(Sched().Lock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    Guard lock(Sched().Lock);
    return Event->Header.SignalState;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    return SetEvent(Event, true, Wait != FALSE, "KePulseEvent");
}

// A mutex starts free (SignalState 1) with no owner.
VOID KeInitializeMutex(PKMUTEX Mutex, ULONG Level)
{
    Guard lock(Sched().Lock);
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX);
    Mutex->Header.Inserted = 0;
    Mutex->Header.SignalState = 1;
    Mutex->OwnerThread = nullptr;
    Mutex->Level = Level;
    Mutex->Abandoned = FALSE;
    platform::ObjectInitialised(Mutex, platform::KernelObjectKind::Mutex);
}

LONG KeReleaseMutex(PKMUTEX Mutex, BOOLEAN Wait)
{
    KVX_KERNEL_CALL();
    ThreadRecord* self = KnownCaller("KeReleaseMutex");
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    if (!platform::ObjectCheckInitialised(Mutex, platform::KernelObjectKind::Mutex, "KeReleaseMutex")) return 0;
    LONG previous;
    bool released;
    {
        Guard lock(Sched().Lock);
        previous = Mutex->Header.SignalState;
        // The caller must own the mutex, and it must be held (a count of 1 or more means free).
        // Otherwise the fault is reported and nothing changes.
        if (Mutex->OwnerThread != self || previous > 0) {
            platform::VerifierFault("MUTEX_NOT_OWNED", "mutex %p released by thread %llu, which does not own it",
                                    static_cast<void*>(Mutex), static_cast<unsigned long long>(self->Id));
            return previous;
        }
        // Recursive holds unwind one at a time. Held twice, the count goes -1 to 0 and the mutex
        // stays owned; the next release reaches 1, clears the owner, drops it from the thread's
        // owned list and wakes waiters.
        Mutex->Header.SignalState += 1;
        released = Mutex->Header.SignalState == 1;
        if (released) {
            Mutex->OwnerThread = nullptr;
            auto& owned = self->OwnedMutexes;
            owned.erase(std::remove(owned.begin(), owned.end(), Mutex), owned.end());
            WakeWaitersLocked();
        }
    }
    if (released) {
        // Reported after the scheduler lock is released, like the acquisition notes.
        platform::LockNoteReleased(Mutex);
    }
    if (Wait) {
        KeepForWait(self, "KeReleaseMutex");
    }
    return previous;
}

LONG KeReadStateMutex(PKMUTEX Mutex)
{
    Guard lock(Sched().Lock);
    return Mutex->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    // The fault is reported, but initialisation still uses the given count and limit.
    if (Count < 0 || Limit <= 0 || Count > Limit) {
        platform::VerifierFault("SEMAPHORE_PARAMETERS", "semaphore %p initialised with count %d and limit %d",
                                static_cast<void*>(Semaphore), Count, Limit);
    }
    Guard lock(Sched().Lock);
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Absolute = 0;
    Semaphore->Header.Size = sizeof(KSEMAPHORE);
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    ThreadRecord* self = KnownCaller("KeReleaseSemaphore");
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    LONG previous;
    {
        Guard lock(Sched().Lock);
        previous = Semaphore->Header.SignalState;
        // Adjustment is checked positive first, so Limit - Adjustment cannot overflow where
        // previous + Adjustment could. For example, limit 5, count 4 and adjustment 2 give 4 > 3,
        // which is a fault.
        if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
            platform::VerifierFault("SEMAPHORE_LIMIT", "semaphore %p released by %d at count %d (limit %d)",
                                    static_cast<void*>(Semaphore), Adjustment, previous, Semaphore->Limit);
            return previous;
        }
        Semaphore->Header.SignalState = previous + Adjustment;
        WakeWaitersLocked();
    }
    if (Wait) {
        KeepForWait(self, "KeReleaseSemaphore");
    }
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    Guard lock(Sched().Lock);
    return Semaphore->Header.SignalState;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Guard lock(Sched().Lock);
    // The reinitialise check and the queue removal happen in the same lock hold as the field
    // resets.
    platform::ObjectCheckReinitialise(Timer, platform::KernelObjectKind::Timer);
    RemoveTimerLocked(Timer);  // re-initialising a set timer must not leave it queued
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Absolute = 0;
    Timer->Header.Size = sizeof(KTIMER);
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    Timer->DueTime = 0;
    Timer->Period = 0;
    Timer->Dpc = nullptr;
    Timer->Sequence = 0;
    platform::ObjectInitialised(Timer, platform::KernelObjectKind::Timer);
}

namespace {

// KeSetTimer and KeSetTimerEx; `call` names the one the caller made.
BOOLEAN SetTimer(const char* call, PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    // A negative period is reported and then treated as a one-shot timer.
    KnownCaller(call);
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, call);
    if (!platform::ObjectCheckInitialised(Timer, platform::KernelObjectKind::Timer, call)) return FALSE;
    if (Dpc && !platform::ObjectCheckInitialised(Dpc, platform::KernelObjectKind::Dpc, call)) return FALSE;
    if (Period < 0) {
        platform::VerifierFault("TIMER_PERIOD", "negative timer period %d", Period);
        Period = 0;
    }
    SchedulerState& s = Sched();
    Guard lock(s.Lock);
    // The result tells whether the timer was already queued; resetting it replaces the earlier due
    // time.
    const bool wasSet = Timer->Header.Inserted != 0;
    RemoveTimerLocked(Timer);
    // A positive DueTime marks the timer Absolute, and zero is due at once.
    Timer->Header.Absolute = DueTime.QuadPart > 0 ? 1 : 0;
    Timer->Header.SignalState = 0;
    Timer->DueTime = DueTime.QuadPart == 0 ? NowLocked() : DeadlineFromTimeoutLocked(DueTime.QuadPart);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    // The sequence makes each key unique and keeps timers with equal due times in the order they
    // were set.
    Timer->Sequence = ++s.TimerSequence;
    Timer->Header.Inserted = 1;
    s.Timers.emplace(std::make_pair(Timer->DueTime, Timer->Sequence), Timer);
    ReplanServiceLocked();
    KickLocked();
    return wasSet ? TRUE : FALSE;
}

}  // namespace

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return SetTimer("KeSetTimer", Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    return SetTimer("KeSetTimerEx", Timer, DueTime, Period, Dpc);
}

// Only dequeues the timer. SignalState is untouched, so a timer that already expired stays
// signalled.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    platform::IrqlCheckAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    Guard lock(Sched().Lock);
    const bool wasSet = Timer->Header.Inserted != 0;
    RemoveTimerLocked(Timer);
    Timer->Header.Inserted = 0;
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    Guard lock(Sched().Lock);
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

namespace {

// KeWaitForSingleObject and KeWaitForMultipleObjects; `call` names the one the caller made.
NTSTATUS WaitForObjects(const char* call, ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                        PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
    ThreadRecord* self = KnownCaller(call, true);
    // Bad counts or a null array are rejected before any state is touched.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || Object == nullptr) {
        platform::VerifierFault("WAIT_PARAMETERS", "wait on %u objects", Count);
        return STATUS_INVALID_PARAMETER;
    }
    // A missing block array is reported, but the wait continues.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        platform::VerifierFault("WAIT_BLOCKS", "wait on %u objects without a wait block array", Count);
    }
    // A zero time-out is a poll and allowed at any IRQL. Any other wait at DISPATCH_LEVEL or above
    // is reported, yet still performed.
    if (Timeout == nullptr || Timeout->QuadPart != 0) {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            platform::VerifierFault("IRQL_WAIT", "wait with a %s time-out at IRQL %u",
                                    Timeout == nullptr ? "infinite" : "non-zero", KeGetCurrentIrql());
        }
    }
    // Count was bounded by MAXIMUM_WAIT_OBJECTS above, so this array holds every object.
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i) {
        objects[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
        if (objects[i] == nullptr || !IsWaitable(objects[i])) {
            platform::VerifierFault("WAIT_OBJECT", "object %u (%p) is not a dispatcher object", i, Object[i]);
            return STATUS_INVALID_PARAMETER;
        }
        if (!platform::ObjectCheckWaitable(objects[i], call)) return STATUS_INVALID_PARAMETER;
    }
    // A mutex this wait may block on enters the lock-order check before the thread blocks.
    if (Count == 1 || WaitType == WaitAll) {
        for (ULONG i = 0; i < Count; ++i) {
            if (objects[i]->Type == MutantObject) {
                bool owned;
                {
                    Guard lock(Sched().Lock);
                    owned = reinterpret_cast<KMUTEX*>(objects[i])->OwnerThread == self;
                }
                if (!owned) {
                    platform::LockNoteAcquiring(objects[i]);
                }
            }
        }
    }
    NTSTATUS status;
    {
        Guard lock(Sched().Lock);
        // A null Timeout waits without a deadline.
        const int64_t deadline = Timeout == nullptr ? NO_DEADLINE : DeadlineFromTimeoutLocked(Timeout->QuadPart);
        status = WaitLocked(lock, self, objects, Count, WaitType, deadline, WaitReason);
    }
    // Runs after the scheduler lock is released.
    NoteMutexesAcquired(objects, Count, WaitType, status);
    return status;
}

}  // namespace

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    KVX_KERNEL_CALL();
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    return WaitForObjects("KeWaitForMultipleObjects", Count, Object, WaitType, WaitReason, Timeout, WaitBlockArray);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    KVX_KERNEL_CALL();
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    PVOID objects[1] = {Object};
    // A local wait block goes with the single object.
    KWAIT_BLOCK block{};
    return WaitForObjects("KeWaitForSingleObject", 1, objects, WaitAny, WaitReason, Timeout, &block);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    KVX_KERNEL_CALL();
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    ThreadRecord* self = KnownCaller("KeDelayExecutionThread", true);
    if (Interval == nullptr) {
        platform::VerifierFault("WAIT_PARAMETERS", "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        platform::VerifierFault("IRQL_WAIT", "KeDelayExecutionThread at IRQL %u", KeGetCurrentIrql());
    }
    Guard lock(Sched().Lock);
    // A zero interval yields: the thread waits until nothing else can run, without time passing.
    const int64_t deadline = Interval->QuadPart == 0 ? NowLocked() : DeadlineFromTimeoutLocked(Interval->QuadPart);
    // The wait has no objects, so only the deadline ends it, and success is returned whatever
    // WaitLocked reports.
    WaitLocked(lock, self, nullptr, 0, WaitAny, deadline, DelayExecution);
    if (Interval->QuadPart == 0) {
        NotePollLocked(lock, self);  // a loop of yields sees time pass
    }
    return STATUS_SUCCESS;
}

namespace platform {

namespace {
// The handle's close routine drops a reference; FreeEvent, registered with ObRegister, deletes the
// event.
void CloseEventHandle(void* object) { ObfDereferenceObject(object); }
void FreeEvent(void* object) { delete static_cast<KEVENT*>(object); }
}  // namespace

// Allocates and initialises the event, registers it with the object manager, optionally returns
// the pointer, and wraps it in a handle that dereferences it on close.
HANDLE EventHandleCreate(EVENT_TYPE type, bool initialState, PKEVENT* event)
{
    auto* e = new KEVENT();
    KeInitializeEvent(e, type, initialState ? TRUE : FALSE);
    ObRegister(e, "Event", FreeEvent);
    if (event != nullptr) {
        *event = e;
    }
    return HandleCreate(e, CloseEventHandle);
}

// Same as EventHandleCreate, but the handle goes into the current process with the given access
// mask.
HANDLE EventHandleCreateInProcess(EVENT_TYPE type, bool initialState, ACCESS_MASK access, PKEVENT* event)
{
    auto* e = new KEVENT();
    KeInitializeEvent(e, type, initialState ? TRUE : FALSE);
    ObRegister(e, "Event", FreeEvent);
    if (event != nullptr) {
        *event = e;
    }
    return HandleCreateInProcess(e, CloseEventHandle, CurrentProcess(), access);
}

}  // namespace platform
