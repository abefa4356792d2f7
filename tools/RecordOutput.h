// What every `kvx record` shares, with or without --asio: the output checked before anything is
// recorded, and SIGINT / SIGTERM / SIGQUIT / SIGHUP ending the recording with the file finished.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>

namespace kvx {

class AudioWriter;

// The signal that stopped a recording (0: none), and the flag it raises. A handler only sets these.
extern std::atomic<bool> g_stopRecording;
extern std::atomic<int> g_stopSignal;

// A descriptor that turns readable once a stop signal came, for a wait that blocks in poll: the
// handler writes to it as it raises the flag (-1 before the first StopSignals).
int StopSignalFd();

// SIGINT, SIGTERM, SIGQUIT and SIGHUP stop the stream (and SIGPIPE and SIGXFSZ are ignored) for
// the rest of the process, from the caller's first instant on: for a program that streams, before
// its own initialisation runs. Only system calls: it may run before any C++ object of the program
// is made. A SIGHUP the process was started ignoring (under nohup) stays ignored.
void TakeStopSignals();

// SIGINT, SIGTERM, SIGQUIT and SIGHUP (a closed terminal, a lost session) stop the stream (a
// recording's file is finished) for the scope's life, and SIGPIPE and SIGXFSZ are ignored (a FIFO's
// reader that goes away, or a file that reaches the process's file-size limit, is a failed write,
// said in one line); a SIGHUP ignored before stays ignored. A signal taken before the scope, by an
// outer one (the program's own from its start), still stands; the flags are cleared when the
// outermost scope ends.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static constexpr size_t ACTIONS = 6;

private:
    struct sigaction m_old[ACTIONS] {};  // what each signal had before
    bool m_outermost = false;
};

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT" or the number.
std::string SignalName(int signal);

// Where a recording goes, checked before anything is recorded: no directory in the way, a format
// its extension names, a folder that can be reached and written, and a FIFO only for FLAC and with
// a reader (opened now, without waiting for one).
//
// Into a regular file the recording is written as a new file beside it (same folder), made by Open
// without a name (O_TMPFILE) where the file system makes such files, else under a hidden name,
// which takes the file's name once audio is in it (Place: a file without a name is linked straight
// under the name where none has it, else under the hidden name and renamed over the file): a
// record refused before then (its output, the device's buffers, the stream's start), stopped
// before then (a signal) or killed leaves a file that was there whole, and no file of its own (a
// killed one leaves the hidden name where the new file has one; Open removes those that records of
// the same file whose process is gone left). The new file takes the old one's owner, group and
// mode; a symbolic link stays a link to the file it names. Where the folder takes no new file, or
// the new file cannot take the old one's owner and group (another user's file in a shared folder),
// the file is written in place instead, as an editor would: it keeps its owner, group and mode, and
// stays whole until Place, which cuts it and puts in it what was written so far (held in memory until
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
    // The descriptor the writer is to write into, which the caller then owns: the FIFO's, the new
    // file's, or for a file written in place the memory that holds what is written until Place.
    int TakeFd();
    // The file the recording ends up as (a link's target resolved).
    const std::string& Target() const { return m_target; }
    // The recording takes the file's name once audio is in the file (the writer's first frames: a
    // FLAC file's first whole frame), and not before (once; nothing to do for a FIFO): the new file
    // is put in the file's place, or the file written in place is cut and given what the writer
    // wrote. A writer still writing (`closed` false) goes on into the file written in place; a
    // closed one has what it wrote whole in the new file or the memory. True while no audio is in
    // the file yet; false with *error when it cannot, and a new file is then removed with this
    // object. Called on the stream's thread, as the writer's writes are, or after them.
    bool PlaceOnceAudioIsIn(AudioWriter& writer, bool closed, std::string* error);
    // Whether the recording took the file's name (a FIFO's always has).
    bool Placed() const { return m_placed.load(); }
    // What a record that never took the name left: "FILE is as it was", "no file was made", or,
    // where writing it in place failed part way, that it may hold part of the recording.
    std::string Untouched() const;

private:
    bool MakeBeside(const std::string& target, const struct stat* existing, std::string* error);
    bool WriteInPlace(const std::string& target, std::string* error);
    // PlaceOnceAudioIsIn's step, the writer null once closed.
    bool Place(AudioWriter* writer, std::string* error);
    bool Name(std::string* error);

    int m_majorFormat = 0;
    int m_fd = -1;       // what the writer writes into, until taken
    int m_held = -1;     // the new file or the memory, kept to place it once the writer is closed
    int m_inPlace = -1;  // the file written in place, until Place
    std::string m_target;     // the file the recording ends up as (a link's target resolved)
    std::string m_beside;     // the new file's hidden name, while it has one and not FILE's
    std::string m_path;       // the name given
    bool m_existed = false;   // a file was there
    bool m_unnamed = false;   // the new file has no name yet
    bool m_touched = false;   // writing the file in place failed part way
    std::atomic<bool> m_placed{false};
};

// Test interface (the program never calls it): whether new files are made without a name where the
// file system makes them (the default); off, they are made under the hidden name, as on a file
// system that makes none. Returns the setting it replaces.
bool SetUnnamedFiles(bool on);

}  // namespace kvx
