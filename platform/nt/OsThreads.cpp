// What the host's system says of this process's threads (Linux): each thread's state and system
// call from /proc/self/task, its processor time from its own processor-time clock.
#include "platform/nt/OsThreads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform::detail {
namespace {

// Reads a small /proc file whole; false when it cannot be read.
bool ReadSmall(const char* path, char* buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = read(fd, buffer, size - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    buffer[got] = '\0';
    return true;
}

// The thread's processor-time clock, as the C library makes it for a thread id.
clockid_t ThreadCpuClock(pid_t tid)
{
    constexpr unsigned perThreadSched = 6;  // per-thread, scheduler's runtime
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | perThreadSched);
}

// A futex wait with no time-out: only another thread (a release, a notify) ends it. `args` are
// the call's first four arguments.
bool IsUntimedFutexWait(long call, const unsigned long long* args)
{
#ifdef SYS_futex
    if (call == SYS_futex) {
        const unsigned long long op = args[1] & FUTEX_CMD_MASK;
        const bool waits = op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET || op == FUTEX_LOCK_PI ||
                           op == FUTEX_WAIT_REQUEUE_PI;
        return waits && args[3] == 0;
    }
#endif
#ifdef SYS_futex_waitv
    if (call == SYS_futex_waitv) {
        return args[3] == 0;
    }
#endif
    return false;
}

}  // namespace

pid_t OsThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool OsThreadRead(pid_t tid, OsThread* thread)
{
    *thread = OsThread{};
    thread->Tid = tid;
    char path[64];
    char text[512];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    if (!ReadSmall(path, text, sizeof text)) {
        return false;
    }
    const char* close = std::strrchr(text, ')');  // the name may hold spaces and parentheses
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return false;
    }
    thread->State = close[2];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    if (!ReadSmall(path, text, sizeof text)) {
        return true;  // the system does not say: SyscallKnown stays false
    }
    thread->SyscallKnown = true;
    // "running", or the call's number and six arguments, then the stack and instruction pointers
    // ("-1 sp pc" outside a system call).
    if (std::strncmp(text, "running", 7) != 0) {
        char* at = text;
        const long call = std::strtol(at, &at, 10);
        unsigned long long args[4] = {};
        for (unsigned long long& a : args) {
            a = std::strtoull(at, &at, 16);
        }
        thread->Syscall = call;
        thread->UntimedFutex = IsUntimedFutexWait(call, args);
    }
    timespec ts{};
    if (clock_gettime(ThreadCpuClock(tid), &ts) == 0) {
        thread->CpuNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    return true;
}

bool OsThreadsSnapshot(std::vector<OsThread>* threads)
{
    threads->clear();
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool known = true;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        OsThread t;
        if (OsThreadRead(static_cast<pid_t>(std::atoi(entry->d_name)), &t)) {  // else gone meanwhile
            known = known && t.SyscallKnown;
            threads->push_back(t);
        }
    }
    closedir(dir);
    return known;
}

std::string OsThreadWhere(const OsThread& thread)
{
    char text[96];
    switch (thread.State) {
    case 'R': return "runnable (on a processor or waiting for one)";
    case 'D': return "in an uninterruptible wait (I/O)";
    case 'T':
    case 't': return "stopped (a debugger or a signal)";
    case 'S':
        if (thread.UntimedFutex) {
            return "asleep in a host lock or condition with no time-out";
        }
        std::snprintf(text, sizeof text, "asleep in system call %ld", thread.Syscall);
        return text;
    default:
        std::snprintf(text, sizeof text, "in state '%c'", thread.State);
        return text;
    }
}

}  // namespace platform::detail
