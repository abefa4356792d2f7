// How the function's own threads (the status threads, the jack poll) meet a transfer that failed.
// A failure that comes with the thread's stop or the device's end (removed, unplugged or found
// gone, stopped) ends the thread. Any other is the pipe's or the device's for a while: the thread
// pauses, resets a pipe whose endpoint halted, and tries again; a status thread then reads what
// the device changed meanwhile, since the messages of that time are lost. The pause is a kernel
// wait with a time-out that the thread's stop ends at once (a power-down and a removal stop the
// thread): 10 ms after the first failure, twice as long after each further one in a row, 1 s at
// most, so a device that fails every transfer is asked once a second. A transfer that brings data
// ends the row. The thread never gives up on its own: the device may answer again.
#pragma once

#include "adapter/UsbDevice.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Time.h"

constexpr ULONG FUNCTION_RETRY_FIRST_PAUSE_MS = 10;
constexpr ULONG FUNCTION_RETRY_LONGEST_PAUSE_MS = 1000;

// Whether a failure (`status`: a transfer's, or SendFromFunctionThread's) ends the thread: its
// stop event (`pStop`) is set, or the device is gone (the bus or a request found it so) or ended
// at the gate (removed, stopped). Such a thread must not wait for a D0 or a device that will not
// come. IRQL <= DISPATCH_LEVEL.
inline bool FunctionThreadFailureEnds(IUsbDevice* pUsb, PKEVENT pStop, NTSTATUS status)
{
    return KeReadStateEvent(pStop) != 0 || status == STATUS_DEVICE_NOT_CONNECTED || !pUsb->IsPresent() ||
           !NT_SUCCESS(pUsb->BusGateEndStatus());
}

// The pauses of one pipe's tries after failures in a row.
class FunctionThreadRetry {
public:
    // One more failure in a row: the pause before the next try, as a relative time-out.
    LARGE_INTEGER NextPause()
    {
        m_ulPauseMs = m_ulPauseMs == 0 ? FUNCTION_RETRY_FIRST_PAUSE_MS : m_ulPauseMs * 2;
        if (m_ulPauseMs > FUNCTION_RETRY_LONGEST_PAUSE_MS) {
            m_ulPauseMs = FUNCTION_RETRY_LONGEST_PAUSE_MS;
        }
        LARGE_INTEGER pause;
        pause.QuadPart = -10000LL * static_cast<LONGLONG>(m_ulPauseMs);
        return pause;
    }
    // For the try just sent: the absolute time by which, still out (or back with data), it shows
    // that the pipe takes transfers again, as long as the pause before it.
    LARGE_INTEGER TrustedAt() const
    {
        LARGE_INTEGER at;
        KeQuerySystemTime(&at);
        at.QuadPart += 10000LL * static_cast<LONGLONG>(m_ulPauseMs);
        return at;
    }
    // A transfer brought data: the row ends.
    VOID Succeeded() { m_ulPauseMs = 0; }

private:
    ULONG m_ulPauseMs = 0;  // the last pause of the row under way; 0: none
};
