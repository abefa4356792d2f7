/*
 * Parses the options of the streaming commands and enforces their combination rules, loads the
 * simulated device a stream runs against, and opens a file for play so that a stop signal can end
 * the wait for its header. Most of the rest builds the text a stream reports: device formats and
 * what the driver converts, lag behind real time, and late bus completions that emptied the
 * transfer ring. It also covers the end of a run: stop notices, damaged or short input, suspend
 * timing, fast-run speed and a progress line. RealTimePriorityScope switches every thread of the
 * process to round-robin scheduling for its life and back to the normal policy after.
 */
#include "tools/StreamCommand.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/nt/Clock.h"
#include "sim/Json.h"
#include "sim/Profile.h"
#include "tools/AudioFile.h"
#include "tools/DriverConversion.h"
#include "tools/Kvx.h"
#include "tools/OptionTable.h"
#include "tools/RecordOutput.h"

namespace kvx {
namespace {

// Sets the policy of every thread of the process; false when one could not take it.
bool SetAllThreads(int policy, int priority)
{
    // Each entry of /proc/self/task is one thread of the process; if the directory cannot be
    // opened, no thread is touched and the result is false.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool all = true;
    sched_param param{};
    param.sched_priority = priority;
    while (const dirent* task = readdir(tasks)) {
        // Skips "." and ".."; every other entry's name is a thread id.
        if (task->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::strtol(task->d_name, nullptr, 10));
        // A refusal does not stop the loop: the remaining threads still get the policy, and only
        // the result reports it.
        if (sched_setscheduler(tid, policy, &param) != 0) all = false;
    }
    closedir(tasks);
    return all;
}

// What a ring of `transfers` x `msPerTransfer` ms keeps queued behind the transfer whose
// completion is awaited: the other transfers.
uint32_t QueuedBehindMs(uint32_t transfers, uint32_t msPerTransfer)
{
    // E.g. 4 transfers of 2 ms keep 3 x 2 = 6 ms queued; a ring of one (or none) keeps nothing,
    // and the check keeps transfers - 1 from wrapping below zero.
    return transfers > 1 ? (transfers - 1) * msPerTransfer : 0;
}

}  // namespace

// Tries round-robin priority 10 on all threads; if any thread refused it, all are set back to the
// normal policy so none is left raised, and m_raised stays false so the destructor does nothing.
RealTimePriorityScope::RealTimePriorityScope(bool realTime)
{
    if (!realTime) return;
    m_raised = SetAllThreads(SCHED_RR, 10);
    if (!m_raised) SetAllThreads(SCHED_OTHER, 0);
}

RealTimePriorityScope::~RealTimePriorityScope()
{
    // Restores the normal policy at priority 0, not whatever policy each thread had before.
    if (m_raised) SetAllThreads(SCHED_OTHER, 0);
}

bool ParseStreamOptions(const std::string& command, const std::vector<std::string>& args, StreamOptions* options,
                        std::string* error)
{
    const std::string usage = CommandUsage(command);
    // Every refusal is prefixed with the command's usage line.
    auto fail = [&](const std::string& why) {
        *error = "usage: " + usage + "; " + why;
        return false;
    };
    // Options already seen, so that giving one twice is refused.
    std::vector<const Option*> given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const Option* option = FindOption(command, a);
        if (option == nullptr) {
            // The first bare argument not starting with '-' is the file; a second bare one, or an
            // unknown one starting with '-', is refused.
            if (!a.empty() && a[0] != '-' && options->File.empty()) {
                options->File = a;
                continue;
            }
            return fail("unexpected argument \"" + a + "\"" + OtherCommandsText(command, a));
        }
        if (std::find(given.begin(), given.end(), option) != given.end()) return fail(RepeatRefusal(*option));
        given.push_back(option);
        // Every value is checked against the option's range in the table, and refused with it.
        const bool hasValue = i + 1 < args.size();
        const std::string value = hasValue ? args[i + 1] : std::string();
        double number = 0;
        switch (option->Kind) {
        case OptionKind::Flag: break;
        case OptionKind::Profile:
            // A device profile needs a non-empty path.
            if (!hasValue || value.empty()) return fail(OptionRefusal(*option));
            break;
        case OptionKind::Number:
        case OptionKind::Whole:
        case OptionKind::Frames:
            // `number` stays 0 for kinds that are not numeric, so only the numeric options below
            // read it.
            if (!hasValue || !ParseOptionNumber(*option, value, &number)) return fail(OptionRefusal(*option));
            break;
        case OptionKind::Format:
            if (!hasValue || !ParseOptionFormat(value, &options->Format)) return fail(OptionRefusal(*option));
            options->HasFormat = true;
            break;
        }
        // Steps past the value just checked.
        if (option->Kind != OptionKind::Flag) ++i;
        const std::string name = option->Name;
        if (name == "--fast") {
            options->Fast = true;
        } else if (name == "--selective-suspend") {
            options->SelectiveSuspend = true;
        } else if (name == "--asio") {
            options->Asio = true;
        } else if (name == "--round-trip") {
            options->RoundTrip = true;
        } else if (name == "--device") {
            options->Profile = value;
        } else if (name == "--latency-ms") {
            // The cast truncates toward zero.
            options->LatencyMs = static_cast<uint32_t>(number);
        } else if (name == "--jitter-us") {
            options->JitterUs = static_cast<uint32_t>(number);
        } else if (name == "--ppm") {
            options->Ppm = number;
        } else if (name == "--seconds") {
            options->Seconds = number;
        } else if (name == "--buffer") {
            options->BufferFrames = static_cast<uint32_t>(number);
        }
    }
    const bool record = command == "record";
    if (options->File.empty()) return fail("no file given");
    // A record must be bounded: with --seconds left at 0 it is refused.
    if (record && options->Seconds == 0) return fail("--seconds is required");
    if (!options->Asio && (options->BufferFrames != 0 || options->RoundTrip)) {
        // With both --round-trip and --buffer given without --asio, only the --round-trip message
        // is shown.
        return fail(options->RoundTrip ? "--round-trip needs --asio" : "--buffer needs --asio");
    }
    if (options->Asio && options->SelectiveSuspend) return fail("--selective-suspend does not apply with --asio");
    return true;
}

int OpenForPlay(const std::string& path, AudioReader& reader, AudioFile* file, std::ostream& out, std::ostream& err)
{
    std::string error;
    // The reader gets the stop flag and its descriptor so that a wait for a FIFO's header can end
    // on a signal.
    if (reader.Open(path, file, &error, &g_stopRecording, StopSignalFd())) return EXIT_OK;
    if (const int signal = g_stopSignal.load(); signal != 0) {
        out << "stopped by " << SignalName(signal) << " before " << path << " gave its header\n";
        // Follows the shell convention of 128 plus the signal: SIGINT (2) exits with 130.
        return 128 + signal;
    }
    err << "kvx play: " << path << ": " << error << "\n";
    return EXIT_USAGE;
}

std::unique_ptr<sim::SimDevice> LoadStreamDevice(const StreamOptions& options, std::string* error)
{
    std::unique_ptr<sim::SimDevice> device;
    if (options.Profile.empty()) {
        // Without --device, the built-in profile text for the mode is parsed with "." as its base
        // folder.
        device = sim::ParseProfile(options.Asio ? BuiltInAsioHeadsetProfile() : BuiltInHeadsetProfile(), ".", error);
        if (device == nullptr) *error = (options.Asio ? "built-in ASIO headset: " : "built-in headset: ") + *error;
    } else {
        device = sim::LoadProfile(options.Profile, error);
        // The loader's line names the file; the option it came by goes first.
        if (device == nullptr) *error = "--device " + *error + ProfileHint(options.Profile);
    }
    // The --ppm clock offset applies to the built-in and the loaded device alike.
    if (device != nullptr) device->SetClockPpm(options.Ppm);
    return device;
}

std::string ProfileHint(const std::string& path)
{
    struct stat st {};
    // A hint is offered only when the given path does not exist.
    if (path.empty() || stat(path.c_str(), &st) == 0) return {};
    // With no '/', find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
    // E.g. "headset" and "x/headset.json" both give "sim/profiles/headset.json".
    const std::string guess = "sim/profiles/" + name + (json ? "" : ".json");
    // No hint when the guess is the path itself or is not a regular file.
    if (guess == path || stat(guess.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return " (did you mean " + guess + "?)";
}

std::string FormatText(const host::AudioFormat& format)
{
    std::ostringstream text;
    text << format.Rate << " Hz " << format.Bits << "-bit";
    // The container width is shown only when set and different: "48000 Hz 24-bit (in 32) 2 ch".
    if (format.Container != 0 && format.Container != format.Bits) text << " (in " << format.Container << ")";
    text << " " << format.Channels << " ch";
    return text.str();
}

std::string ConversionText(const std::vector<host::AudioFormat>& device, bool capture)
{
    std::vector<USHORT> widths;  // of the formats the adapter converts from
    for (const host::AudioFormat& f : device) {
        // Each width counts once, and only from formats the driver's adapter converts from.
        if (DriverConverts(f) && std::find(widths.begin(), widths.end(), f.Bits) == widths.end()) widths.push_back(f.Bits);
    }
    if (widths.empty()) {
        return "; the driver converts to none of them (its format adapter needs one of 44100 to 192000 Hz, the six "
               "rates, with 1 to 8 ch of 16, 24 or 32 bits)";
    }
    // For play, the widths need no listing.
    if (!capture) {
        // Play: the file's width is converted to one the device has before the driver sees it.
        return ", and any of the six rates (44100 to 192000 Hz) with 1 to 8 ch, converted by the driver from those of "
               "its formats that are such";
    }
    // Capture: the adapter converts the rate and the channels, never the width.
    std::sort(widths.begin(), widths.end());
    std::string list;
    for (size_t i = 0; i < widths.size(); ++i) {
        // Joins with commas and a final "or": {16, 24, 32} gives "16, 24 or 32"; a single width
        // stands alone.
        list += (i == 0 ? "" : i + 1 == widths.size() ? " or " : ", ") + std::to_string(widths[i]);
    }
    return ", and any of the six rates (44100 to 192000 Hz) with 1 to 8 ch of " + list +
           " bits, converted by the driver from those of its formats that are such (the format adapter converts the "
           "rate and the channels, not the capture width)";
}

std::string FormatList(const std::vector<host::AudioFormat>& formats)
{
    std::string list;
    for (const host::AudioFormat& f : formats) list += (list.empty() ? "" : ", ") + FormatText(f);
    // An empty list reads "none".
    return list.empty() ? "none" : list;
}

std::string Utf8(const std::u16string& text)
{
    return sim::json::Utf8(text);
}

std::string PacingText(double bufferMs, const std::string& buffer, double inputWaitMs)
{
    // Only a real-time clock can lag behind real time; otherwise nothing is reported.
    if (!platform::IsRealTime()) return {};
    const double behindMs = static_cast<double>(platform::ClockMaxBehindRealTime()) / platform::TICKS_PER_MS;
    std::ostringstream text;
    text << std::fixed << std::setprecision(0) << "behind real time: max " << behindMs << " ms\n";
    // The stream's thread waiting in a read holds the clock as a lagging thread does: that much of
    // the lag is the input's, not the machine's; the machine lagged only if what is left of it
    // still passed the buffer.
    const bool inputStalled = behindMs > bufferMs && inputWaitMs > bufferMs;
    if (inputStalled) {
        text << "the input stalled: a read of the file waited " << inputWaitMs << " ms for data, more than the "
             << bufferMs << " ms " << buffer << ": the run was late\n";
    }
    if (behindMs - (inputStalled ? inputWaitMs : 0.0) > bufferMs) {
        text << "the machine lagged more than the " << bufferMs << " ms " << buffer << " behind real time: the run was late\n";
    }
    return text.str();
}

std::string StoppedText(int signal, uint64_t framesRead)
{
    return "stopped by " + SignalName(signal) + " after reading " + std::to_string(framesRead) +
           " frames of the file: the stream ended there, and the wire is checked as far as it ran\n";
}

std::string LateCompletionsText(const StreamOptions& options, uint32_t transfers, uint32_t msPerTransfer,
                                uint64_t emptyFrames, double latestMs)
{
    // A completion comes at the bus's next delivery after its transfer's last frame, up to
    // latency - 1 ms later, plus the jitter. Behind that transfer the ring keeps the others queued;
    // a completion that comes once they are done finds the ring empty, and the transfer it sends
    // again starts a frame or two later: the wire goes without packets. Jitter is drawn per
    // delivery, so with it what the run measured says how late they came, not the bound.
    const uint32_t behindMs = QueuedBehindMs(transfers, msPerTransfer);
    const bool jitter = options.JitterUs != 0;
    // Without jitter, the latest completion comes latency - 1 ms after its transfer: 2 transfers
    // of 4 ms keep 4 ms queued, so --latency-ms 5 runs the ring out (4 >= 4) and 4 does not.
    const bool timingRunsItOut = jitter ? latestMs >= behindMs : options.LatencyMs - 1 >= behindMs;
    // Said only when the wire actually went without packets and the timing explains it.
    if (transfers == 0 || msPerTransfer == 0 || emptyFrames == 0 || !timingRunsItOut) return {};
    std::ostringstream text;
    text << "the bus delivered completions every " << options.LatencyMs << " ms (--latency-ms)";
    if (jitter) {
        text << ", each up to " << options.JitterUs << " us later (--jitter-us); the latest reached the driver "
             << std::fixed << std::setprecision(2) << latestMs << std::defaultfloat << " ms after its transfer ended";
    } else {
        text << ", so a transfer's completion reached the driver up to " << options.LatencyMs - 1
             << " ms after the transfer ended";
    }
    // A ring of one transfer has nothing queued, and the wording says so.
    text << ", when its ring of " << transfers << (transfers == 1 ? " transfer" : " transfers") << " of " << msPerTransfer
         << " ms had " << (transfers == 1 ? std::string("nothing") : "only the other " + std::to_string(behindMs) + " ms")
         << " queued: the ring ran out";
    return text.str();
}

std::string RingKeepsUpText(const StreamOptions& options, uint32_t transfers, uint32_t msPerTransfer)
{
    const uint32_t behindMs = QueuedBehindMs(transfers, msPerTransfer);
    // Jitter is drawn per delivery, so no single latency bound can be given.
    if (options.JitterUs != 0) {
        return "with --jitter-us, whether this ring keeps up depends on how late the run's completions come, not "
               "on a --latency-ms limit";
    }
    // E.g. 3 transfers of 2 ms keep up to --latency-ms 4, matching the run-out test in
    // LateCompletionsText.
    if (behindMs > 0) return "this ring keeps up to --latency-ms " + std::to_string(behindMs);
    // A ring of one keeps nothing queued, so even the smallest latency runs it out.
    return "no --latency-ms keeps this ring fed";
}

bool SayWhatWasNotPlayed(const AudioReader& reader, const std::string& file, bool readToEnd, bool stopped,
                         std::ostream& err)
{
    // Only a file read to its end, and not stopped, can be said to end early.
    const std::string shortfall = readToEnd && !stopped ? reader.Shortfall() : std::string();
    // Damage is reported with any shortfall appended, and only damage makes the result true; a
    // shortfall alone is printed but returns false.
    if (const std::string damage = reader.Damage(); !damage.empty()) {
        err << "kvx play: " << file << ": " << damage << (shortfall.empty() ? "" : "; " + shortfall) << "\n";
        return true;
    }
    if (!shortfall.empty()) err << "kvx play: " << file << ": " << shortfall << "\n";
    return false;
}

size_t InputWait::Read(AudioReader& reader, size_t frames, AudioFile* block)
{
    const auto before = std::chrono::steady_clock::now();
    const size_t read = reader.Read(frames, block);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    // Keeps the longest single read in ms; the comparison and the store are two separate steps.
    if (ms > LongestMs()) m_longestMs.store(ms, std::memory_order_relaxed);
    return read;
}

std::string SuspendText(double sleptAtMs, double wakeMs)
{
    std::ostringstream text;
    // The sleep time is shown in seconds with 2 decimals, the wake time in ms with 1 decimal.
    text << std::fixed << std::setprecision(2) << "selective suspend: slept " << sleptAtMs / 1000.0
         << " s after the start, the stream's open woke it in " << std::setprecision(1) << wakeMs << " ms\n";
    return text.str();
}

std::string SpeedText(double audioSeconds, std::chrono::steady_clock::time_point since)
{
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::ostringstream text;
    // E.g. 10 s of audio in 2 s of wall time reads "5.0x"; a zero wall time gives 0 instead of
    // dividing by zero.
    text << std::fixed << std::setprecision(3) << "fast: " << audioSeconds << " s of audio in " << wall << " s, "
         << std::setprecision(1) << (wall > 0 ? audioSeconds / wall : 0.0) << "x real time\n";
    return text.str();
}

// Only std::cout on a terminal counts; any other stream is never treated as one.
bool IsTerminal(const std::ostream& out) { return &out == &std::cout && isatty(STDOUT_FILENO) == 1; }

void PrintProgress(std::ostream& out, const host::EngineStats& stats, uint32_t blockAlign)
{
    // The carriage return and the flush redraw the same line in place; byte counts become frames
    // through blockAlign, and read 0 when it is 0.
    out << "\r" << std::fixed << std::setprecision(2) << std::setw(7) << stats.ElapsedMs / 1000.0 << " s  position "
        << std::setw(9) << (blockAlign != 0 ? stats.PlayOffset / blockAlign : 0) << " frames  wire " << std::setw(9)
        << (blockAlign != 0 ? stats.WireBytes / blockAlign : 0) << " frames  starvation " << stats.Starvations
        << std::flush;
}

}  // namespace kvx
