// What every `kvx record` shares: its output's checks and the signals that end it.
#include "tools/RecordOutput.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

namespace {

void MakeStopFd()
{
    if (g_stopFd.load() < 0) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int none = -1;
        if (!g_stopFd.compare_exchange_strong(none, fd) && fd >= 0) close(fd);
    }
}

// The handler on SIGINT, SIGTERM and SIGHUP (unless SIGHUP is ignored, as nohup leaves it), and
// SIGPIPE ignored; what they had into the old actions given.
void SetStopActions(struct sigaction* oldInt, struct sigaction* oldTerm, struct sigaction* oldHup, struct sigaction* oldPipe)
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, oldInt);
    sigaction(SIGTERM, &action, oldTerm);
    struct sigaction hup {};
    sigaction(SIGHUP, nullptr, &hup);
    if (oldHup != nullptr) *oldHup = hup;
    if (hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, oldPipe);
}

}  // namespace

void TakeStopSignals()
{
    MakeStopFd();
    SetStopActions(nullptr, nullptr, nullptr, nullptr);
}

StopSignals::StopSignals()
{
    MakeStopFd();
    SetStopActions(&m_int, &m_term, &m_hup, &m_pipe);
    m_outermost = m_int.sa_handler != OnStopSignal;
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &m_int, nullptr);
    sigaction(SIGTERM, &m_term, nullptr);
    sigaction(SIGHUP, &m_hup, nullptr);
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
    return signal == SIGINT    ? "SIGINT"
           : signal == SIGTERM ? "SIGTERM"
           : signal == SIGHUP  ? "SIGHUP"
                               : "signal " + std::to_string(signal);
}

namespace {

// The folder a path names its file in: "." for a bare name.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where a path leads once its symbolic links are followed, one that does not exist yet included
// (a dangling link names the file the recording makes). The path itself where a link cannot be read.
std::string FollowLinks(const std::string& path)
{
    std::string target = path;
    struct stat st {};
    for (int hops = 0; hops < 40 && lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        char link[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) break;
        const std::string to(link, static_cast<size_t>(n));
        target = to[0] == '/' ? to : FolderOf(target) + "/" + to;
    }
    return target;
}

}  // namespace

RecordOutput::~RecordOutput()
{
    if (m_beside) unlink(m_writePath.c_str());
    if (m_fd >= 0) close(m_fd);
    if (m_inPlace >= 0) close(m_inPlace);
}

bool RecordOutput::Open(const std::string& path, std::string* error)
{
    m_path = path;
    const std::string target = FollowLinks(path);
    // A directory is named as one, whatever its name looks like ("." has no extension).
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    m_existed = exists;
    if (exists && S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return false;
    }
    m_majorFormat = FormatForExtension(path);
    if (m_majorFormat == 0) {
        *error = "the extension names no format kvx records: use .wav, .flac, .aiff or .aif";
        return false;
    }
    if (exists) {
        if (S_ISFIFO(st.st_mode)) {
            if (m_majorFormat != SF_FORMAT_FLAC) {
                *error = "into a FIFO kvx records FLAC only (a .flac name): a WAV or AIFF header is finished at the "
                         "end, which a FIFO cannot take back";
                return false;
            }
            m_fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0) {
                *error = errno == ENXIO ? "a FIFO with no reader: start the reader first"
                                        : std::string("cannot open the FIFO: ") + std::strerror(errno);
                return false;
            }
            fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
            m_placed = true;
            m_target = m_writePath = path;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "is neither a regular file nor a FIFO";
            return false;
        }
        if (access(target.c_str(), W_OK) != 0) {
            *error = std::string("cannot be written: ") + std::strerror(errno);
            return false;
        }
        return MakeBeside(target, &st, error);
    }
    // Nothing there: the folder must be one, and reachable (a folder on the way that cannot be
    // searched hides whether it exists).
    const std::string folder = FolderOf(target);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) {
        *error = "the folder " + folder +
                 (errno == ENOENT ? std::string(" does not exist") : std::string(" cannot be reached: ") + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        *error = "the folder " + folder + " is not a directory";
        return false;
    }
    return MakeBeside(target, nullptr, error);
}

bool RecordOutput::MakeBeside(const std::string& target, const struct stat* existing, std::string* error)
{
    m_target = target;
    const std::string folder = FolderOf(target);
    // In a sticky folder (/tmp) only the file's or the folder's owner may rename over the file:
    // another user's file there is written in place.
    struct stat dir {};
    const uid_t user = geteuid();
    const bool placeable = existing == nullptr || user == 0 || existing->st_uid == user ||
                           (stat(folder.c_str(), &dir) == 0 && ((dir.st_mode & S_ISVTX) == 0 || dir.st_uid == user));
    int why = EPERM;
    if (placeable) {
        // Short of any file system's limit on a name.
        const std::string name = target.substr(target.rfind('/') + 1);
        const std::string stem = folder + "/." + name.substr(0, 200) + ".kvx-" + std::to_string(getpid()) + "-";
        for (int n = 0; n < 100; ++n) {
            const std::string beside = stem + std::to_string(n);
            const int fd = open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            why = errno;
            if (fd < 0 && why == EEXIST) continue;
            if (fd < 0) break;
            if (existing != nullptr) {
                // The old file's owner and group (only root may give a file away, and a user only
                // a group of their own), then its mode, which a change of owner may have cut.
                struct stat made {};
                const bool same = fstat(fd, &made) == 0 && made.st_uid == existing->st_uid && made.st_gid == existing->st_gid;
                if (!same && fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                    // The new file would take the old one from its owner: it is written in place.
                    close(fd);
                    unlink(beside.c_str());
                    return WriteInPlace(target, error);
                }
                fchmod(fd, existing->st_mode & 07777);
            }
            close(fd);
            m_writePath = beside;
            m_beside = true;
            return true;
        }
    }
    // The user may not make a file in the folder, but may write the one there.
    if (existing != nullptr && (why == EACCES || why == EPERM)) return WriteInPlace(target, error);
    *error = "the folder " + folder + " cannot be written: " + std::strerror(why);
    return false;
}

bool RecordOutput::WriteInPlace(const std::string& target, std::string* error)
{
    // Opened without cutting it: the file stays whole until audio has come. The writer writes
    // into memory until then (a file-size limit holds it too, as it would hold the file).
    m_inPlace = open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (m_inPlace < 0 && errno == EACCES) m_inPlace = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_inPlace < 0) {
        *error = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    m_fd = memfd_create("kvx-record", MFD_CLOEXEC);
    if (m_fd < 0) {
        *error = std::string("cannot hold the recording before it is written in place: ") + std::strerror(errno);
        return false;
    }
    m_writePath = target;
    return true;
}

int RecordOutput::TakeFd()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool RecordOutput::Place(AudioWriter& writer, std::string* error)
{
    if (m_inPlace >= 0) {
        const int fd = m_inPlace;
        m_inPlace = -1;
        if (!writer.MoveTo(fd, error)) {
            *error = "cannot write the recording in place of " + m_target + ": " + *error;
            m_touched = true;
            return false;
        }
        m_placed = true;
        return true;
    }
    if (m_beside) {
        if (rename(m_writePath.c_str(), m_target.c_str()) != 0) {
            *error = "cannot put the recording in place of " + m_target + ": " + std::strerror(errno);
            return false;
        }
        m_beside = false;
        m_writePath = m_target;
        writer.Renamed(m_target);
    }
    m_placed = true;
    return true;
}

std::string RecordOutput::Untouched() const
{
    if (m_touched) return m_path + " may hold part of the recording over its start";
    return m_existed ? m_path + " is as it was" : "no file was made";
}

}  // namespace kvx
