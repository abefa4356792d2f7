// What every `kvx record` shares: its output's checks and the signals that end it.
#include "tools/RecordOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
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

// The signals a stream takes, in the order of StopSignals' saved actions.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGXFSZ};
static_assert(std::size(STOP_SIGNALS) == StopSignals::ACTIONS);

// The handler on SIGINT, SIGTERM, SIGQUIT and SIGHUP (unless SIGHUP is ignored, as nohup leaves
// it), and SIGPIPE and SIGXFSZ ignored: a FIFO's reader gone and a file grown to the process's
// limit (ulimit -f) are failed writes (EPIPE, EFBIG), said as such, not deaths. What they had
// goes into `old` where given.
void SetStopActions(struct sigaction* old)
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
        const int signal = STOP_SIGNALS[i];
        struct sigaction was {};
        sigaction(signal, nullptr, &was);
        if (old != nullptr) old[i] = was;
        if (signal == SIGHUP && was.sa_handler == SIG_IGN) continue;
        sigaction(signal, signal == SIGPIPE || signal == SIGXFSZ ? &ignore : &action, nullptr);
    }
}

}  // namespace

void TakeStopSignals()
{
    MakeStopFd();
    SetStopActions(nullptr);
}

StopSignals::StopSignals()
{
    MakeStopFd();
    SetStopActions(m_old);
    m_outermost = m_old[0].sa_handler != OnStopSignal;
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &m_old[i], nullptr);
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
           : signal == SIGQUIT ? "SIGQUIT"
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
    if (!m_beside.empty()) unlink(m_beside.c_str());
    for (const int fd : {m_fd, m_held, m_inPlace}) {
        if (fd >= 0) close(fd);
    }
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
            m_target = path;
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

namespace {

std::atomic<bool> g_unnamedFiles{true};

// What a hidden name beside the target starts with, before "PID-N".
std::string BesidePrefix(const std::string& target)
{
    const std::string name = target.substr(target.rfind('/') + 1);
    return "." + name.substr(0, 200) + ".kvx-";
}

// A hidden name beside the target, numbered: short of any file system's limit on a name.
std::string BesideName(const std::string& target, int n)
{
    return FolderOf(target) + "/" + BesidePrefix(target) + std::to_string(getpid()) + "-" + std::to_string(n);
}

// The PID of a hidden name of the target's ("PID-N" after its prefix, both whole decimal
// numbers); 0 for any other name.
pid_t BesideOwner(const std::string& target, const std::string& name)
{
    const std::string prefix = BesidePrefix(target);
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return 0;
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Removes the new files that records of the target killed while theirs had a hidden name left
// behind: a regular file of such a name whose process no longer runs and that no process holds
// (each record holds a lock on its new file for its life, which also keeps the file of a record
// on another machine sharing the folder, whose PID means nothing here). Anything it cannot tell
// so, or remove, stays.
void RemoveLeftBehind(const std::string& target)
{
    const std::string folder = FolderOf(target);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const pid_t pid = BesideOwner(target, name);
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        // Only a regular file is opened (opening a device may do something), and only the one looked at.
        const std::string path = folder + "/" + name;
        struct stat seen {};
        if (lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_ino == seen.st_ino && st.st_dev == seen.st_dev &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlink(path.c_str());
        }
        close(fd);
    }
    closedir(dir);
}

// A new file in the folder without a name, which nothing is left of if the process dies; -1 where
// the file system makes none, or where it could not be given a name later (no /proc).
int UnnamedFile(const std::string& folder)
{
    if (!g_unnamedFiles.load()) return -1;
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    struct stat made {};
    struct stat seen {};
    if (fd >= 0 && (fstat(fd, &made) != 0 || stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &seen) != 0 ||
                    seen.st_ino != made.st_ino || seen.st_dev != made.st_dev)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool SetUnnamedFiles(bool on) { return g_unnamedFiles.exchange(on); }

bool RecordOutput::MakeBeside(const std::string& target, const struct stat* existing, std::string* error)
{
    m_target = target;
    const std::string folder = FolderOf(target);
    RemoveLeftBehind(target);
    // In a sticky folder (/tmp) only the file's or the folder's owner may rename over the file:
    // another user's file there is written in place.
    struct stat dir {};
    const uid_t user = geteuid();
    const bool placeable = existing == nullptr || user == 0 || existing->st_uid == user ||
                           (stat(folder.c_str(), &dir) == 0 && ((dir.st_mode & S_ISVTX) == 0 || dir.st_uid == user));
    int why = EPERM;
    if (placeable) {
        // Without a name where the file system allows (any failure there is met again below, with
        // its own errno, by the named file); else under a hidden name, which a kill leaves behind.
        int fd = UnnamedFile(folder);
        m_unnamed = fd >= 0;
        for (int n = 0; fd < 0 && n < 100; ++n) {
            const std::string beside = BesideName(target, n);
            fd = open(beside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            why = errno;
            if (fd >= 0) m_beside = beside;
            if (fd < 0 && why != EEXIST) break;
        }
        if (fd >= 0) {
            // Locked for the record's life (the lock goes with the descriptor that the writer and
            // this object share): a later record of the file, which removes the hidden names that
            // killed records left, leaves this one alone.
            flock(fd, LOCK_EX | LOCK_NB);
            if (existing != nullptr) {
                // The old file's owner and group (only root may give a file away, and a user only
                // a group of their own), then its mode, which a change of owner may have cut.
                struct stat made {};
                const bool same = fstat(fd, &made) == 0 && made.st_uid == existing->st_uid && made.st_gid == existing->st_gid;
                if (!same && fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                    // The new file would take the old one from its owner: it is written in place.
                    close(fd);
                    if (!m_beside.empty()) unlink(m_beside.c_str());
                    m_beside.clear();
                    m_unnamed = false;
                    return WriteInPlace(target, error);
                }
                fchmod(fd, existing->st_mode & 07777);
            }
            m_fd = fd;
            m_held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (m_held < 0) {
                *error = std::string("cannot hold the new file: ") + std::strerror(errno);
                return false;
            }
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
    m_held = m_fd >= 0 ? fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (m_held < 0) {
        *error = std::string("cannot hold the recording before it is written in place: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int RecordOutput::TakeFd()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool RecordOutput::Name(std::string* error)
{
    // Where no file has the name, the new file takes it at once, by a link; else it gets a hidden
    // name first (a link cannot replace a file), which it leaves at once by a rename over the file.
    if (m_unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(m_held);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_unnamed = false;
            return true;
        }
        for (int n = 0; m_unnamed && n < 100; ++n) {
            const std::string beside = BesideName(m_target, n);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, beside.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_beside = beside;
                m_unnamed = false;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (m_unnamed) {
            *error = "cannot put the recording in place of " + m_target + ": " + std::strerror(errno);
            return false;
        }
    }
    if (rename(m_beside.c_str(), m_target.c_str()) != 0) {
        *error = "cannot put the recording in place of " + m_target + ": " + std::strerror(errno);
        return false;
    }
    m_beside.clear();
    return true;
}

bool RecordOutput::PlaceOnceAudioIsIn(AudioWriter& writer, bool closed, std::string* error)
{
    if (Placed() || writer.FramesWritten() == 0) return true;
    return Place(closed ? nullptr : &writer, error);
}

bool RecordOutput::Place(AudioWriter* writer, std::string* error)
{
    if (m_placed.load()) return true;
    if (m_inPlace >= 0) {
        const int fd = m_inPlace;
        m_inPlace = -1;
        // The writer goes on into the file; a closed one's memory is copied over the file.
        const bool moved = writer != nullptr ? writer->MoveTo(fd, error) : CopyContents(m_held, fd, error);
        if (writer == nullptr) close(fd);
        if (!moved) {
            *error = "cannot write the recording in place of " + m_target + ": " + *error;
            m_touched = true;
            return false;
        }
    } else if ((m_unnamed || !m_beside.empty()) && !Name(error)) {
        return false;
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
