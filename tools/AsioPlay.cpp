// `kvx play FILE --asio [--buffer FRAMES] [--round-trip]`: plays an audio file as an ASIO host
// through the driver's private interface (two buffers of FRAMES frames) and checks what reached
// the device: silence, exactly the file's frames, silence. With --round-trip it first measures
// the round trip of an impulse from the first output channel to the first input channel.
#include <algorithm>
#include <atomic>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "platform/nt/Clock.h"
#include "tools/AsioCommand.h"
#include "tools/AudioFile.h"
#include "tools/Kvx.h"
#include "tools/RecordOutput.h"
#include "tools/StatusText.h"
#include "tools/StreamSession.h"
#include "tools/WireCheck.h"

namespace kvx {
namespace {

// How long the impulse may take to come back, on the machine's clock.
constexpr std::chrono::milliseconds ROUND_TRIP_LIMIT{2000};

// An output's frames without a packet, from its packets' frame numbers as they arrive.
struct OutputGaps {
    bool Seen = false;
    uint32_t Last = 0;
    uint64_t Empty = 0;
    void Packet(uint32_t frame)
    {
        const auto step = static_cast<int32_t>(frame - Last);  // across the frame number's wrap
        if (Seen && step > 1) Empty += static_cast<uint64_t>(step - 1);
        Seen = true;
        Last = frame;
    }
};

// The file's frames as the output ring holds them: `bits` samples, `channels` per frame (the
// file's first, then silence).
std::vector<uint8_t> RingFrames(const AudioFile& block, uint32_t bits, uint32_t channels)
{
    const std::vector<uint8_t> pcm = ConvertToPcm(block, static_cast<int>(bits), static_cast<int>(bits));
    const size_t sample = bits / 8;
    const size_t in = block.Channels * sample;
    const size_t out = channels * sample;
    if (in == out) return pcm;
    std::vector<uint8_t> frames(pcm.size() / in * out, 0);
    for (size_t f = 0; f < pcm.size() / in; ++f) {
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(f * in), std::min(in, out),
                    frames.begin() + static_cast<std::ptrdiff_t>(f * out));
    }
    return frames;
}

}  // namespace

int RunAsioPlay(const StreamOptions& options, std::ostream& out, std::ostream& err)
{
    std::string error;
    const StopSignals signals;
    AudioFile file;
    AudioReader reader;
    if (const int opened = OpenForPlay(options.File, reader, &file, out, err); opened != EXIT_OK) return opened;
    const RealTimePriorityScope priority(!options.Fast);
    const auto began = std::chrono::steady_clock::now();
    StreamSession session;
    if (const int started = StartForCommand("play", options, session, err); started != EXIT_OK) return started;
    NTSTATUS status = STATUS_SUCCESS;
    const auto rate = static_cast<uint32_t>(file.Rate);
    int rc = EXIT_OK;
    std::string summary;
    {
        host::AsioSession client(session.Fdo());
        AsioDeviceInfo info;
        rc = OpenAsio(client, &info, &error);
        if (rc == EXIT_OK && info.Outputs == 0) {
            error = info.Name + " has no ASIO output endpoint";
            rc = EXIT_USAGE;
        }
        if (rc == EXIT_OK && options.RoundTrip && info.Inputs == 0) {
            error = "--round-trip: " + info.Name + " has no ASIO input endpoint";
            rc = EXIT_USAGE;
        }
        if (rc == EXIT_OK) rc = SetAsioRate(client, info, rate, &error);
        if (rc == EXIT_OK && file.Channels > static_cast<int>(info.Outputs)) {
            error = options.File + ": " + std::to_string(file.Channels) + " ch; " + info.Name + " has " +
                    std::to_string(info.Outputs) + " ASIO output channels";
            rc = EXIT_USAGE;
        }
        // The buffer is checked against what the driver serves before anything streams.
        uint32_t frames = 0;
        if (rc == EXIT_OK) rc = AsioBufferFrames(client, options, rate, &frames, &error);
        if (rc != EXIT_OK) err << "kvx play: " << error << "\n";
        std::ostringstream text;

        // The round trip first, on buffers of its own.
        std::vector<host::AsioBufferView*> buffers;
        if (rc == EXIT_OK && options.RoundTrip && !g_stopRecording.load()) {
            host::AsioSession::RoundTrip trip;
            // USB frames the output endpoint went without a packet: a device starved of output
            // cannot loop it back.
            const auto gaps = [&session] {
                uint64_t n = 0;
                for (uint8_t ep : SinkEndpoints(session.Device())) n += session.Device().EmptyFrames(ep);
                return n;
            };
            const uint64_t gapsBefore = gaps();
            status = client.CreateBuffers({{0, 0}, {1, 0}}, frames, static_cast<ULONG>(info.Endpoints), &buffers);
            if (NT_SUCCESS(status)) {
                status = client.MeasureRoundTrip(buffers, 2, frames, rate / 10, ROUND_TRIP_LIMIT, &trip);
                const NTSTATUS disposed = client.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status;
                if (NT_SUCCESS(status)) status = disposed;
            }
            const uint64_t starved = gaps() - gapsBefore;
            if (!NT_SUCCESS(status)) {
                err << "kvx play: --round-trip: the ASIO stream failed: " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            } else if (trip.Stats.LatePeriods != 0) {
                // Output the device read before the host wrote it: the loop is not to blame.
                err << "kvx play: --round-trip: " << AsioRoundTripLateText(trip.Stats) << "\n";
                rc = EXIT_FAILURE_RUN;
            } else if (!trip.Found && starved != 0) {
                err << "kvx play: --round-trip: the impulse did not come back within " << ROUND_TRIP_LIMIT.count()
                    << " ms, and the output went " << starved
                    << " USB frames without a packet: the driver's transfers did not keep " << info.Name << " fed\n";
                rc = EXIT_FAILURE_RUN;
            } else if (!trip.Found) {
                err << "kvx play: --round-trip: the impulse did not come back within " << ROUND_TRIP_LIMIT.count()
                    << " ms: " << info.Name << " does not loop its output back into its input\n";
                rc = EXIT_FAILURE_RUN;
            } else {
                text << AsioRoundTripText(trip, rate, frames);
                if (starved != 0) {
                    text << "the output went " << starved
                         << " USB frames without a packet during the round trip: the figure includes them\n";
                }
            }
        }

        // The file: 24-bit in the 24-bit type where the device takes it, else 16-bit.
        uint32_t bits = 16;
        if (rc == EXIT_OK && file.Width == 24 && NT_SUCCESS(client.SetLong(host::asio::SET_SAMPLE_TYPE, 17))) {
            bits = 24;
        }
        std::vector<std::pair<uint32_t, int32_t>> entries;
        for (int c = 0; c < file.Channels; ++c) entries.push_back({0, c});
        if (rc == EXIT_OK) {
            status = client.CreateBuffers(entries, frames, static_cast<ULONG>(info.Endpoints), &buffers);
            if (status == STATUS_NO_MATCH && bits == 24 && NT_SUCCESS(client.SetLong(host::asio::SET_SAMPLE_TYPE, 16))) {
                bits = 16;  // no 24-bit format on an endpoint: the file is played in 16 bits
                status = client.CreateBuffers(entries, frames, static_cast<ULONG>(info.Endpoints), &buffers);
            }
            // The device is not to blame for the process's own limit.
            const std::string limit = RingFileLimitText(status, bits / 8, rate, DeviceEndpoints(session));
            if (!limit.empty()) {
                err << "kvx play: the driver could not have ASIO buffers of " << frames << " frames: " << limit << " ("
                    << StatusText(status) << ")\n";
                rc = EXIT_FAILURE_RUN;
            } else if (!NT_SUCCESS(status)) {
                err << "kvx play: the ASIO buffers of " << frames << " frames were refused: " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
        }
        const size_t output = rc == EXIT_OK ? AsioFirstBuffer(buffers, 0) : SIZE_MAX;
        if (rc == EXIT_OK && (output == SIZE_MAX || buffers[output]->Channels < static_cast<uint32_t>(file.Channels))) {
            err << "kvx play: " << options.File << ": " << file.Channels << " ch do not fit the first ASIO output endpoint of "
                << info.Name << "\n";
            rc = EXIT_USAGE;
        }
        if (rc == EXIT_OK) {
            const uint32_t channels = buffers[output]->Channels;
            const uint32_t frameBytes = channels * bits / 8;
            WireChecker checker(frameBytes);
            const std::vector<uint8_t> outEndpoints = SinkEndpoints(session.Device());
            // The USB frames each output went without a packet between its first and last: the
            // driver's transfers ran out, and a real device went short of data there.
            std::vector<OutputGaps> gaps(outEndpoints.size());
            for (size_t i = 0; i < outEndpoints.size(); ++i) {
                const uint8_t ep = outEndpoints[i];
                session.Device().KeepWireBytes(ep, false);
                session.Device().KeepWireFrames(ep, false);
                session.Device().SetWireTap(ep, [&checker, slot = &gaps[i]](uint32_t frame, uint32_t, const uint8_t* bytes,
                                                                             uint32_t length) {
                    checker.Wire(bytes, length);
                    slot->Packet(frame);
                });
            }
            // The host's thread reads the file into the output as it goes, then silence.
            std::atomic<uint64_t> dataFrames{0};
            std::atomic<uint64_t> silentFrames{0};
            AsioPeriods periods(frames);
            std::vector<uint8_t> pending;
            size_t pendingAt = 0;
            bool ended = false;
            InputWait inputWait;  // how long a read of the file held the host
            AudioFile block;
            host::AsioSession::StreamHooks hooks;
            hooks.Render = [&](size_t index, uint64_t frame, uint8_t* data, size_t bytes) {
                if (index != output) return;
                periods.Frames(frame, bytes / frameBytes);
                size_t at = 0;
                while (at < bytes) {
                    if (pendingAt == pending.size() && !ended) {
                        const size_t got = inputWait.Read(reader, (bytes - at) / frameBytes + 1, &block);
                        if (got == 0) {
                            ended = true;
                            checker.EndData();
                        } else {
                            pending = RingFrames(block, bits, channels);
                            pendingAt = 0;
                            checker.Data(pending.data(), pending.size());
                            dataFrames += got;
                        }
                    }
                    if (ended) {
                        silentFrames += (bytes - at) / frameBytes;
                        return;  // the rest stays silence
                    }
                    const size_t n = std::min(bytes - at, pending.size() - pendingAt);
                    std::copy_n(pending.begin() + static_cast<std::ptrdiff_t>(pendingAt), n, data + at);
                    pendingAt += n;
                    at += n;
                }
            };
            status = client.StartStreaming(buffers, bits / 8, frames, hooks);
            if (!NT_SUCCESS(status)) {
                err << "kvx play: the ASIO start failed: " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
            // The ring of transfers the driver keeps queued for the host's buffers.
            ULONG ringTransfers = 0;
            ULONG ringMs = 0;
            if (rc == EXIT_OK) session.RunningRing(false, &ringTransfers, &ringMs);
            if (rc == EXIT_OK) {
                const uint32_t lead = client.RenderLeadFrames();
                const uint32_t queued = buffers[output]->QueuedBytes / frameBytes;
                // The file has reached the wire once the host wrote past it what it leads by,
                // what the transfers hold and a few buffers more.
                const uint64_t after = uint64_t{lead} + queued + 4ull * frames + rate / 100;
                // The time limit follows what is played: twice the audio read so far (or the length
                // the header gives, where that is more) and 5 s.
                const auto limitMs = [&] {
                    const uint64_t played = std::max<uint64_t>(file.Frames, dataFrames.load());
                    return static_cast<int64_t>(2000.0 * static_cast<double>(played) / rate) + 5000;
                };
                const int64_t waitFrom = platform::ClockNow();
                int64_t limit = limitMs();
                bool late = false;
                // A signal ends the wait, and with it the stream.
                platform::RunUntil(
                    [&] {
                        if (silentFrames.load() >= after || g_stopRecording.load()) return true;
                        limit = limitMs();
                        late = platform::ClockNow() - waitFrom >= limit * platform::TICKS_PER_MS;
                        return late;
                    },
                    std::chrono::hours(24 * 366), std::chrono::milliseconds(5));
                const bool done = !late;
                // The wire is checked up to here: once the host stops writing, the device plays
                // the ring round again until the stop reaches it.
                for (uint8_t ep : outEndpoints) session.Device().SetWireTap(ep, {});
                status = client.StopStreaming();
                const int signal = g_stopSignal.load();
                uint64_t empty = 0;
                for (const OutputGaps& g : gaps) empty += g.Empty;
                // A packet missing from the output fails an ASIO play: the ring's limit is the run's.
                int64_t latest = 0;
                for (uint8_t ep : outEndpoints) latest = std::max(latest, session.Bus().LatestCompletion(ep));
                std::string why = LateCompletionsText(options, ringTransfers, ringMs, empty,
                                                      static_cast<double>(latest) / platform::TICKS_PER_MS);
                if (!why.empty()) why += " (" + RingKeepsUpText(options, ringTransfers, ringMs) + ")";
                const std::string starved = "the output went " + std::to_string(empty) + " USB frames without a packet: " +
                                            (why.empty() ? "the driver's transfers did not keep " + info.Name + " fed" : why);
                if (signal == 0 && !done) {
                    // Not the file's fault: what was read of it is checked as far as the wire ran.
                    err << "kvx play: the ASIO stream did not finish within " << static_cast<double>(limit) / 1000.0
                        << " s of the machine's clock";
                    if (!ended) err << " (" << dataFrames.load() << " frames of the file read)";
                    err << (empty != 0 ? ": " + starved : std::string()) << "\n";
                    rc = EXIT_FAILURE_RUN;
                } else if (signal == 0 && !NT_SUCCESS(status)) {
                    err << "kvx play: the ASIO stream did not stop: " << StatusText(status) << "\n";
                    rc = EXIT_FAILURE_RUN;
                } else if (signal == 0 && empty != 0) {
                    err << "kvx play: " << starved << "\n";
                    rc = EXIT_FAILURE_RUN;
                }
                std::string report;
                if (!checker.Finish(&report) && signal == 0) rc = EXIT_FAILURE_RUN;
                std::ostringstream head;
                head << info.Name << " (ASIO): " << rate << " Hz " << bits << "-bit " << file.Channels << " ch, "
                     << dataFrames.load() << (dataFrames.load() == 1 ? " frame (" : " frames (") << std::fixed
                     << std::setprecision(3)
                     << static_cast<double>(dataFrames.load()) / rate << " s)";
                if (file.SampleBits != static_cast<int>(bits)) {
                    head << ", converted from " << (file.Width != 0 ? std::to_string(file.SampleBits) + "-bit" : "float");
                }
                if (static_cast<uint32_t>(file.Channels) < channels) head << ", on " << channels << " ch";
                head << "\n";
                if (signal != 0) {
                    head << StoppedText(signal, dataFrames.load());
                    rc = 128 + signal;
                }
                head << report << "\n";
                head << AsioRingText(*buffers[output], frameBytes, rate, frames, periods)
                     << AsioOutputLatencyText(lead, queued, rate) << text.str();
                if (periods.Late() != 0 && rc == EXIT_OK) {
                    err << "kvx play: " << AsioLateText(periods) << "\n";
                    rc = EXIT_FAILURE_RUN;
                }
                head << PacingText(2.0 * frames * 1000.0 / rate, ASIO_BUFFERS, inputWait.LongestMs());
                if (options.Fast) head << SpeedText(static_cast<double>(dataFrames.load()) / rate, began);
                summary = head.str();
                // Audio the file held that could not be played fails the run: it was not played whole.
                if (SayWhatWasNotPlayed(reader, options.File, ended, signal != 0, err) && rc == EXIT_OK) {
                    rc = EXIT_FAILURE_RUN;
                }
            }
            client.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0);
        }
    }
    std::string leak;
    if (!session.End(&leak)) {
        err << "kvx play: " << leak << "\n";
        if (rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
    }
    out << summary;
    return rc;
}

}  // namespace kvx
