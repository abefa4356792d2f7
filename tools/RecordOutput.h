// What every `kvx record` shares, with or without --asio: the output checked before anything is
// recorded, and SIGINT / SIGTERM ending the recording with the file finished.
#pragma once

#include <csignal>
#include <atomic>
#include <string>

namespace kvx {

// The signal that stopped a recording (0: none), and the flag it raises. A handler only sets these.
extern std::atomic<bool> g_stopRecording;
extern std::atomic<int> g_stopSignal;

// A descriptor that turns readable once a stop signal came, for a wait that blocks in poll: the
// handler writes to it as it raises the flag (-1 before the first StopSignals).
int StopSignalFd();

// SIGINT and SIGTERM stop the stream (a recording's file is finished) for the scope's life, and
// SIGPIPE is ignored (a FIFO's reader that goes away is a failed write, said in one line). A
// signal taken before the scope, by an outer one (the program's own from its start), still
// stands; the flags are cleared when the outermost scope ends.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
    struct sigaction m_pipe {};
    bool m_outermost = false;
};

// "SIGINT", "SIGTERM" or the number.
std::string SignalName(int signal);

// The output, checked before anything is recorded: a format its extension names, a folder that
// exists and can be written, no directory in the way, and a FIFO only for FLAC and with a reader
// (opened now, without waiting for one). *fd is the FIFO's descriptor, else -1.
bool CheckOutput(const std::string& path, int* majorFormat, int* fd, std::string* error);

}  // namespace kvx
