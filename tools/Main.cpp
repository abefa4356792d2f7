// kvx: the host side of the driver on the command line. The machine runs on the real-time clock
// (play and record choose virtual time with --fast, describe always). No exception leaves main:
// one that reaches it is reported in one line.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "tools/Kvx.h"
#include "tools/RecordOutput.h"

namespace {

// A stream stops on SIGINT, SIGTERM, SIGQUIT or SIGHUP from the program's first instant: the
// dynamic loader runs this once it has loaded and linked the libraries, before their initialisers
// and the program's own; the signal is kept until the stream looks, and the files it writes are
// finished.
void TakeStopSignalsFirst(int argc, char** argv, char**)
{
    if (argc > 1 && (std::strcmp(argv[1], "play") == 0 || std::strcmp(argv[1], "record") == 0)) kvx::TakeStopSignals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const g_takeStopSignalsFirst)(int, char**, char**) = TakeStopSignalsFirst;

}  // namespace

int main(int argc, char** argv)
{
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
    return rc;
}
