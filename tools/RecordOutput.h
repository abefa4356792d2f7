// What every `kvx record` shares, with or without --asio: the output checked before anything is
// recorded, and SIGINT / SIGTERM / SIGHUP ending the recording with the file finished.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <atomic>
#include <string>

namespace kvx {

class AudioWriter;

// The signal that stopped a recording (0: none), and the flag it raises. A handler only sets these.
extern std::atomic<bool> g_stopRecording;
extern std::atomic<int> g_stopSignal;

// A descriptor that turns readable once a stop signal came, for a wait that blocks in poll: the
// handler writes to it as it raises the flag (-1 before the first StopSignals).
int StopSignalFd();

// SIGINT, SIGTERM and SIGHUP stop the stream (and SIGPIPE is ignored) for the rest of the
// process, from the caller's first instant on: for a program that streams, before its own
// initialisation runs. Only system calls: it may run before any C++ object of the program is made.
// A SIGHUP the process was started ignoring (under nohup) stays ignored.
void TakeStopSignals();

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a lost session) stop the stream (a recording's
// file is finished) for the scope's life, and SIGPIPE is ignored (a FIFO's reader that goes away
// is a failed write, said in one line); a SIGHUP ignored before stays ignored. A signal taken
// before the scope, by an outer one (the program's own from its start), still stands; the flags
// are cleared when the outermost scope ends.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
    struct sigaction m_hup {};
    struct sigaction m_pipe {};
    bool m_outermost = false;
};

// "SIGINT", "SIGTERM", "SIGHUP" or the number.
std::string SignalName(int signal);

// Where a recording goes, checked before anything is recorded: no directory in the way, a format
// its extension names, a folder that can be reached and written, and a FIFO only for FLAC and with
// a reader (opened now, without waiting for one).
//
// Into a regular file the recording is written as a new file beside it (same folder, a hidden
// name, made by Open), which takes the file's name once audio has come (Place): a record refused
// before then (its output, the device's buffers, the stream's start) or stopped before then (a
// signal) leaves no file of its own and a file that was there whole. The new file takes the old one's owner, group and mode; a symbolic
// link stays a link to the file it names. Where the folder takes no new file, or the new file
// cannot take the old one's owner and group (another user's file in a shared folder), the file is
// written in place instead, as an editor would: it keeps its owner, group and mode, and stays
// whole until Place, which cuts it and puts in it what was written so far (held in memory until
// then: the header and the stream's first moments). A FIFO is written as it is.
class RecordOutput {
public:
    RecordOutput() = default;
    // Removes the new file if it never took the name, and closes what was not handed over.
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // False with a one-line *error naming what is in the way.
    bool Open(const std::string& path, std::string* error);
    // libsndfile's major format the extension names.
    int MajorFormat() const { return m_majorFormat; }
    // The descriptor the writer is to write into, which the caller then owns: the FIFO's, or for a
    // file written in place the memory that holds what is written until Place; -1 for a new file
    // (the writer makes it at WritePath).
    int TakeFd();
    // The file the writer writes, by name: the new file until Place, else the file itself.
    const std::string& WritePath() const { return m_writePath; }
    // The recording takes the file's name (once; nothing to do for a FIFO): the new file is
    // renamed over the file, or the file written in place is cut and given what `writer` wrote,
    // which goes on writing into it. False with *error when it cannot; a new file is then removed
    // with this object. Called on the stream's thread, as the writer's writes are.
    bool Place(AudioWriter& writer, std::string* error);
    // Whether the recording took the file's name (a FIFO's always has).
    bool Placed() const { return m_placed.load(); }
    // What a record that never took the name left: "FILE is as it was", "no file was made", or,
    // where writing it in place failed part way, that it may hold part of the recording.
    std::string Untouched() const;

private:
    bool MakeBeside(const std::string& target, const struct stat* existing, std::string* error);
    bool WriteInPlace(const std::string& target, std::string* error);

    int m_majorFormat = 0;
    int m_fd = -1;  // the FIFO's or the memory's, until taken
    int m_inPlace = -1;  // the file written in place, until Place
    std::string m_target;     // the file the recording ends up as (a link's target resolved)
    std::string m_writePath;  // where the writer writes
    std::string m_path;       // the name given
    bool m_existed = false;   // a file was there
    bool m_beside = false;    // m_writePath is a new file that has not taken the name yet
    bool m_touched = false;   // writing the file in place failed part way
    std::atomic<bool> m_placed{false};
};

}  // namespace kvx
