// kvx: the host side of the driver on the command line. The machine runs on the real-time clock
// (play and record choose virtual time with --fast, describe always). No exception leaves main:
// one that reaches it is reported in one line. Standard output is flushed and closed before the
// exit, and a write to it that failed (a full disk, a file-size limit) fails the run in one line:
// what was printed did not all get there. A reader of it gone ends every command as it ends a
// filter: by SIGPIPE, without a word.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "tools/Kvx.h"
#include "tools/RecordOutput.h"

namespace {

// From the program's first instant (the dynamic loader runs this once it has loaded and linked
// the libraries, before their initialisers and the program's own): a file-size limit fails a write
// of any command (EFBIG) as a full disk does, rather than ending the program by SIGXFSZ; and a
// stream stops on SIGINT, SIGTERM, SIGQUIT or SIGHUP, the signal kept until the stream looks, and
// the files it writes finished.
void TakeSignalsFirst(int argc, char** argv, char**)
{
    signal(SIGXFSZ, SIG_IGN);
    if (argc > 1 && (std::strcmp(argv[1], "play") == 0 || std::strcmp(argv[1], "record") == 0)) kvx::TakeStopSignals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const g_takeSignalsFirst)(int, char**, char**) = TakeSignalsFirst;

// Standard output's reader is gone: the end a filter comes to then, by SIGPIPE and without a word
// (play and record ignore SIGPIPE for a FIFO they write; their output reaches a pipe at their end).
void EndAsAFilterDoes()
{
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
}

// std::cout's buffer: standard output written with write(2), keeping the errno of the first write
// that failed (the C library's stream loses it once it has set its error flag). Line by line on a
// terminal, as the C library's stream writes it there, so that each line shows when it is printed.
class StandardOutput : public std::streambuf {
public:
    StandardOutput() : m_buffer(1 << 16), m_lineByLine(isatty(STDOUT_FILENO) != 0)
    {
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }

    // Flushes and closes the descriptor: 0, or the errno of the first write or close that failed.
    int Close()
    {
        sync();
        if (close(STDOUT_FILENO) != 0 && m_errno == 0 && errno != EBADF) m_errno = errno;
        return m_errno;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const std::streamsize put = std::streambuf::xsputn(text, count);
        if (m_lineByLine && std::memchr(text, '\n', static_cast<size_t>(put)) != nullptr) sync();
        return put;
    }
    int_type overflow(int_type ch) override
    {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override
    {
        const char* at = pbase();
        while (m_errno == 0 && at < pptr()) {
            const ssize_t n = write(STDOUT_FILENO, at, static_cast<size_t>(pptr() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_errno = n < 0 ? errno : EIO;
                break;
            }
            at += n;
        }
        // What could not be written is dropped: nothing after it would read right.
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
        return m_errno == 0 ? 0 : -1;
    }

private:
    std::vector<char> m_buffer;
    bool m_lineByLine;
    int m_errno = 0;
};

// "kvx play" for a subcommand's arguments, else "kvx".
std::string Prefix(int argc, char** argv)
{
    if (argc > 1 && kvx::CommandUsage(argv[1])[0] != '\0') return std::string("kvx ") + argv[1];
    return "kvx";
}

}  // namespace

int main(int argc, char** argv)
{
    StandardOutput standardOutput;
    std::streambuf* const library = std::cout.rdbuf(&standardOutput);
    int rc = kvx::EXIT_FAILURE_RUN;
    try {
        platform::MachineReset();
        platform::SetRealTime(true);
        const std::vector<std::string> args(argv + 1, argv + argc);
        rc = kvx::RunKvx(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "kvx: " << e.what() << "\n";
        rc = kvx::EXIT_FAILURE_RUN;
    }
    std::cout.flush();
    if (const int why = standardOutput.Close(); why == EPIPE) {
        EndAsAFilterDoes();
    } else if (why != 0) {
        std::cerr << Prefix(argc, argv) << ": cannot write to standard output: " << std::strerror(why) << "\n";
        if (rc == kvx::EXIT_OK) rc = kvx::EXIT_FAILURE_RUN;
    }
    // The library's own buffer again for what runs after main (it holds nothing).
    std::cout.rdbuf(library);
    return rc;
}
