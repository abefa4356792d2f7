// The machine: the threads the clock knows about, and the per-test reset (test/host interface).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

namespace detail {
struct ThreadRecord;
}

// Brings the machine to a clean state: time 0, virtual mode, no timers, DPCs, handles, callback
// objects, lock orders or debug output, and the calling thread registered as a client. Threads
// left over from earlier runs are reported ("THREAD_LEAK") and abandoned.
void MachineReset();
// End-of-test check: leftover system threads, handles and callback registrations are verifier
// faults. Does not free anything (the pool leak check still sees what was left).
void MachineCheckClean();
// Waits (real time, bounded by the deadlock time-out) until every other known thread is blocked or
// has exited, so that what they were finishing (a worker dropping its device reference after its
// routine set the event a remove waited for) is done before the caller looks at the pool. False
// when the time ran out.
bool MachineSettle();

// Registers the calling thread as a client for its lifetime: the clock then waits for it too.
class ClientThreadScope {
public:
    explicit ClientThreadScope(const char* name = "client");
    ~ClientThreadScope();
    ClientThreadScope(const ClientThreadScope&) = delete;
    ClientThreadScope& operator=(const ClientThreadScope&) = delete;

private:
    bool m_registered;
};

// The calling known thread counts as blocked while it waits on something outside the kernel (a
// host-side condition variable, a thread the machine does not know), so that the clock may move
// meanwhile. Nothing hands the clock back when that wait ends: it may move on until the caller
// runs again. A known thread's end is waited for by joining its ClientThread, which does, and
// needs no scope: one entered before the join counts the caller as blocked from its start, and a
// thread that ends before the join begins hands the clock back to nobody.
class ExternalWaitScope {
public:
    ExternalWaitScope();
    ~ExternalWaitScope();
    ExternalWaitScope(const ExternalWaitScope&) = delete;
    ExternalWaitScope& operator=(const ExternalWaitScope&) = delete;

protected:
    ExternalWaitScope(bool forWork, detail::ThreadRecord* on);

private:
    bool m_counted;
};

// An ExternalWaitScope for a host thread that waits for work known threads hand it (the PnP
// manager's queue of jobs): idle, as a worker thread waiting for work is. While every other known
// thread is blocked for good no work comes, and the deadlock watchdog names the machine as it
// would were this thread blocked in a kernel wait (an ExternalWaitScope may wait for a thread the
// machine cannot see, and keeps the watchdog from it).
class WorkWaitScope : public ExternalWaitScope {
public:
    WorkWaitScope() : ExternalWaitScope(true, nullptr) {}
};

// Registers a host or simulator thread for its whole life: it is counted as runnable from the
// moment it is made (before it starts, so no wait of another thread can time out first) until
// its body returns. Join() counts the caller as blocked while the thread runs, so the clock moves
// as the thread's own waits let it, and as running again from the moment the thread ends: the
// clock never moves between the thread's end and the caller's return from the join.
class ClientThread {
public:
    ClientThread(const char* name, std::function<void()> body);
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
    void Join();
    // The thread's id (a default id once joined).
    std::thread::id Id() const;

private:
    friend class HandOffWaitScope;
    std::thread m_thread;
    detail::ThreadRecord* m_record = nullptr;  // freed by Join, after the thread's end
};

// An ExternalWaitScope for a known thread that waits, outside the kernel, for a job it handed
// `worker` (the PnP manager's callers wait so for its thread). It waits on a thread the machine
// sees, as a joiner does: while `worker` and every other known thread are blocked for good with
// no deadline pending, the deadlock watchdog names the machine ("waits for what it handed
// 'name'"), where a plain ExternalWaitScope, which may wait for a thread the machine cannot see,
// keeps it from firing. Nothing hands the clock back when the job ends: the worker hands its
// result over as the caller's protocol says. Once `worker` has ended, the wait is a plain one.
class HandOffWaitScope : public ExternalWaitScope {
public:
    explicit HandOffWaitScope(const ClientThread& worker);
};

// Client calls under a bound of machine time. From its making until its end, a clock that would
// move past `bound` from now ends the run as the watchdogs end it ("OVERDUE"), naming `what`,
// with who waits on what. A call that hangs while timers keep the clock moving, so that neither
// DEADLOCK nor FREEZE applies, then ends at its own bound instead of at the test runner's limit.
// Within another bound, the earlier of the two ends holds. MachineReset lifts every bound.
class MachineTimeBound {
public:
    MachineTimeBound(const char* what, std::chrono::nanoseconds bound);
    ~MachineTimeBound();
    MachineTimeBound(const MachineTimeBound&) = delete;
    MachineTimeBound& operator=(const MachineTimeBound&) = delete;

private:
    int64_t m_outerLimit;
    int64_t m_outerFrom;
    std::string m_outerWhat;
};

// A test hook for a machine that lags: the first DPC that starts at or after machine time `at`
// (ticks) is held for `hold` of real time before its routine runs, as a processor taken away by
// other work would hold it. MachineReset clears it.
void HoldDpcAt(int64_t at, std::chrono::milliseconds hold);

// A test hook that places a race, as a thread preempted at a chosen point would: the next thread
// of user process `process` to enter a routine beginning with PAGED_CODE() whose name contains
// `routine` waits there, in a kernel wait with no time-out, until ReleaseRoutineHold. One thread
// at a time; MachineReset releases it and disarms the hook.
void HoldInRoutine(const std::string& routine, uint32_t process);
bool HeldInRoutine();
void ReleaseRoutineHold();

// Who waits on what (one line per known thread; for one counted as running, why the machine
// holds it or where the system has it); printed with the watchdogs' faults.
std::string MachineDescribeWaits();
// Real time the watchdogs allow (default 5 s): every known thread blocked with no deadline pending
// is a "DEADLOCK"; a known thread that keeps running without a blocking, waking or time-passing
// kernel call while a deadline waits for it is "NO_PROGRESS"; one that loops through kernel calls
// for that much of its processor time while none blocks it or lets time pass, the clock standing
// still, is a "LIVELOCK"; a clock that waits for threads counted as running while no thread of the
// process can run (each asleep where only another thread can wake it: a host lock or condition)
// is a "FREEZE". Each ends the process: the report is printed, the fault recorded, the fatal
// handler called, and the process exits with 1.
void SetDeadlockTimeout(std::chrono::milliseconds timeout);
// Called (once, on the watchdog's thread) before the process ends on a fatal machine fault; the
// test harness names the failed test here.
using MachineFatalHandler = void (*)(const char* rule);
void SetMachineFatalHandler(MachineFatalHandler handler);

}  // namespace platform
