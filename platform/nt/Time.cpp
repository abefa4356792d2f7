/*
 * Maps the kernel's time queries onto one shared clock counted in 100 ns units, and keeps count of
 * timer resolution requests. Every clock read first marks the calling thread as one that polls the
 * clock and tells the scheduler through NotePoll. KeStallExecutionProcessor turns microseconds
 * into clock units and stalls under the scheduler's lock. ExSetTimerResolution and the platform
 * getters share one mutex; TimeReset zeroes both counters.
 */
#include "platform/nt/Time.h"

#include <mutex>

#include "platform/nt/KernelStack.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Scheduler.h"
#include "platform/nt/Verifier.h"

namespace {

// The clock tick of the stand-in (15.625 ms, the common default).
constexpr ULONG TIME_INCREMENT = 156250;
// The finest resolution the stand-in grants (0.5 ms).
constexpr ULONG MINIMUM_RESOLUTION = 5000;

// Guards g_outstanding and g_requested; every reader and writer below takes it.
std::mutex g_resolutionLock;
LONG g_outstanding = 0;
ULONG g_requested = 0;

}  // namespace

namespace {

// The caller reads the clock: a thread that does so in a loop waits for time to pass.
int64_t ReadClock()
{
    // A thread the scheduler does not know skips the marking and only reads the clock.
    if (platform::detail::ThreadRecord* self = platform::detail::CurrentIfAny()) {
        self->ReadClock.store(true, std::memory_order_relaxed);
        platform::detail::NotePoll(self);
    }
    return platform::ClockNow();
}

}  // namespace

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    KVX_KERNEL_CALL();
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = PERFORMANCE_FREQUENCY;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = ReadClock();  // 10 MHz: one count per 100 ns
    return counter;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    // Boot time plus the clock reading, so system time and interrupt time move together in the
    // same units.
    CurrentTime->QuadPart = platform::BOOT_SYSTEM_TIME + ReadClock();
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(ReadClock()); }

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    platform::detail::ThreadRecord* self = platform::detail::KnownCaller("KeStallExecutionProcessor");
    platform::detail::Guard lock(platform::detail::Sched().Lock);
    // Ten clock units per microsecond: 50 µs stalls for 500 units. The value is widened first, so
    // ULONG's largest value times 10 still fits.
    platform::detail::StallLocked(lock, self, static_cast<int64_t>(MicroSeconds) * 10);
}

ULONG KeQueryTimeIncrement() { return TIME_INCREMENT; }

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    if (SetResolution) {
        ++g_outstanding;
        // Clamped to [MINIMUM_RESOLUTION, TIME_INCREMENT]: 1000 gives 5000, 200000 gives 156250,
        // 10000 stays 10000. Each request replaces g_requested, so the latest request wins rather
        // than the finest.
        g_requested = DesiredTime < MINIMUM_RESOLUTION ? MINIMUM_RESOLUTION
                                                       : (DesiredTime > TIME_INCREMENT ? TIME_INCREMENT : DesiredTime);
        return g_requested;
    }
    // A release with nothing outstanding is a fault; the count stays at zero and the default tick
    // is reported.
    if (g_outstanding == 0) {
        platform::VerifierFault("TIMER_RESOLUTION", "timer resolution released without an outstanding request");
        return TIME_INCREMENT;
    }
    // Only the last release clears g_requested; zero then means no request, and the default tick
    // is returned.
    if (--g_outstanding == 0) {
        g_requested = 0;
    }
    return g_requested == 0 ? TIME_INCREMENT : g_requested;
}

namespace platform {

LONG TimerResolutionOutstanding()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    return g_outstanding;
}

ULONG TimerResolutionCurrent()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    return g_requested;
}

void TimeReset()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    g_outstanding = 0;
    g_requested = 0;
}

}  // namespace platform
