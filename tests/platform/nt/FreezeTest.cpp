// The freeze watchdog: a known thread blocked where the machine cannot see it (a host mutex) holds
// the clock, and the run ends with a report that names who waits on what and where each thread
// the clock waits for is; threads that hold the clock while they work, sleep, wait for I/O or
// settle for each other are not frozen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/nt/Clock.h"
#include "platform/nt/Kernel.h"
#include "platform/nt/Machine.h"
#include "tests/platform/nt/SystemThreadHelper.h"

namespace {

using namespace std::chrono_literals;
using kvxtest::RelativeMs;

// A known thread holds a host mutex across a kernel wait that only another thread or the clock can
// end; a second known thread blocks on the mutex, so the clock waits for it for good. The report
// names the blocked thread as running and where it is, the holder's wait and the test's delay.
TEST(FreezeDeathTest, AThreadBlockedOnAHostMutexHeldAcrossAKernelWaitEndsTheRunWithTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct HolderCase {
        const char* Name;
        LONGLONG TimeoutMs;  // 0: no time-out
        const char* Wait;
    };
    const HolderCase cases[] = {
        {"an event nobody sets", 0, "waiting any of \\[notification event [^]]*\\]\n"},
        {"a time-out only the clock brings", 10, "waiting any of \\[notification event [^]]*\\] until 100000\n"},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EXIT(
            {
                alarm(30);
                platform::MachineReset();  // the death test's child hears no harness events
                platform::SetDeadlockTimeout(200ms);
                std::mutex host;
                KEVENT held;
                KEVENT never;
                KeInitializeEvent(&held, NotificationEvent, FALSE);
                KeInitializeEvent(&never, NotificationEvent, FALSE);
                platform::ClientThread holder("holder", [&] {
                    std::lock_guard<std::mutex> guard(host);
                    KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
                    LARGE_INTEGER timeout = RelativeMs(c.TimeoutMs);
                    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE,
                                          c.TimeoutMs != 0 ? &timeout : nullptr);
                });
                platform::ClientThread blocked("blocked", [&] {
                    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
                    std::lock_guard<std::mutex> guard(host);
                });
                platform::RunFor(1s);
                std::fprintf(stderr, "the clock moved\n");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1),
            std::string("FREEZE: the clock stood still for [0-9]+ ms of real time waiting for the threads it counts as "
                        "running(.|\n)*'test': waiting \\(delay\\) until 10000000\n"
                        "(.|\n)*'holder': ") +
                c.Wait +
                "(.|\n)*'blocked': running \\(no blocking, waking or time-passing kernel call for [0-9]+ ms, [0-9]+ "
                "ms of processor time since; asleep in a host lock or condition with no time-out\\)"
                "(.|\n)*FAILED  \\] FreezeDeathTest.AThreadBlockedOnAHostMutexHeldAcrossAKernelWaitEndsTheRunWithTheReport");
    }
}

constexpr std::chrono::milliseconds kHold{500};  // five allowances of 100 ms

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A thread that works only between the watchdog's looks: asleep at each in a futex wait with no
// time-out, it is woken only by a timer's signals, whose handler works on the processor; once
// kHold has passed, the handler lets the wait end. Lock-free atomics, for the handler.
std::atomic<uint32_t> g_ticksWord{0};
std::atomic<int64_t> g_ticksUntilNs{0};
std::atomic<unsigned> g_ticks{0};
std::atomic<unsigned> g_work{0};

int64_t SteadyNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void OnTick(int)
{
    for (int i = 0; i < 20000; ++i) {
        g_work.fetch_add(1, std::memory_order_relaxed);
    }
    g_ticks.fetch_add(1);
    if (SteadyNs() >= g_ticksUntilNs.load()) {
        g_ticksWord.store(1);  // the wait, restarted after the handler, finds it and ends
    }
}

// Runs on its own (unknown) thread until kHold has passed, asleep in an untimed futex wait but for
// its signal handler's work every 5 ms.
void WorkOnlyInSignalHandlers()
{
    const int signal = SIGRTMIN + 3;
    // The handler stays: a tick still pending after the timer's end finds nothing to do.
    struct sigaction action {};
    action.sa_handler = OnTick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signal, &action, nullptr), 0);
    g_ticksWord = 0;
    g_ticks = 0;
    g_ticksUntilNs = SteadyNs() + std::chrono::nanoseconds(kHold).count();
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    itimerspec every5ms{};
    every5ms.it_value.tv_nsec = 5000000;
    every5ms.it_interval.tv_nsec = 5000000;
    ASSERT_EQ(timer_settime(timer, 0, &every5ms, nullptr), 0);
    while (g_ticksWord.load() == 0) {
        syscall(SYS_futex, &g_ticksWord, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
    timer_delete(timer);
    EXPECT_GT(g_ticks.load(), 10u);
}

// A known thread holds the clock for several allowances while it waits for something that goes
// on by itself: an unknown thread that works on a processor before it lets a mutex go, the wall
// clock, an unknown thread that works only between the watchdog's looks (asleep at each, as
// every other thread is), or I/O from an unknown thread. None is a freeze: the RunFor returns
// once it is over.
TEST(Freeze, AThreadHoldingTheClockWhileSomethingElseGoesOnIsNotFrozen)
{
    struct HoldCase {
        const char* Name;
        // Runs on the known thread, holding the clock for kHold.
        std::function<void()> Hold;
        bool Signals = false;  // works in signal handlers
    };
    const HoldCase cases[] = {
        {"a host mutex an unknown thread lets go after working on a processor",
         [] {
             std::mutex host;
             std::atomic<bool> locked{false};
             std::thread worker([&] {
                 std::lock_guard<std::mutex> guard(host);
                 locked = true;
                 const auto until = std::chrono::steady_clock::now() + kHold;
                 while (std::chrono::steady_clock::now() < until) {
                 }
             });
             while (!locked) {
                 std::this_thread::yield();
             }
             { std::lock_guard<std::mutex> guard(host); }
             worker.join();
         }},
        {"a sleep of its own", [] { std::this_thread::sleep_for(kHold); }},
        {"a host condition an unknown thread ends that works between the looks, asleep at each",
         [] {
             std::mutex host;
             std::condition_variable changed;
             bool ended = false;
             std::thread worker([&] {
                 WorkOnlyInSignalHandlers();
                 std::lock_guard<std::mutex> guard(host);
                 ended = true;
                 changed.notify_all();
             });
             {
                 std::unique_lock<std::mutex> guard(host);
                 changed.wait(guard, [&] { return ended; });
             }
             worker.join();
         },
         true},
        {"a pipe an unknown thread writes to later",
         [] {
             int ends[2];
             ASSERT_EQ(pipe(ends), 0);
             std::thread writer([&] {
                 std::this_thread::sleep_for(kHold);
                 const char byte = 1;
                 EXPECT_EQ(write(ends[1], &byte, 1), 1);
             });
             char byte = 0;
             EXPECT_EQ(read(ends[0], &byte, 1), 1);
             writer.join();
             close(ends[0]);
             close(ends[1]);
         }},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (kThreadSanitizer && c.Signals) {
            continue;  // the signals wait for an intercepted call, and the watchdog never fires there
        }
        platform::MachineReset();
        platform::SetDeadlockTimeout(100ms);
        KEVENT started;
        KeInitializeEvent(&started, NotificationEvent, FALSE);
        platform::ClientThread holder("holder", [&] {
            KeSetEvent(&started, IO_NO_INCREMENT, FALSE);
            c.Hold();
        });
        KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
        const auto start = std::chrono::steady_clock::now();
        platform::RunFor(1ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kHold - 50ms);
        EXPECT_EQ(platform::ClockNow(), 10000);
        holder.Join();
    }
}

// Two client threads woken at one instant from RunFor each settle for what woke: neither waits for
// the other (each would hold the clock for the other's sake until the freeze watchdog ends the run).
TEST(Freeze, TwoThreadsWokenTogetherFromRunForDoNotWaitForEachOther)
{
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    platform::ClientThread looper("looper", [&] {
        while (!stop) {
            platform::RunFor(1ms);
            ++steps;
        }
    });
    for (int i = 0; i < 5; ++i) {
        platform::RunFor(10ms);  // ends at the same instant as one of the looper's
    }
    EXPECT_GE(steps.load(), 45);
    stop = true;
    looper.Join();
}

}  // namespace
