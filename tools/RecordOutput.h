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

// The output, checked before anything is recorded: no directory in the way, a format its
// extension names, a folder that exists and can be written, and a FIFO only for FLAC and with a
// reader (opened now, without waiting for one). *fd is the FIFO's descriptor, else -1.
bool CheckOutput(const std::string& path, int* majorFormat, int* fd, std::string* error);

// Whether a recording's file was there before the writer opened it, so that a recording refused
// at the open (a full disk) leaves nothing behind: the file the open created is removed, never
// one that was there before, nor a FIFO or a device.
class NewOutput {
public:
    explicit NewOutput(std::string path);
    // Removes the regular file at the path if there was nothing there at construction.
    void RemoveIfCreated() const;

private:
    std::string m_path;
    bool m_existed = false;
};

}  // namespace kvx
