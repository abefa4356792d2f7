// Internal to platform/nt: what the host's system says of this process's threads, for the
// watchdogs. Linux: /proc/self/task and the threads' processor-time clocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::detail {

// One thread of the process as the system has it at one moment.
struct OsThread {
    pid_t Tid = 0;
    char State = '?';           // 'R' runnable or running, 'S' asleep, 'D' uninterruptible, 'T'/'t' stopped
    bool SyscallKnown = false;  // the system says which call it is in
    long Syscall = -1;          // the system call it is blocked in; -1 running or unknown
    bool UntimedFutex = false;  // blocked in a futex wait with no time-out (a host lock or condition)
    int64_t CpuNs = -1;         // its processor time; -1 unknown
};

// The calling thread's system id.
pid_t OsThreadId();
// Every thread of the process, or false when the system does not say what a thread is blocked in
// (then no thread can be judged blocked for good).
bool OsThreadsSnapshot(std::vector<OsThread>* threads);
// One thread (false when it is gone).
bool OsThreadRead(pid_t tid, OsThread* thread);
// A few words on where the thread is: "asleep in a host lock or condition with no time-out",
// "runnable", "in system call 35", ...
std::string OsThreadWhere(const OsThread& thread);

}  // namespace platform::detail
