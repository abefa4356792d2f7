// `kvx record FILE --seconds N --asio [--buffer FRAMES] [--format RATE:BITS:CHANNELS]`: records
// the first ASIO input endpoint as an ASIO host (two buffers of FRAMES frames) into a file and
// checks that the recording is an unbroken run of the device's known source.
#include <algorithm>
#include <atomic>
#include <iomanip>
#include <optional>
#include <sstream>

#include "adapter/AudioTypes.h"
#include "platform/nt/Clock.h"
#include "tools/AsioCommand.h"
#include "tools/AudioFile.h"
#include "tools/Kvx.h"
#include "tools/OptionTable.h"
#include "tools/RecordOutput.h"
#include "tools/SourceCheck.h"
#include "tools/StatusText.h"
#include "tools/StreamSession.h"

namespace kvx {
namespace {

// The sample types that carry a width, the packed one first: 16 (or 16 in 32), 24 (or 24 in 32), 32.
std::vector<int32_t> WidthTypes(uint32_t bits)
{
    switch (bits) {
    case 16: return {16, 24};
    case 24: return {17, 27};
    case 32: return {18};
    default: return {};
    }
}

// Buffers for the first input channel in the first of `types` the driver takes; the type taken in
// *taken (0 when none was set). STATUS_NO_MATCH when the input has a format in none of them.
NTSTATUS CreateInputBuffers(host::AsioSession& client, const std::vector<int32_t>& types, uint32_t frames,
                            ULONG endpoints, std::vector<host::AsioBufferView*>* buffers, int32_t* taken)
{
    NTSTATUS status = STATUS_NO_MATCH;
    *taken = 0;
    for (const int32_t type : types) {
        if (!NT_SUCCESS(client.SetLong(host::asio::SET_SAMPLE_TYPE, type))) continue;
        *taken = type;
        status = client.CreateBuffers({{1, 0}}, frames, endpoints, buffers);
        if (status != STATUS_NO_MATCH) break;
    }
    return status;
}

// Why --format's width cannot be recorded: the widths the driver makes ASIO input buffers of at
// the rate (each tried), and a format of the width the endpoint has as raw data, not samples.
std::string WidthRefusal(host::AsioSession& client, StreamSession& session, const AsioDeviceInfo& info,
                         const host::AudioFormat& asked, uint32_t frames)
{
    std::string widths;
    std::vector<host::AsioBufferView*> buffers;
    for (const uint32_t width : {16u, 24u, 32u}) {
        for (const int32_t type : WidthTypes(width)) {
            uint32_t bits = 0, container = 0;
            AsioTypeBits(type, &bits, &container);
            if (!NT_SUCCESS(client.SetLong(host::asio::SET_SAMPLE_TYPE, type)) ||
                !NT_SUCCESS(client.CreateBuffers({{1, 0}}, frames, static_cast<ULONG>(info.Endpoints), &buffers))) {
                continue;
            }
            client.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0);
            widths += (widths.empty() ? "" : ", ") + std::to_string(bits) + "-bit" +
                      (container != bits ? " (in " + std::to_string(container) + ")" : std::string());
        }
    }
    // The endpoint's own formats say whether the width is there as raw data.
    bool raw = false;
    const Description description = DeviceEndpoints(session);
    for (const EndpointInfo& e : description.Endpoints) {
        if (!e.Capture || (e.CapabilityFlags & AUDIO_CAPABILITY_ASIO) == 0) continue;
        for (const FormatInfo& f : e.Formats) {
            raw = raw || (f.SubFormat != "PCM" && f.BitsPerSample == asked.Bits && f.SamplesPerSec == asked.Rate);
        }
        break;
    }
    const std::string at = " at " + std::to_string(asked.Rate) + " Hz";
    const std::string rawText = "its " + std::to_string(asked.Bits) + "-bit format is raw data, not PCM samples";
    if (widths.empty()) {
        return "the ASIO input of " + info.Name + " takes no PCM samples" + at + (raw ? ": " + rawText : std::string());
    }
    return "the ASIO input of " + info.Name + " takes " + widths + " samples" + at + ", not " +
           std::to_string(asked.Bits) + "-bit" + (raw ? "; " + rawText : std::string());
}

// The rates --format may name: those every ASIO endpoint's pin lists as PCM, each as the driver
// answers for it ("48000 Hz", "44100 Hz, 48000 Hz" or "none").
std::string AsioRates(host::AsioSession& client, StreamSession& session)
{
    const Description description = DeviceEndpoints(session);
    std::vector<uint32_t> candidates;
    for (const EndpointInfo& e : description.Endpoints) {
        if (e.Asio) candidates.insert(candidates.end(), e.Asio->Rates.begin(), e.Asio->Rates.end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::string rates;
    for (const uint32_t rate : candidates) {
        if (!NT_SUCCESS(client.SetLong(host::asio::CAN_SAMPLE_RATE, static_cast<int32_t>(rate)))) continue;
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate) + " Hz";
    }
    return rates.empty() ? "none" : rates;
}

}  // namespace

int RunAsioRecord(const StreamOptions& options, std::ostream& out, std::ostream& err)
{
    std::string error;
    RecordOutput output;
    if (!output.Open(options.File, &error)) {
        err << "kvx record: " << options.File << ": " << error << "\n";
        return EXIT_USAGE;
    }
    const StopSignals signals;
    const RealTimePriorityScope priority(!options.Fast);
    const auto began = std::chrono::steady_clock::now();
    StreamSession session;
    if (const int started = StartForCommand("record", options, session, err); started != EXIT_OK) return started;
    sim::SimDevice* simulated = &session.Device();
    NTSTATUS status = STATUS_SUCCESS;
    int rc = EXIT_OK;
    std::string summary;
    {
        host::AsioSession client(session.Fdo());
        AsioDeviceInfo info;
        rc = OpenAsio(client, &info, &error);
        if (rc == EXIT_OK && info.Inputs == 0) {
            error = info.Name + " has no ASIO input endpoint";
            rc = EXIT_USAGE;
        }
        // The rate: --format's, else the driver's current one.
        uint32_t rate = options.HasFormat ? options.Format.Rate : 0;
        if (rc == EXIT_OK && rate == 0) {
            std::vector<int32_t> current;
            client.GetLongs(host::asio::GET_SAMPLE_RATE, 1, &current);
            rate = current[0] > 0 ? static_cast<uint32_t>(current[0]) : 48000;
        }
        if (rc == EXIT_OK) {
            rc = SetAsioRate(client, info, rate, &error);
            if (rc != EXIT_OK && options.HasFormat) {
                error = FormatOptionText(options.Format) + ": " + error + "; they take: " + AsioRates(client, session);
            }
        }
        // The sample types to try: --format's width (packed, else in 32 bits), else the driver's own
        // type for the device (24 bits in 32 where no packed 24-bit format is).
        std::vector<int32_t> types;
        if (rc == EXIT_OK && options.HasFormat) {
            types = WidthTypes(options.Format.Bits);
            if (types.empty()) {
                error = FormatOptionText(options.Format) + ": ASIO records 16-, 24- or 32-bit samples, not " +
                        std::to_string(options.Format.Bits);
                rc = EXIT_USAGE;
            }
        } else if (rc == EXIT_OK) {
            uint32_t ownBits = 0, ownContainer = 0;
            const int32_t own = AsioChannelType(client, true);
            types = {AsioTypeBits(own, &ownBits, &ownContainer) ? own : 16};
            if (types[0] == 17) types.push_back(27);
        }
        uint32_t frames = 0;
        if (rc == EXIT_OK) rc = AsioBufferFrames(client, options, rate, &frames, &error);
        if (rc != EXIT_OK) err << "kvx record: " << error << "\n";
        std::vector<host::AsioBufferView*> buffers;
        uint32_t bits = 16;
        uint32_t container = 16;
        if (rc == EXIT_OK) {
            int32_t type = 0;
            status = CreateInputBuffers(client, types, frames, static_cast<ULONG>(info.Endpoints), &buffers, &type);
            AsioTypeBits(type, &bits, &container);
            if (status == STATUS_NO_MATCH && options.HasFormat) {
                // Refused up front, in one line: the widths the input takes instead.
                err << "kvx record: " << FormatOptionText(options.Format) << ": "
                    << WidthRefusal(client, session, info, options.Format, frames) << "\n";
                rc = EXIT_USAGE;
            } else if (!NT_SUCCESS(status)) {
                const std::string buffersText = "ASIO buffers of " + std::to_string(frames) + " frames at " +
                                                std::to_string(rate) + " Hz " + std::to_string(bits) + "-bit" +
                                                (container != bits ? " in " + std::to_string(container) : std::string());
                // The device is not to blame for the process's own limit.
                const std::string limit = RingFileLimitText(status, container / 8, rate, DeviceEndpoints(session));
                if (!limit.empty()) {
                    err << "kvx record: the driver could not have " << buffersText << " for " << info.Name << ": "
                        << limit << " (" << StatusText(status) << ")\n";
                } else {
                    err << "kvx record: " << info.Name << " refused " << buffersText << ": " << StatusText(status) << "\n";
                }
                rc = status == STATUS_NO_MATCH ? EXIT_USAGE : EXIT_FAILURE_RUN;
            }
        }
        const size_t input = rc == EXIT_OK ? AsioFirstBuffer(buffers, 1) : SIZE_MAX;
        const USHORT channels = input != SIZE_MAX ? static_cast<USHORT>(buffers[input]->Channels) : 0;
        if (rc == EXIT_OK && options.HasFormat && options.Format.Channels != channels) {
            err << "kvx record: " << FormatOptionText(options.Format) << ": the first ASIO input endpoint of " << info.Name
                << " has " << channels << " ch, not " << options.Format.Channels << "\n";
            rc = EXIT_USAGE;
        }
        const host::AudioFormat format{rate, channels, static_cast<USHORT>(bits), static_cast<USHORT>(container)};
        const uint32_t frameBytes = format.BlockAlign();
        // What the file took is what is checked.
        SourceChecker checker(format, format);
        AudioWriter writer;
        // An open refused (a full disk, say) leaves the file that was there as it was.
        if (rc == EXIT_OK && !writer.Open(output.Target(), output.TakeFd(), output.MajorFormat(),
                                          static_cast<int>(rate), channels, static_cast<int>(bits),
                                          static_cast<int>(container), &error,
                                          [&checker](const uint8_t* pcm, size_t bytes) { checker.Push(pcm, bytes); })) {
            err << "kvx record: " << options.File << ": " << error << "\n";
            rc = EXIT_USAGE;
        }
        if (rc == EXIT_OK) {
            // The device's known signal in the recording's format, on every capture endpoint.
            for (uint8_t ep : SourceEndpoints(*simulated)) simulated->SetSource(ep, {rate, channels, container / 8});
            std::string writeError;
            std::string placeError;
            const uint64_t wanted = static_cast<uint64_t>(options.Seconds * rate + 0.5);
            std::atomic<uint64_t> recorded{0};
            std::atomic<bool> writeFailed{false};
            AsioPeriods periods(frames);
            host::AsioSession::StreamHooks hooks;
            hooks.Capture = [&](size_t index, uint64_t frame, const uint8_t* data, size_t bytes) {
                if (index != input) return;
                periods.Frames(frame, bytes / frameBytes);
                const uint64_t have = recorded.load();
                const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes / frameBytes, wanted - have)) * frameBytes;
                if (take == 0 || g_stopRecording.load() || writeFailed.load()) return;
                // A write that fails (a full disk, a FIFO's reader gone) ends the recording. The
                // recording takes the file's name once audio is in the file (a FLAC file's first
                // frame), or nothing is kept: a stop or a failed write before then leaves the file
                // as it was.
                if (!writer.Write(data, take, &writeError) ||
                    !output.PlaceOnceAudioIsIn(writer, false, &placeError)) {
                    writeFailed = true;
                }
                recorded += take / frameBytes;
            };
            status = client.StartStreaming(buffers, container / 8, frames, hooks);
            if (!NT_SUCCESS(status)) {
                err << "kvx record: the ASIO start failed: " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            } else {
                const bool done = platform::RunUntil(
                    [&] { return recorded.load() >= wanted || g_stopRecording.load() || writeFailed.load(); },
                    std::chrono::milliseconds(static_cast<int64_t>(2000 * options.Seconds) + 5000),
                    std::chrono::milliseconds(5));
                status = client.StopStreaming();
                std::string closeError;
                if (!writer.Close(&closeError) && writeError.empty()) writeError = closeError;
                // Audio the writer held to its end (short of a FLAC frame) is in the file now.
                if (writeError.empty() && placeError.empty()) output.PlaceOnceAudioIsIn(writer, true, &placeError);
                const int signal = g_stopSignal.load();
                if (!output.Placed()) {
                    // No audio came, or none could be kept: the file is as it was, and a new one goes.
                    summary = info.Name + " (ASIO): " + FormatText(format) + ", nothing recorded: " + output.Untouched() + "\n";
                    if (signal != 0) {
                        summary += "stopped by " + SignalName(signal) + " before any audio came\n";
                        rc = 128 + signal;
                    } else {
                        err << "kvx record: "
                            << (!placeError.empty()   ? options.File + ": " + placeError
                                : !writeError.empty() ? options.File + ": " + writeError
                                : !done               ? std::string("the ASIO stream did not deliver in time")
                                                      : "the ASIO stream did not stop: " + StatusText(status))
                            << "\n";
                        rc = EXIT_FAILURE_RUN;
                    }
                } else {
                    // What the file holds: the frames this recording wrote (read back by name, a file
                    // another record put there since would be counted instead).
                    const uint64_t held = writer.FramesWritten();
                    std::ostringstream text;
                    text << info.Name << " (ASIO): " << FormatText(format) << ", " << held << " frames (" << std::fixed
                         << std::setprecision(3) << static_cast<double>(held) / rate << " s) to " << options.File;
                    if (!writeError.empty()) text << ", short of the " << wanted << " asked: the write failed";
                    text << "\n";
                    if (signal != 0) {
                        text << "stopped by " << SignalName(signal) << ": the file holds the " << held << " frames recorded\n";
                        rc = 128 + signal;
                    } else if (writeError.empty() && (!done || !NT_SUCCESS(status))) {
                        err << "kvx record: the ASIO stream "
                            << (done ? "did not stop: " + StatusText(status) : std::string("did not deliver in time")) << "\n";
                        rc = EXIT_FAILURE_RUN;
                    }
                    if (!writeError.empty()) {
                        err << "kvx record: " << options.File << ": " << writeError << "; the file holds the " << held
                            << " frames written\n";
                        if (rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
                    }
                    std::string report;
                    if (!checker.Finish(&report) && rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
                    text << report << "\n" << AsioRingText(*buffers[input], frameBytes, rate, frames, periods);
                    if (periods.Late() != 0 && rc == EXIT_OK) {
                        err << "kvx record: " << AsioLateText(periods) << "\n";
                        rc = EXIT_FAILURE_RUN;
                    }
                    if (options.Fast) text << SpeedText(static_cast<double>(held) / rate, began);
                    text << PacingText(2.0 * frames * 1000.0 / rate, ASIO_BUFFERS);
                    summary = text.str();
                }
            }
            client.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0);
        }
    }
    std::string leak;
    if (!session.End(&leak)) {
        err << "kvx record: " << leak << "\n";
        if (rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
    }
    out << summary;
    return rc;
}

}  // namespace kvx
