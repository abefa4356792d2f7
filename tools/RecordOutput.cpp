// What every `kvx record` shares: its output's checks and the signals that end it.
#include "tools/RecordOutput.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/AudioFile.h"

namespace kvx {

std::atomic<bool> g_stopRecording{false};
std::atomic<int> g_stopSignal{0};

namespace {

std::atomic<int> g_stopFd{-1};  // an eventfd, made once and kept for the process

extern "C" void OnStopSignal(int signal)
{
    g_stopSignal.store(signal);
    g_stopRecording.store(true);
    // A wait blocked in poll on it wakes (write is safe in a handler; errno is the thread's).
    const int saved = errno;
    const uint64_t one = 1;
    if (const int fd = g_stopFd.load(); fd >= 0) {
        [[maybe_unused]] const ssize_t woken = write(fd, &one, sizeof one);
    }
    errno = saved;
}

}  // namespace

int StopSignalFd() { return g_stopFd.load(); }

StopSignals::StopSignals()
{
    if (g_stopFd.load() < 0) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int none = -1;
        if (!g_stopFd.compare_exchange_strong(none, fd) && fd >= 0) close(fd);
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_int);
    sigaction(SIGTERM, &action, &m_term);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &m_pipe);
    m_outermost = m_int.sa_handler != OnStopSignal;
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &m_int, nullptr);
    sigaction(SIGTERM, &m_term, nullptr);
    sigaction(SIGPIPE, &m_pipe, nullptr);
    if (m_outermost) {
        g_stopRecording = false;
        g_stopSignal = 0;
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = g_stopFd.load() >= 0 ? read(g_stopFd.load(), &count, sizeof count) : 0;
    }
}

std::string SignalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal " + std::to_string(signal);
}

bool CheckOutput(const std::string& path, int* majorFormat, int* fd, std::string* error)
{
    *fd = -1;
    *majorFormat = 0;
    // A directory is named as one, whatever its name looks like ("." has no extension).
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return false;
    }
    *majorFormat = FormatForExtension(path);
    if (*majorFormat == 0) {
        *error = "the extension names no format kvx records: use .wav, .flac, .aiff or .aif";
        return false;
    }
    if (exists) {
        if (S_ISFIFO(st.st_mode)) {
            if (*majorFormat != SF_FORMAT_FLAC) {
                *error = "into a FIFO kvx records FLAC only (a .flac name): a WAV or AIFF header is finished at the "
                         "end, which a FIFO cannot take back";
                return false;
            }
            *fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (*fd < 0) {
                *error = errno == ENXIO ? "a FIFO with no reader: start the reader first"
                                        : std::string("cannot open the FIFO: ") + std::strerror(errno);
                return false;
            }
            fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "is neither a regular file nor a FIFO";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "the folder " + folder + " does not exist";
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        *error = "the folder " + folder + " cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

NewOutput::NewOutput(std::string path) : m_path(std::move(path))
{
    struct stat st {};
    m_existed = lstat(m_path.c_str(), &st) == 0;
}

void NewOutput::RemoveIfCreated() const
{
    struct stat st {};
    if (!m_existed && lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(m_path.c_str());
}

}  // namespace kvx
