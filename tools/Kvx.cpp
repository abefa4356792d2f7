/*
 * Dispatches kvx's command line. RunKvx answers --version and the general help itself. Otherwise
 * it looks up the first argument by exact name in SUBCOMMANDS and either prints that command's
 * help or passes the remaining arguments to its Run function. A command's help joins its Usage and
 * Arguments text with the option table's help for that command. It then picks the exit-status
 * paragraph by comparing Run with RunDescribe and RunPlay.
 */
#include "tools/Kvx.h"

#include <algorithm>

#include "tools/OptionTable.h"

namespace kvx {
namespace {

// The program's version, printed by --version.
constexpr char VERSION[] = "kvx 0.1";

// One row of the command table. Help and the usage error print Usage and Arguments exactly as
// written. Name is matched against the first argument and is also given to CommandOptionsHelp to
// pick the options shown.
struct Subcommand {
    const char* Name;
    const char* Usage;
    const char* Arguments;  // what --help says of the arguments that are not options, a line each
    // Receives only the arguments after the command name, and its return value becomes kvx's exit
    // status.
    int (*Run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// The options themselves, with their ranges, are in the option table (OptionTable.h).
const Subcommand SUBCOMMANDS[] = {
    {"describe", "kvx describe [PROFILE] [--text]",
     "  PROFILE              a device profile (a JSON file); default: the built-in UAC 1.0 headset\n", RunDescribe},
    {"play",
     "kvx play FILE [--device PROFILE] [--fast] [--ppm N] [--latency-ms N] [--jitter-us N] [--selective-suspend] "
     "[--asio [--buffer FRAMES] [--round-trip]]",
     "  FILE                 any file libsndfile reads (WAV, RF64, AIFF, Ogg Vorbis, ...) or FLAC (through libFLAC), or a "
     "FIFO read as a stream\n",
     RunPlay},
    {"record",
     "kvx record FILE.{wav,flac,aiff,aif} --seconds N [--device PROFILE] [--fast] [--ppm N] [--latency-ms N] "
     "[--jitter-us N] [--selective-suspend] [--format RATE:BITS:CHANNELS] [--asio [--buffer FRAMES]]",
     "  FILE                 .wav, .flac, .aiff or .aif; a FIFO (with its reader started) takes FLAC only, as a "
     "stream; a file there is replaced once audio has come, and kept whole by a record refused or stopped before "
     "(where no new file can take its place with its owner and group, it is written in place, and cut only then)\n",
     RunRecord},
};

// What every command's exit status says of standard output.
constexpr char STANDARD_OUTPUT_FAILED[] =
    "a write to standard output failed (a full disk, a file-size limit; its reader gone ends kvx by SIGPIPE, as it ends a "
    "filter)";

void PrintHelp(const Subcommand& s, std::ostream& out)
{
    // Each line of Arguments ends with its own newline, so the wrapped option lines follow it
    // directly.
    out << "usage: " << s.Usage << "\n\noptions (" << ONCE_RULE << "):\n" << s.Arguments << CommandOptionsHelp(s.Name);
    // The command is recognised by its Run pointer. Describe has its own exit statuses, so it
    // returns after printing them.
    if (s.Run == RunDescribe) {
        out << "\nexit status: 0 ok (a device that did not start too: its status and reason are described), 1 "
            << STANDARD_OUTPUT_FAILED << ", 2 usage or a profile that cannot be read or is malformed\n";
        return;
    }
    // Every command that reaches this point is play or record; each conditional picks play's
    // wording when Run is RunPlay, and record's otherwise.
    out << "\nexit status: 0 ok, 1 the device did not start, the stream failed or the check found a mismatch"
        << (s.Run == RunPlay ? ", or the file was not played whole (a damaged FLAC, a later frame its header does not describe, a "
                               "second FLAC stream after the first)"
                             : ", or a write of the recording failed (a full disk, a file-size limit, a FIFO's reader gone, an "
                               "AIFF file at its 4 GiB; the file keeps what was written)")
        << ", or " << STANDARD_OUTPUT_FAILED << ", 2 usage, file"
        << (s.Run == RunPlay ? " (a FLAC whose header gives another rate, width or block size than its first frame, or a "
                               "least block size above its largest, too)"
                             : "")
        << ", format or a device without the endpoint";
    // The four codes pair with the four signals in the order listed, each being 128 plus the
    // signal's number.
    out << ", 129, 130, 131 or 143 stopped by SIGHUP, SIGINT, SIGQUIT or SIGTERM ("
        << (s.Run == RunRecord ? "the file keeps what was recorded; stopped before any audio came, the file is as it was"
                               : "the summary of what was played")
        << "; SIGHUP ignored, as under nohup, stays ignored)";
    out << "\n";
}

bool AsksForHelp(const std::vector<std::string>& args)
{
    // Help wins wherever --help or -h appears among the command's arguments, even after an option
    // that would be refused. For example, "kvx play --ppm x --help" prints help and exits 0.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

// Returns the command's usage line, or an empty string (never null) for any other word. Callers
// can therefore test its first character to tell a command from an unknown word.
const char* CommandUsage(const std::string& command)
{
    for (const Subcommand& s : SUBCOMMANDS) {
        if (command == s.Name) return s.Usage;
    }
    return "";
}

int RunKvx(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // An empty argument list skips straight to the usage error below.
    if (!args.empty()) {
        // --version is recognised only as the first argument and must stand alone, so "kvx
        // --version x" is a usage error.
        if (args[0] == "--version") {
            if (args.size() > 1) {
                err << "usage: kvx --version; unexpected argument \"" << args[1] << "\"\n";
                return EXIT_USAGE;
            }
            out << VERSION << "\n";
            return EXIT_OK;
        }
        // The bare word "help" counts only in first place; after a command name, only --help and
        // -h do.
        if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
            out << "usage: kvx COMMAND [OPTIONS]; kvx COMMAND --help for its options\n\ncommands:\n";
            for (const Subcommand& s : SUBCOMMANDS) out << "  " << s.Usage << "\n";
            out << "  kvx --version\n\noptions (" << ONCE_RULE << "; kvx COMMAND --help says what each does):\n"
                << OptionsSummary();
            return EXIT_OK;
        }
        for (const Subcommand& s : SUBCOMMANDS) {
            if (args[0] == s.Name) {
                // The command's name is dropped, so both the help check and Run see only its own
                // arguments.
                const std::vector<std::string> rest(args.begin() + 1, args.end());
                if (AsksForHelp(rest)) {
                    PrintHelp(s, out);
                    return EXIT_OK;
                }
                return s.Run(rest, out, err);
            }
        }
    }
    // Reached with no arguments or an unknown first word. Every usage line goes to standard error,
    // separated by semicolons, and the exit status is EXIT_USAGE.
    err << "usage:";
    for (const Subcommand& s : SUBCOMMANDS) err << " " << s.Usage << ";";
    err << (args.empty() ? " no command given" : " unknown command \"" + args[0] + "\"") << " (kvx --help)\n";
    return EXIT_USAGE;
}

}  // namespace kvx
