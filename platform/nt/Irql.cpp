#include "platform/nt/Irql.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/nt/Dispatcher.h"
#include "platform/nt/KernelStack.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/nt/PagedPool.h"
#include "platform/nt/Scheduler.h"
#include "platform/nt/Verifier.h"

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_spinLocksHeld = 0;

// One flag per thread that has run above APC_LEVEL, set while it does, so that the paged pool
// opens pages in bulk only while no thread could find them open. A thread takes its slot at its
// first raise and gives it back at its end.
constexpr size_t RAISED_SLOTS = 1024;
std::atomic<bool> g_raised[RAISED_SLOTS];
std::atomic<bool> g_slotTaken[RAISED_SLOTS];
std::atomic<size_t> g_slotsSeen{0};          // slots ever taken: the scan stops there
std::atomic<bool> g_raisedUntracked{false};  // some thread found no slot
std::atomic<bool> g_noSlot{false};
thread_local std::atomic<bool>* t_raised = nullptr;

struct RaisedSlot {
    size_t Index = RAISED_SLOTS;
    ~RaisedSlot()
    {
        if (Index < RAISED_SLOTS) {
            g_raised[Index].store(false, std::memory_order_relaxed);
            g_slotTaken[Index].store(false, std::memory_order_release);
        }
    }
};

[[gnu::noinline]] std::atomic<bool>* TakeRaisedSlot()
{
    static thread_local RaisedSlot slot;
    for (size_t i = 0; i < RAISED_SLOTS; ++i) {
        bool taken = false;
        if (g_slotTaken[i].compare_exchange_strong(taken, true, std::memory_order_acq_rel)) {
            slot.Index = i;
            size_t seen = g_slotsSeen.load(std::memory_order_relaxed);
            while (seen < i + 1 && !g_slotsSeen.compare_exchange_weak(seen, i + 1, std::memory_order_acq_rel)) {
            }
            return &g_raised[i];
        }
    }
    g_raisedUntracked.store(true, std::memory_order_release);
    return &g_noSlot;
}

// Every change of the thread's IRQL: crossing APC_LEVEL is published and tells the paged pool.
// Inline, since a spin lock crosses it twice.
[[gnu::always_inline]] inline void SetIrql(KIRQL irql)
{
    const bool raised = irql > APC_LEVEL;
    const bool crossing = (t_irql > APC_LEVEL) != raised;
    t_irql = irql;
    if (!crossing) {
        return;
    }
    std::atomic<bool>* flag = t_raised;
    if (flag == nullptr) [[unlikely]] {
        flag = t_raised = TakeRaisedSlot();
    }
    flag->store(raised, std::memory_order_relaxed);
    if (raised) {
        platform::detail::PagedPoolOnRaise();  // paged pool is out of reach up there
    } else {
        platform::detail::PagedPoolOnLower();
    }
}
}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    KVX_KERNEL_CALL();
    if (NewIrql < t_irql) {
        platform::VerifierFault("IRQL_RAISE", "KeRaiseIrql to %u from higher IRQL %u", NewIrql, t_irql);
    }
    if (OldIrql != nullptr) {
        *OldIrql = t_irql;
    }
    SetIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    KVX_KERNEL_CALL();
    // After a set or release with Wait TRUE the next call must be a wait: lowering is not one. The
    // caller lowers on purpose, so its IRQL is what it asks for now, not the one from before the set.
    if (platform::detail::ThreadRecord* self = platform::detail::CurrentIfAny(); self != nullptr && self->MustWait) {
        self->MustWait = false;
        platform::VerifierFault("WAIT_NEXT",
                                "KeLowerIrql to %u after a set or release with Wait TRUE: not a wait (the next call "
                                "must be one)",
                                NewIrql);
    }
    if (NewIrql > t_irql) {
        platform::VerifierFault("IRQL_LOWER", "KeLowerIrql to %u from lower IRQL %u", NewIrql, t_irql);
    }
    if (NewIrql < DISPATCH_LEVEL && t_spinLocksHeld > 0) {
        platform::VerifierFault("IRQL_LOWER_SPINLOCK", "KeLowerIrql to %u while %d spin lock(s) held", NewIrql,
                                t_spinLocksHeld);
    }
    SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace platform {

void IrqlNoteSpinLockAcquired() { ++t_spinLocksHeld; }

void IrqlNoteSpinLockReleased()
{
    if (t_spinLocksHeld == 0) {
        VerifierFault("SPINLOCK_NOT_HELD", "spin lock released that this thread does not hold");
        return;
    }
    --t_spinLocksHeld;
}

int IrqlHeldSpinLocks() { return t_spinLocksHeld; }

void IrqlSetRaw(KIRQL irql) { SetIrql(irql); }

void IrqlResetThread()
{
    SetIrql(PASSIVE_LEVEL);
    t_spinLocksHeld = 0;
}

bool IrqlOtherThreadRaised()
{
    if (g_raisedUntracked.load(std::memory_order_acquire)) {
        return true;
    }
    const size_t seen = g_slotsSeen.load(std::memory_order_acquire);
    for (size_t i = 0; i < seen; ++i) {
        if (&g_raised[i] != t_raised && g_raised[i].load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool IrqlCheckAtMost(KIRQL maxIrql, const char* operation)
{
    KVX_KERNEL_CALL();
    if (t_irql > maxIrql) {
        VerifierFault("IRQL", "%s at IRQL %u (allowed up to %u)", operation, t_irql, maxIrql);
        return false;
    }
    return true;
}

KIRQL IrqlRaiseToDispatch(const char* operation)
{
    KVX_KERNEL_CALL();
    const KIRQL old = t_irql;
    if (old > DISPATCH_LEVEL) {
        VerifierFault("IRQL", "%s at IRQL %u (allowed up to %u)", operation, old, DISPATCH_LEVEL);
    } else if (old < DISPATCH_LEVEL) {
        SetIrql(DISPATCH_LEVEL);
    }
    return old;
}

namespace {

// The routine hold (HoldInRoutine): armed for one thread of one process, which then waits on
// Released until the test lets it go.
struct RoutineHold {
    std::mutex Lock;
    std::string Routine;
    uint32_t Process = KERNEL_PROCESS;
    bool Held = false;
    KEVENT Released;  // notification
};
std::atomic<bool> g_holdArmed{false};

RoutineHold& RoutineHoldState()
{
    static RoutineHold* hold = [] {
        auto* h = new RoutineHold();  // never destroyed: a held thread may outlive the statics
        KeInitializeEvent(&h->Released, NotificationEvent, TRUE);
        return h;
    }();
    return *hold;
}

[[gnu::noinline]] void HoldIfNamed(const char* routine)
{
    RoutineHold& h = RoutineHoldState();
    {
        std::lock_guard<std::mutex> guard(h.Lock);
        if (!g_holdArmed.load(std::memory_order_relaxed) || CurrentProcess() != h.Process ||
            std::strstr(routine, h.Routine.c_str()) == nullptr) {
            return;
        }
        g_holdArmed.store(false, std::memory_order_relaxed);
        h.Held = true;
    }
    KeWaitForSingleObject(&h.Released, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard<std::mutex> guard(h.Lock);
    h.Held = false;
}

}  // namespace

void IrqlCheckPagedCode(const char* routine)
{
    if (t_irql > APC_LEVEL) {
        VerifierFault("IRQL_PAGED", "paged routine %s entered at IRQL %u", routine, t_irql);
    }
    if (g_holdArmed.load(std::memory_order_acquire)) [[unlikely]] {
        HoldIfNamed(routine);
    }
}

void HoldInRoutine(const std::string& routine, uint32_t process)
{
    RoutineHold& h = RoutineHoldState();
    std::lock_guard<std::mutex> guard(h.Lock);
    h.Routine = routine;
    h.Process = process;
    KeClearEvent(&h.Released);
    g_holdArmed.store(true, std::memory_order_release);
}

bool HeldInRoutine()
{
    RoutineHold& h = RoutineHoldState();
    std::lock_guard<std::mutex> guard(h.Lock);
    return h.Held;
}

void ReleaseRoutineHold()
{
    RoutineHold& h = RoutineHoldState();
    std::lock_guard<std::mutex> guard(h.Lock);
    g_holdArmed.store(false, std::memory_order_release);
    KeSetEvent(&h.Released, IO_NO_INCREMENT, FALSE);
}

}  // namespace platform
