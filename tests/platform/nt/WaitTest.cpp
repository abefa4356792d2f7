/*
 * Checks the dispatcher's waits, events, mutexes and timers against a virtual clock. The clock
 * starts each test at 0 and jumps straight to the next deadline once the threads it knows of are
 * blocked, so results are compared with exact tick counts built by Ms. SystemThread runs a body as
 * a system thread, and the end of its scope or Join waits for the body; that is when shared
 * results are read. Rules turns verifier faults into lists of rule names. Two tests leave plain
 * virtual mode: one lets the deadlock watchdog end a child process, and one paces the clock
 * against the wall clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/Clock.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Time.h"
#include "platform/nt/Verifier.h"
#include "tests/platform/nt/SystemThreadHelper.h"

namespace {

using namespace std::chrono_literals;
using kvxtest::RelativeMs;
using kvxtest::SystemThread;

// Converts milliseconds to clock ticks, the unit of ClockNow. For example, Ms(230) is the time
// after a 200 ms time-out followed by a 30 ms delay.
constexpr int64_t Ms(int64_t ms) { return ms * platform::TICKS_PER_MS; }

// Keeps only the rule names, in the order the faults were recorded, so a test can compare them as
// one vector.
std::vector<std::string> Rules(const std::vector<platform::VerifierFaultRecord>& faults)
{
    std::vector<std::string> rules;
    for (const auto& f : faults) {
        rules.push_back(f.Rule);
    }
    return rules;
}

TEST(Wait, TimeOutsAndDelaysRunOnTheVirtualClockInDeadlineOrder)
{
    std::mutex logLock;
    std::vector<std::pair<std::string, int64_t>> log;
    // Guarded because two system threads append to the log. Each entry records the virtual time at
    // which its wait ended.
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> guard(logLock);
        log.emplace_back(what, platform::ClockNow());
    };
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    {
        // Leaving this block waits for both threads, so the log is complete when read. The waiter
        // starts first, yet the 100 ms delay is due first and ends first; the clock then jumps to
        // the 500 ms time-out with no real wait.
        SystemThread waiter([&] {
            LARGE_INTEGER timeout = RelativeMs(500);
            EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
            note("wait");
        });
        SystemThread sleeper([&] {
            LARGE_INTEGER interval = RelativeMs(100);
            EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
            note("delay");
        });
    }
    const std::vector<std::pair<std::string, int64_t>> expected{{"delay", Ms(100)}, {"wait", Ms(500)}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(platform::ClockNow(), Ms(500));
    EXPECT_FALSE(platform::IsRealTime());
}

TEST(Wait, AbsolutePollAndInfiniteTimeOuts)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    // A zero relative time-out is a poll: it fails at once and the clock does not move.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(platform::ClockNow(), 0);

    LARGE_INTEGER absolute;
    // A positive time is absolute system time. With the clock at 0, this one is due 200 ms later,
    // so the wait ends there.
    absolute.QuadPart = platform::BOOT_SYSTEM_TIME + Ms(200);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(platform::ClockNow(), Ms(200));
    // An absolute time already past is a poll.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(platform::ClockNow(), Ms(200));

    SystemThread setter([&] {
        LARGE_INTEGER interval = RelativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    // The setter's 30 ms delay starts at 200 ms, so the infinite wait ends at 230.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(platform::ClockNow(), Ms(230));
}

TEST(Wait, EventsReportPreviousStateAndDifferInReset)
{
    KEVENT notification;
    KEVENT synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    // KeSetEvent returns the previous state, 0 then 1. KeResetEvent below does the same, while
    // KeClearEvent returns nothing.
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);

    LARGE_INTEGER zero{};
    // A satisfied wait resets a synchronization event and leaves a notification event set.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeResetEvent(&notification), 0);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&notification);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

TEST(Wait, NotificationWakesEveryWaiterSynchronizationOne)
{
    // Each pass uses a fresh event and counter. With a synchronization event, the one woken waiter
    // resets it, and the other two time out at 100 ms.
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        std::atomic<int> woken{0};
        auto body = [&] {
            LARGE_INTEGER timeout = RelativeMs(100);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) {
                ++woken;
            }
        };
        SystemThread a(body);
        SystemThread b(body);
        SystemThread c(body);
        platform::RunFor(10ms);  // all three are waiting now
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        a.Join();
        b.Join();
        c.Join();
        EXPECT_EQ(woken.load(), type == NotificationEvent ? 3 : 1) << "event type " << type;
    }
}

TEST(Wait, WaitAnyTakesTheLowestSignalledIndexAndWaitAllNeedsAll)
{
    KEVENT events[3];
    KeInitializeEvent(&events[0], NotificationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[2], NotificationEvent, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    // Events 2 and 1 are set. WaitAny returns the lowest signalled index, 1, and consumes that
    // synchronization event, so the next poll returns 2, whose notification event stays set.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0 + 2);

    // WaitAll consumes nothing until every object is signalled.
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    // Event 0 is still clear, so WaitAll times out and event 1 keeps its signalled state.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&events[1]), 1);
    SystemThread setter([&] {
        LARGE_INTEGER interval = RelativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
    });
    // Satisfied at 20 ms, when the setter sets event 0. Only then is synchronization event 1
    // reset, while notification event 0 stays set.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(platform::ClockNow(), Ms(20));
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    EXPECT_EQ(KeReadStateEvent(&events[0]), 1);
}

TEST(Wait, MutexIsRecursiveForItsOwnerAndRefusesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The state is 1 while free and drops by one for each level held, so two acquisitions by this
    // thread leave -1.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    NTSTATUS tryResult = STATUS_SUCCESS;
    {
        SystemThread other([&] {
            LARGE_INTEGER zero{};
            // Another thread's zero time-out wait on an owned mutex times out. Its release below
            // is a fault and leaves the state at -1.
            tryResult = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
            KeReleaseMutex(&mutex, FALSE);  // not the owner
        });
    }
    EXPECT_EQ(tryResult, STATUS_TIMEOUT);
    EXPECT_EQ(Rules(platform::VerifierTakeFaults()), std::vector<std::string>{"MUTEX_NOT_OWNED"});
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    // A waiter gets the mutex when its owner releases the last level.
    int64_t acquiredAt = -1;
    SystemThread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        acquiredAt = platform::ClockNow();
        KeReleaseMutex(&mutex, FALSE);
    });
    platform::RunFor(5ms);
    // KeReleaseMutex returns the state before the release. The -1 at 5 ms leaves one level held,
    // so the waiter stays blocked; the 0 at 10 ms frees the mutex, and the waiter acquires it at
    // exactly Ms(10), then releases it, restoring 1.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    platform::RunFor(5ms);
    EXPECT_EQ(acquiredAt, -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    waiter.Join();
    EXPECT_EQ(acquiredAt, Ms(10));
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Wait, WaitingAtDispatchLevelIsCaughtButPollingIsAllowed)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // At DISPATCH_LEVEL, a zero time-out wait is allowed and records nothing.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_TRUE(platform::VerifierTakeFaults().empty());
    LARGE_INTEGER timeout = RelativeMs(1);
    // A wait or a delay with a nonzero time-out here is an IRQL_WAIT fault each, yet the wait
    // still returns STATUS_TIMEOUT. Both faults are read after lowering.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KeDelayExecutionThread(KernelMode, FALSE, &timeout);
    KeLowerIrql(old);
    EXPECT_EQ(Rules(platform::VerifierTakeFaults()), (std::vector<std::string>{"IRQL_WAIT", "IRQL_WAIT"}));
}

TEST(Wait, PeriodicSynchronizationTimerWakesEvery50Ms)
{
    KTIMER timer;
    // A synchronization timer is reset by each satisfied wait, so the waiter sees it clear after
    // each wake.
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    std::vector<int64_t> wakes;
    SystemThread waiter([&] {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            EXPECT_FALSE(KeReadStateTimer(&timer));  // the wait reset it
            wakes.push_back(platform::ClockNow());
        }
    });
    // Returns FALSE because the timer was not yet set. It is due at 50 ms and then every 50 ms,
    // giving wakes at 50, 100, 150 and 200.
    EXPECT_FALSE(KeSetTimerEx(&timer, RelativeMs(50), 50, nullptr));
    waiter.Join();
    EXPECT_EQ(wakes, (std::vector<int64_t>{Ms(50), Ms(100), Ms(150), Ms(200)}));
    // A periodic timer is still queued after firing, so the first cancel returns TRUE and the
    // second FALSE.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST(Wait, OneShotTimerSignalsAndRunsItsDpcAndCanBeReset)
{
    struct Fired {
        std::vector<int64_t> At;
    } fired;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            static_cast<Fired*>(context)->At.push_back(platform::ClockNow());
        },
        &fired);
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(40), &dpc));
    // Returns TRUE since the 40 ms due time was still pending. Only the 70 ms one fires, once,
    // running the DPC at DISPATCH_LEVEL.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(70), &dpc));  // reset: the first due time is gone
    platform::RunFor(100ms);
    EXPECT_EQ(fired.At, std::vector<int64_t>{Ms(70)});
    EXPECT_TRUE(KeReadStateTimer(&timer));  // a notification timer stays signalled
    // A one-shot timer that has fired is no longer queued, so cancelling returns FALSE.
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST(Wait, TimersDueTogetherFireInTheOrderTheyWereSet)
{
    // Static because the DPC routine is a captureless lambda that can reach only statics. It is
    // cleared on entry since it outlives the test.
    static std::string order;
    order.clear();
    auto append = [](PKDPC, PVOID context, PVOID, PVOID) { order += *static_cast<const char*>(context); };
    const char names[3] = {'b', 'a', 'c'};
    KDPC dpcs[3];
    KTIMER timers[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeDpc(&dpcs[i], append, const_cast<char*>(&names[i]));
        // One processor's queue keeps the order; on several the DPCs would run side by side.
        KeSetTargetProcessorDpc(&dpcs[i], 0);
        KeInitializeTimer(&timers[i]);
    }
    // Set at different moments, all due at 30 ms.
    KeSetTimer(&timers[0], RelativeMs(30), &dpcs[0]);
    platform::RunFor(10ms);
    // Timer 0 was set at 0 ms for 30 ms. Timer 1 is set at 10 ms for 20 ms, and timer 2 for
    // BOOT_SYSTEM_TIME plus 30 ms, so all three are due at 30 ms, and their DPCs append b, a, c in
    // the order set.
    KeSetTimer(&timers[1], RelativeMs(20), &dpcs[1]);
    LARGE_INTEGER at;
    at.QuadPart = platform::BOOT_SYSTEM_TIME + Ms(30);
    KeSetTimer(&timers[2], at, &dpcs[2]);
    platform::RunFor(20ms);
    EXPECT_EQ(order, "bac");
}

TEST(Wait, RunUntilStopsAtTheConditionOrTheLimit)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(25), nullptr);
    // RunUntil advances the clock until the condition holds, here exactly at the 25 ms due time,
    // and returns true.
    EXPECT_TRUE(platform::RunUntil([&] { return KeReadStateTimer(&timer) != FALSE; }, 1s));
    EXPECT_EQ(platform::ClockNow(), Ms(25));
    // A condition that is never met runs the full 10 ms limit and returns false, leaving the clock
    // at 35 ms.
    EXPECT_FALSE(platform::RunUntil([] { return false; }, 10ms));
    EXPECT_EQ(platform::ClockNow(), Ms(35));
}

// The watchdog ends the process (nothing could wake the thread); the run is checked from outside.
// The death test's child process hears no harness events, so it resets the machine itself.
TEST(WaitDeathTest, DeadlockEndsTheRunWithTheReportAndTheTestName)
{
    // The threadsafe style runs the child by re-executing the test binary for this test alone. The
    // expected output is the watchdog's deadlock report naming the blocked thread 'test' and its
    // notification event, followed by the failure line for this test, with exit code 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::MachineReset();
            platform::SetDeadlockTimeout(50ms);
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        ::testing::ExitedWithCode(1),
        "DEADLOCK: every known thread is blocked(.|\n)*'test': waiting any of \\[notification event"
        "(.|\n)*FAILED  \\] WaitDeathTest.DeadlockEndsTheRunWithTheReportAndTheTestName");
}

// Paced real time: the virtual clock never runs ahead of the wall clock, and a known thread that
// keeps running holds it still; the next deadline then fires late, at its own virtual time.
TEST(Wait, PacedModeNeverRunsAheadOfTheWallClockAndWaitsForALaggingThread)
{
    // Taken before the clock is paced: the pacing's own wall base may come a little before any
    // time read after it, and a busy machine can stretch that gap.
    const auto wallStart = std::chrono::steady_clock::now();
    // From here on, the virtual clock is paced against the wall clock until SetRealTime(false) at
    // the end.
    platform::SetRealTime(true);
    KTIMER timer;
    KeInitializeTimer(&timer);
    const int64_t start = platform::ClockNow();
    KeSetTimer(&timer, RelativeMs(20), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The 20 ms timer still ends at exactly 20 ms of virtual time, and at least 20 ms of wall time
    // have passed.
    EXPECT_EQ(platform::ClockNow() - start, Ms(20));
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, 20ms);
    std::this_thread::sleep_for(50ms);  // busy for 50 ms: the clock waits for this thread
    // Still 20 ms: this known thread was running throughout the sleep, so virtual time did not
    // advance.
    EXPECT_EQ(platform::ClockNow() - start, Ms(20));
    KeSetTimer(&timer, RelativeMs(1), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The next 1 ms timer fires at 21 ms of virtual time, late by the wall clock. The lag during
    // the sleep shows as at least 45 ms in ClockMaxBehindRealTime.
    EXPECT_EQ(platform::ClockNow() - start, Ms(21));
    EXPECT_GE(platform::ClockMaxBehindRealTime(), Ms(45));
    // Returns to the unpaced virtual clock.
    platform::SetRealTime(false);
}

}  // namespace
