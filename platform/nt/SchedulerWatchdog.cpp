// The watchdogs: the service thread that moves the paced clock with the wall clock, and reports a
// machine where every known thread is blocked for good or one that spins while the clock waits.
#include "platform/nt/Scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/nt/Callback.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Debug.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/nt/OsThreads.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Time.h"
#include "platform/nt/Verifier.h"

namespace platform::detail {
namespace {

// Every known thread still running that has made no blocking, waking or time-passing call since
// the last look, while the clock waits for it (a deadline is pending, or the thread itself reads
// the clock); reported once it has spent the limit of its own processor time so. A thread the
// machine does not get to run (a busy machine) is not spinning.
void WatchProgressLocked()
{
    SchedulerState& s = Sched();
    const bool deadlinePending = s.Runnable > 0 && NextDeadlineLocked() != NO_DEADLINE;
    for (ThreadRecord* t : s.Known) {
        const uint64_t calls = t->Calls.load(std::memory_order_relaxed);
        const bool readClock = t->ReadClock.exchange(false, std::memory_order_relaxed);
        const bool clockHeld = (deadlinePending || (s.Runnable > 0 && readClock)) && t->State == RunState::Running;
        if (!clockHeld || !t->Watched || calls != t->SeenCalls) {
            t->Watched = clockHeld;
            t->SeenCalls = calls;
            t->SeenCpuNs = ThreadCpuNs(t);
            continue;
        }
        const int64_t spent = ThreadCpuNs(t) - t->SeenCpuNs;
        if (spent >= std::chrono::duration_cast<std::chrono::nanoseconds>(s.DeadlockTimeout).count()) {
            char head[256];
            std::snprintf(head, sizeof(head),
                          "thread %llu '%s' kept running for %lld ms of its processor time without a kernel wait "
                          "while the clock waited for it:\n",
                          static_cast<unsigned long long>(t->Id), t->Name.c_str(),
                          static_cast<long long>(spent / 1000000));
            MachineFatal("NO_PROGRESS", head + DescribeLocked());
        }
    }
}

// A known thread that keeps running while the clock stands still: in one run (since it last
// blocked, or the clock last moved) it loops through kernel calls, none of which blocks it or lets
// time pass, until the loop has taken the limit of its own processor time. It keeps finding what
// it loops on (an event that stays signalled, say), and nothing it waits for can come while it
// holds the clock: the run ends with who runs and who waits. Its own processor time is the
// measure, so a busy machine that does not get to run it only makes the report later. A thread
// that blocks now and then, however briefly (a paced clock's busy stream), starts a fresh run;
// one that spends LOOP_CALL_NS of its processor time or more per call, between two looks or over
// a window of CALL_WINDOW calls, works between its calls (a computation that calls the kernel now
// and then), and its loop starts again. A thread that calls nothing is the no-progress rule's.
void WatchRunsLocked(std::chrono::steady_clock::time_point now)
{
    SchedulerState& s = Sched();
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(s.DeadlockTimeout).count();
    for (ThreadRecord* t : s.Known) {
        const bool running = t->State == RunState::Running && t->Settling == Settle::None && t->HasCpuClock;
        const uint64_t calls = t->Calls.load(std::memory_order_relaxed);
        const int64_t cpu = running ? ThreadCpuNs(t) : 0;
        const int64_t widestWindow = t->WidestCallWindowNs.exchange(0, std::memory_order_relaxed);
        if (!running || !t->RunWatched || t->Blocks != t->RunBlocks || s.Now != t->RunNow) {
            t->RunWatched = running;
            t->RunBlocks = t->Blocks;
            t->RunNow = s.Now;
            t->RunAt = now;
            t->RunCpuNs = cpu;
            t->RunCalls = calls;
            t->RunLookCpuNs = cpu;
            t->RunLookCalls = calls;
            t->RunLoopCpuNs = 0;
            continue;
        }
        const uint64_t made = calls - t->RunLookCalls;
        const int64_t spent = cpu - t->RunLookCpuNs;
        t->RunLookCalls = calls;
        t->RunLookCpuNs = cpu;
        if (widestWindow >= static_cast<int64_t>(CALL_WINDOW) * LOOP_CALL_NS ||
            spent >= static_cast<int64_t>(made + 1) * LOOP_CALL_NS) {
            t->RunLoopCpuNs = 0;  // work between calls
            continue;
        }
        if (made == 0) {
            continue;  // it hardly ran
        }
        t->RunLoopCpuNs += spent;
        if (t->RunLoopCpuNs >= limit) {
            char head[384];
            std::snprintf(head, sizeof(head),
                          "thread %llu '%s' kept running for %lld ms of its processor time (%lld ms of real time) "
                          "while the clock stood still: it called the kernel %llu times, and no call blocked it or "
                          "let time pass:\n",
                          static_cast<unsigned long long>(t->Id), t->Name.c_str(),
                          static_cast<long long>((cpu - t->RunCpuNs) / 1000000),
                          static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - t->RunAt).count()),
                          static_cast<unsigned long long>(calls - t->RunCalls));
            MachineFatal("LIVELOCK", head + DescribeLocked());
        }
    }
}

std::atomic<pid_t> g_serviceTid{0};

// Notes, for the reports, when each known thread last called the kernel or was woken.
void NoteCallsLocked(std::chrono::steady_clock::time_point now)
{
    for (ThreadRecord* t : Sched().Known) {
        const uint64_t calls = t->Calls.load(std::memory_order_relaxed);
        if (calls != t->LookCalls || t->WokenSerial != t->LookWoken ||
            t->LookCallAt == std::chrono::steady_clock::time_point{}) {
            t->LookCalls = calls;
            t->LookWoken = t->WokenSerial;
            t->LookCallAt = now;
            t->LookCpuNs = ThreadCpuNs(t);
        }
    }
}

// The process's threads at one look, and which of them settle for others then.
struct FreezeLook {
    std::chrono::steady_clock::time_point At;
    bool Known = false;  // the system said what every thread is blocked in
    std::vector<OsThread> Threads;
    std::map<pid_t, uint64_t> Settlers;  // system id -> settle serial
};

FreezeLook TakeFreezeLookLocked(std::chrono::steady_clock::time_point now)
{
    FreezeLook look;
    look.At = now;
    look.Known = OsThreadsSnapshot(&look.Threads);
    for (ThreadRecord* t : Sched().Known) {
        if (t->Settling != Settle::None && t->OsTid != 0) {
            look.Settlers[t->OsTid] = t->SettleSerial;
        }
    }
    return look;
}

// Whether no thread of the process but the watchdog's could have run between the two looks, nor
// can run now without another thread waking it: each was asleep at both in a wait with no
// time-out that only a thread of the process ends (a host lock or condition, or the machine's
// own wait for a kernel object), the same threads, none with more processor time at the second.
// A known thread that settles for others (the same settle at both) is the machine's own wait:
// it only waits for the others.
bool FrozenBetween(const FreezeLook& before, const FreezeLook& after)
{
    if (!before.Known || !after.Known || before.Threads.size() != after.Threads.size()) {
        return false;
    }
    const pid_t service = g_serviceTid.load();
    for (const OsThread& a : after.Threads) {
        if (a.Tid == service) {
            continue;
        }
        const auto b = std::find_if(before.Threads.begin(), before.Threads.end(),
                                    [&a](const OsThread& t) { return t.Tid == a.Tid; });
        if (b == before.Threads.end()) {
            return false;
        }
        const auto settledBefore = before.Settlers.find(a.Tid);
        const auto settledAfter = after.Settlers.find(a.Tid);
        if (settledBefore != before.Settlers.end() && settledAfter != after.Settlers.end() &&
            settledBefore->second == settledAfter->second) {
            continue;
        }
        const bool asleep = b->State == 'S' && a.State == 'S' && b->UntimedFutex && a.UntimedFutex;
        if (!asleep || a.CpuNs < 0 || a.CpuNs != b->CpuNs) {
            return false;
        }
    }
    return true;
}

// The clock waits for the threads it counts as running, and stands still: no block, wake or time
// passing at any look. Then each thread of the process is looked at once, and again after the
// deadlock time-out; when none could have run in between ("FrozenBetween"), the run is frozen
// for good, as a thread counted as running is blocked where the machine cannot see it. A thread
// the system has runnable (a busy machine that does not get to it), one in any other system call
// (I/O, a sleep, a timed wait) or one that used the processor means the run may still go on:
// the second look then becomes the first.
class FreezeWatch {
public:
    void Look(std::chrono::steady_clock::time_point now)
    {
        SchedulerState& s = Sched();
        const bool still = m_seen && s.Runnable > 0 && s.Progress == m_progress && s.Now == m_now;
        if (!still) {
            m_seen = true;
            m_progress = s.Progress;
            m_now = s.Now;
            m_since = now;
            m_open = false;
            return;
        }
        if (!m_open) {
            m_first = TakeFreezeLookLocked(now);
            m_open = true;
            return;
        }
        if (now - m_first.At < s.DeadlockTimeout) {
            return;
        }
        FreezeLook second = TakeFreezeLookLocked(now);
        if (FrozenBetween(m_first, second)) {
            char head[256];
            std::snprintf(head, sizeof(head),
                          "the clock stood still for %lld ms of real time waiting for the threads it counts as "
                          "running, and no thread of the process can run: each is asleep where only another "
                          "one can wake it:\n",
                          static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since).count()));
            MachineFatal("FREEZE", head + DescribeLocked());
        }
        m_first = std::move(second);
    }

private:
    bool m_seen = false;
    uint64_t m_progress = 0;
    int64_t m_now = 0;
    bool m_open = false;
    std::chrono::steady_clock::time_point m_since;  // the first look that saw the clock and progress so
    FreezeLook m_first;
};

// Moves the paced clock when the wall clock reaches the next deadline, and watches for deadlocks,
// freezes and threads that hold up the clock. Not a known thread.
void ServiceThreadMain()
{
    g_serviceTid.store(OsThreadId());
    SchedulerState& s = Sched();
    Guard lock(s.Lock);
    FreezeWatch freeze;
    uint64_t seenProgress = s.Progress;
    auto since = std::chrono::steady_clock::now();
    auto nextWatch = since;
    for (;;) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        if (s.RealTime && s.Runnable == 0 && !s.Stalled) {
            const int64_t next = NextDeadlineLocked();
            if (next != NO_DEADLINE) {
                until = std::min(until, s.RealBase + std::chrono::nanoseconds((next - s.RealOffset) * 100));
            }
        }
        s.ServiceCv.wait_until(lock, until);
        KickLocked();
        const auto now = std::chrono::steady_clock::now();
        if (now < nextWatch) {
            continue;
        }
        nextWatch = now + std::chrono::milliseconds(20);
        NoteCallsLocked(now);
        WatchProgressLocked();
        WatchRunsLocked(now);
        freeze.Look(now);
        // A thread blocked outside the kernel may be waiting for a thread the machine cannot see,
        // except one that joins a known thread, waits for a job it handed one, or waits for work
        // known threads hand it; DPC and worker threads waiting for work are idle, not stuck.
        const bool anyWaiting =
            std::any_of(s.Known.begin(), s.Known.end(),
                        [](ThreadRecord* t) { return t->State == RunState::Waiting && !t->IdleWait; }) &&
            std::none_of(s.Known.begin(), s.Known.end(), [](ThreadRecord* t) {
                return t->State == RunState::External && t->Joining == nullptr && t->WaitsOn == nullptr &&
                       !t->WaitsForWork;
            });
        const bool stuck = s.Runnable == 0 && anyWaiting && (s.Stalled || NextDeadlineLocked() == NO_DEADLINE);
        if (!stuck || s.Progress != seenProgress) {
            seenProgress = s.Progress;
            since = now;
            continue;
        }
        if (now - since >= s.DeadlockTimeout) {
            // Nothing can wake anyone: waking a blocked thread with a status it cannot expect
            // would only move the hang elsewhere, so the run ends here with the report.
            MachineFatal("DEADLOCK", "every known thread is blocked and no deadline is pending:\n" + DescribeLocked());
        }
    }
}

std::atomic<platform::MachineFatalHandler> g_fatalHandler{nullptr};

}  // namespace

void CheckTimeLimitLocked(int64_t to)
{
    SchedulerState& s = Sched();
    if (to <= s.Limit) {
        return;
    }
    // What runs under the bound did not end within it, while the clock kept moving: the threads
    // it waits for are named with their waits. The run cannot go on past it (a call that has not
    // returned can be neither joined nor left to the next test).
    char head[512];
    std::snprintf(head, sizeof(head),
                  "%s has not ended within its bound of %lld ms of machine time (from %.3f ms; the clock would move "
                  "on to %.3f ms):\n",
                  s.LimitWhat.c_str(), static_cast<long long>((s.Limit - s.LimitFrom) / TICKS_PER_MS),
                  static_cast<double>(s.LimitFrom) / TICKS_PER_MS, static_cast<double>(to) / TICKS_PER_MS);
    MachineFatal("OVERDUE", head + DescribeLocked());
}

void MachineFatal(const char* rule, const std::string& report)
{
    std::fprintf(stderr, "[machine] %s: %s", rule, report.c_str());
    platform::VerifierFault(rule, "%s", report.c_str());
    if (platform::MachineFatalHandler handler = g_fatalHandler.load()) {
        handler(rule);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

void EnsureServiceLocked()
{
    SchedulerState& s = Sched();
    if (!s.ServiceStarted) {
        s.ServiceStarted = true;
        std::thread(ServiceThreadMain).detach();
    }
}

namespace {

// For a thread counted as running (or blocked outside the kernel): why the machine holds it, or
// how long it has gone without a kernel call, what processor time it spent since, and where the
// system has it.
std::string DescribeRunningLocked(const ThreadRecord* t, std::chrono::steady_clock::time_point now)
{
    if (t->Settling != Settle::None) {
        std::string text = t->Settling == Settle::AfterDelay ? "settling after RunFor or RunUntil: waits for"
                           : t->Settling == Settle::Stall    ? "in a stall: waits for what it woke of"
                                                             : "waits for";
        const char* sep = " ";
        for (const ThreadRecord* other : Sched().Known) {
            if (other != t && other->State == RunState::Running) {
                text += sep + ("'" + other->Name + "'");
                sep = ", ";
            }
        }
        return text + " to reach a wait";
    }
    if (t->OsTid == 0) {
        return "not started yet";
    }
    if (t->Joining != nullptr) {
        return "joins '" + t->Joining->Name + "'";
    }
    if (t->WaitsOn != nullptr) {
        return "waits for what it handed '" + t->WaitsOn->Name + "'";
    }
    if (t->WaitsForWork) {
        return "waits for work";
    }
    OsThread os;
    const std::string where = OsThreadRead(t->OsTid, &os) ? OsThreadWhere(os) : std::string("gone");
    if (t->State != RunState::Running) {
        return where;
    }
    const bool looked = t->LookCallAt != std::chrono::steady_clock::time_point{};
    char text[160];
    snprintf(text, sizeof(text),
             "no blocking, waking or time-passing kernel call for %lld ms, %lld ms of processor time since; ",
             looked ? static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - t->LookCallAt).count())
                    : 0LL,
             looked ? static_cast<long long>((ThreadCpuNs(t) - t->LookCpuNs) / 1000000) : 0LL);
    return text + where;
}

}  // namespace

std::string DescribeLocked()
{
    SchedulerState& s = Sched();
    std::string out;
    char line[256];
    snprintf(line, sizeof(line), "machine time %lld (100 ns), %d runnable\n", static_cast<long long>(s.Now),
             s.Runnable);
    out += line;
    const auto now = std::chrono::steady_clock::now();
    for (ThreadRecord* t : s.Known) {
        snprintf(line, sizeof(line), "  thread %llu '%s': %s", static_cast<unsigned long long>(t->Id),
                 t->Name.c_str(),
                 t->State == RunState::Running   ? "running"
                 : t->State == RunState::Waiting ? "waiting"
                 : t->State == RunState::External ? "blocked outside the kernel"
                                                  : "exited");
        out += line;
        if (t->State == RunState::Running || t->State == RunState::External) {
            out += " (" + DescribeRunningLocked(t, now) + ")";
        }
        if (t->State == RunState::Waiting) {
            out += t->WaitObjects.empty() ? " (delay)" : (t->WaitType == WaitAll ? " all of" : " any of");
            for (DISPATCHER_HEADER* h : t->WaitObjects) {
                const char* kind = "object";
                switch (h->Type) {
                case EventNotificationObject: kind = "notification event"; break;
                case EventSynchronizationObject: kind = "synchronization event"; break;
                case MutantObject: kind = "mutex"; break;
                case SemaphoreObject: kind = "semaphore"; break;
                case ThreadObject: kind = "thread"; break;
                case TimerNotificationObject:
                case TimerSynchronizationObject: kind = "timer"; break;
                default: break;
                }
                snprintf(line, sizeof(line), " [%s %p]", kind, static_cast<void*>(h));
                out += line;
            }
            if (t->Deadline != NO_DEADLINE) {
                snprintf(line, sizeof(line), " until %lld", static_cast<long long>(t->Deadline));
                out += line;
            }
        }
        out += "\n";
    }
    return out;
}
}  // namespace platform::detail

namespace platform {

using namespace detail;

std::string MachineDescribeWaits()
{
    Guard lock(Sched().Lock);
    return DescribeLocked();
}

void SetMachineFatalHandler(MachineFatalHandler handler) { g_fatalHandler.store(handler); }

void SetDeadlockTimeout(std::chrono::milliseconds timeout)
{
    Guard lock(Sched().Lock);
    Sched().DeadlockTimeout = timeout;
}

}  // namespace platform
