// What `kvx play` and `kvx record` share: their options, the device (a profile or the built-in
// headset), the machine's clock mode and the progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "sim/SimDevice.h"

namespace kvx {

class AudioReader;
struct AudioFile;

// The JSON text of the UAC1 headset profile, built in, and of the ASIO headset (--asio).
const char* BuiltInHeadsetProfile();
const char* BuiltInAsioHeadsetProfile();

struct StreamOptions {
    std::string File;
    std::string Profile;  // empty: the built-in headset (with --asio, the built-in ASIO headset)
    bool Fast = false;
    double Ppm = 0;       // the simulated device clock's offset
    double Seconds = 0;   // record
    uint32_t LatencyMs = 1;  // the simulated host controller's completion interrupt every n ms
    uint32_t JitterUs = 0;   // and its scheduling jitter
    bool SelectiveSuspend = false;  // let the hub suspend the idle device before the stream
    bool HasFormat = false;
    host::AudioFormat Format;  // record --format (Container unset)
    bool Asio = false;          // stream through the private ASIO interface, as an ASIO host
    uint32_t BufferFrames = 0;  // --buffer: the ASIO host's buffer (0: the driver's preferred size)
    bool RoundTrip = false;     // play --round-trip: measure the ASIO round trip first
};

// Parses the arguments of `command` ("play" or "record"); false with a one-line usage error.
bool ParseStreamOptions(const std::string& command, const std::vector<std::string>& args, StreamOptions* options,
                        std::string* error);
// Opens the file `kvx play` plays, under the signals' stop flag (a FIFO waits for its writer until
// a signal): EXIT_OK; EXIT_USAGE with the line on `err`; 128 + the signal, said on `out`, when one
// came before the file gave its header.
int OpenForPlay(const std::string& path, AudioReader& reader, AudioFile* file, std::ostream& out, std::ostream& err);
// The profile's device or the built-in headset; null with a one-line *error.
std::unique_ptr<sim::SimDevice> LoadStreamDevice(const StreamOptions& options, std::string* error);
// For a profile path that does not exist: " (did you mean sim/profiles/NAME.json?)" where that
// file does, else empty.
std::string ProfileHint(const std::string& path);
// "48000 Hz 16-bit 2 ch" and a list of such, separated by ", ".
std::string FormatText(const host::AudioFormat& format);
// After an endpoint's list of formats in a refusal: what the driver's format adapter adds to
// them, or that it adds nothing (no format of the list is one it converts from).
std::string ConversionText(const std::vector<host::AudioFormat>& device, bool capture);
std::string FormatList(const std::vector<host::AudioFormat>& formats);
std::string Utf8(const std::u16string& text);
// In real time, the machine's threads (its DPCs, timers and the engine's thread) run as a
// kernel's would: above every ordinary process, so that a busy machine cannot hold back the
// bus's frames or the port's service for tens of milliseconds. Every thread of the process
// takes a low round-robin real-time priority for the scope's life (threads made meanwhile
// inherit it); without the privilege nothing changes and Raised() says so.
class RealTimePriorityScope {
public:
    explicit RealTimePriorityScope(bool realTime);
    ~RealTimePriorityScope();
    RealTimePriorityScope(const RealTimePriorityScope&) = delete;
    RealTimePriorityScope& operator=(const RealTimePriorityScope&) = delete;
    bool Raised() const { return m_raised; }

private:
    bool m_raised = false;
};

// In real time: "behind real time: max N ms" (the most the machine's clock fell behind the wall
// clock while it waited for a lagging thread) and, when that was more than the host's buffer of
// `bufferMs` (named `buffer`: "cyclic buffer", say), a line saying the run was late by more than
// it: that the input stalled when one read of the file waited `inputWaitMs` (wall clock), more
// than the buffer, and that the machine lagged when the lag left beyond such a wait still passed
// the buffer; empty on virtual time.
std::string PacingText(double bufferMs, const std::string& buffer, double inputWaitMs = 0);
// The Windows stream's buffer, named as the pacing line names it.
constexpr char CYCLIC_BUFFER[] = "cyclic buffer";
// "stopped by SIGINT after reading N frames of the file" and why the check ends there, and a newline.
std::string StoppedText(int signal, uint64_t framesRead);
// Why the driver's ring of `transfers` x `msPerTransfer` ms ran out, when the bus's completion
// timing is what ran it out: the wire went `emptyFrames` USB frames without a packet, and
// --latency-ms can hold a completion back as long as the ring keeps queued behind its transfer,
// the other transfers' (transfers - 1) x msPerTransfer ms. With --jitter-us, which is drawn per
// delivery, what the run measured decides and is said: `latestMs`, the longest a completion of the
// stream's endpoint reached the driver after its transfer ended. "the bus delivered completions
// every ... : the ring ran out"; empty otherwise. What that did to the device is the caller's to
// say: it measured it.
std::string LateCompletionsText(const StreamOptions& options, uint32_t transfers, uint32_t msPerTransfer,
                                uint64_t emptyFrames, double latestMs);
// Up to which --latency-ms that ring keeps the wire fed: "this ring keeps up to --latency-ms 10",
// or that none does; with --jitter-us, that no such limit holds (the run's delays decide). Where a
// gap on the wire is what fails the run (a device that ran dry, an ASIO output), this is what the
// failure names.
std::string RingKeepsUpText(const StreamOptions& options, uint32_t transfers, uint32_t msPerTransfer);
// After a play: what of the file could not be played (FLAC frames that did not decode, a second
// stream) and, for a file read to its end and not stopped, that its length is not what its header
// gives, in one line on `err`. True when the file was not played whole.
bool SayWhatWasNotPlayed(const AudioReader& reader, const std::string& file, bool readToEnd, bool stopped,
                         std::ostream& err);
// The longest one read of the file kept the stream waiting, on the wall clock: a FIFO whose
// writer stalls holds the stream that long.
class InputWait {
public:
    size_t Read(AudioReader& reader, size_t frames, AudioFile* block);
    double LongestMs() const { return m_longestMs.load(std::memory_order_relaxed); }

private:
    std::atomic<double> m_longestMs{0};
};
// --selective-suspend: "selective suspend: slept 5.04 s after the start, the stream's open woke it in
// 1.2 ms" and a newline.
std::string SuspendText(double sleptAtMs, double wakeMs);
// With --fast: "fast: X s of audio in Y s, Z x real time" from the wall-clock time since `since`.
std::string SpeedText(double audioSeconds, std::chrono::steady_clock::time_point since);
// Whether `out` is the process's standard output and that is a terminal.
bool IsTerminal(const std::ostream& out);
// One progress line, rewritten in place: time, position, wire bytes, starvation.
void PrintProgress(std::ostream& out, const host::EngineStats& stats, uint32_t blockAlign);

}  // namespace kvx
