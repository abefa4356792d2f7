// kvx: the host side of the driver on the command line. The machine runs on the real-time clock
// (play and record choose virtual time with --fast, describe always). No exception leaves main:
// one that reaches it is reported in one line.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "tools/Kvx.h"
#include "tools/RecordOutput.h"

int main(int argc, char** argv)
{
    int rc = kvx::EXIT_FAILURE_RUN;
    try {
        // A stream stops on SIGINT or SIGTERM from the program's first instant: the signal is
        // kept until the stream looks, and the files it writes are finished.
        std::optional<kvx::StopSignals> signals;
        if (argc > 1 && (std::string(argv[1]) == "play" || std::string(argv[1]) == "record")) signals.emplace();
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
