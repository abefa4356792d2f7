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

// Every change of the thread's IRQL: a raise from APC_LEVEL or below to above it tells the paged
// pool. Inline, since a spin lock crosses it twice.
[[gnu::always_inline]] inline void SetIrql(KIRQL irql)
{
    const bool raising = t_irql <= APC_LEVEL && irql > APC_LEVEL;
    t_irql = irql;
    if (raising) {
        platform::detail::PagedPoolOnRaise();  // paged pool is out of reach up there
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
