// `kvx record FILE.wav --seconds N [--device PROFILE] [--fast] [--format RATE:BITS:CHANNELS]`:
// records from the capture endpoint of a simulated device through the driver into a WAV file
// and checks that the file is an unbroken run of the device's known source signal.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>

#include "host/AudioEngine.h"
#include "platform/nt/Clock.h"
#include "tools/AudioFile.h"
#include "tools/DriverConversion.h"
#include "tools/Kvx.h"
#include "tools/OptionTable.h"
#include "tools/RecordOutput.h"
#include "tools/StreamCommand.h"
#include "tools/SourceCheck.h"
#include "tools/StatusText.h"
#include "tools/StreamSession.h"

namespace kvx {

int RunRecord(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    StreamOptions options;
    std::string error;
    if (!ParseStreamOptions("record", args, &options, &error)) {
        err << error << "\n";
        return EXIT_USAGE;
    }
    if (options.Asio) return RunAsioRecord(options, out, err);
    RecordOutput output;
    if (!output.Open(options.File, &error)) {
        err << "kvx record: " << options.File << ": " << error << "\n";
        return EXIT_USAGE;
    }
    AudioWriter writer;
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
        host::AudioEngine engine(session.Fdo());
        // --selective-suspend: the idle device sleeps first, and the stream's open wakes it.
        double sleptAtMs = 0;
        double wakeMs = 0;
        const bool slept = options.SelectiveSuspend && session.WaitUntilSuspended(&sleptAtMs, &g_stopRecording);
        if (options.SelectiveSuspend && !slept && !g_stopRecording.load()) {
            err << "kvx record: --selective-suspend: the idle device was not suspended\n";
            rc = EXIT_FAILURE_RUN;
        }
        const int64_t openAt = platform::ClockNow();
        status = engine.Open(true);
        wakeMs = static_cast<double>(platform::ClockNow() - openAt) / platform::TICKS_PER_MS;
        if (NT_SUCCESS(status) && options.SelectiveSuspend && session.Bus().Suspended() && !g_stopRecording.load()) {
            err << "kvx record: --selective-suspend: the stream's open did not wake the device\n";
            rc = EXIT_FAILURE_RUN;
        }
        if (!NT_SUCCESS(status)) {
            err << "kvx record: " << session.NoFilterText(true, status) << "\n";
            rc = EXIT_USAGE;
        }
        std::optional<host::AudioFormat> format;
        std::optional<host::AudioFormat> deviceFormat;
        const std::vector<host::AudioFormat> device = session.EndpointFormats(engine.FilterName());
        if (rc == EXIT_OK) {
            if (options.HasFormat) {
                for (const host::AudioFormat& f : engine.Formats()) {
                    if (f.Rate == options.Format.Rate && f.Bits == options.Format.Bits &&
                        f.Channels == options.Format.Channels) {
                        format = f;
                        break;
                    }
                }
            } else {
                // The endpoint's first PCM format as its descriptors list it (the pin's list is
                // ordered by its data ranges instead); the pin must take it.
                for (const host::AudioFormat& f : session.EndpointFormats(engine.FilterName())) {
                    if (engine.Takes(f)) {
                        format = f;
                        break;
                    }
                }
            }
            // The device runs its own format, or the one the driver converts the stream's to.
            if (format) {
                deviceFormat = std::find(device.begin(), device.end(), *format) != device.end()
                                   ? format
                                   : ConvertedDeviceFormat(*format, device);
            }
            if (!format && !options.HasFormat) {
                // The endpoint lists formats its pin does not take (more channels than a stream
                // format describes, say): name both lists rather than offer the first.
                err << "kvx record: " << Utf8(engine.FilterName()) << " lists " << FormatList(device)
                    << ", and its pin takes none of them (it takes: " << FormatList(engine.Formats()) << ")\n";
                rc = EXIT_USAGE;
            } else if (!format || !deviceFormat) {
                err << "kvx record: " << (options.HasFormat ? FormatOptionText(options.Format) + ": " : std::string())
                    << FormatText(options.HasFormat ? options.Format : *format) << " is not a format of "
                    << Utf8(engine.FilterName()) << "; it takes: " << FormatList(device) << ConversionText(device, true) << "\n";
                rc = EXIT_USAGE;
            }
        }
        const uint32_t blockAlign = format ? format->BlockAlign() : 0;
        const uint64_t frames = format ? static_cast<uint64_t>(options.Seconds * format->Rate + 0.5) : 0;
        // The recording goes to the file as it arrives, and what the file took through the check.
        std::optional<SourceChecker> checker;
        if (rc == EXIT_OK) checker.emplace(*format, *deviceFormat);
        // An open refused (a full disk, say) leaves the file that was there as it was.
        if (rc == EXIT_OK && !writer.Open(output.Target(), output.TakeFd(), output.MajorFormat(), format->Rate,
                                          format->Channels, format->Bits, format->Container, &error,
                                          [&checker](const uint8_t* pcm, size_t bytes) { checker->Push(pcm, bytes); })) {
            err << "kvx record: " << options.File << ": " << error << "\n";
            rc = EXIT_USAGE;
        }
        std::string writeError;
        std::string placeError;
        if (rc == EXIT_OK) {
            // The device's known signal in the chosen format, on every capture endpoint.
            for (uint8_t ep : SourceEndpoints(*simulated)) {
                simulated->SetSource(ep, {deviceFormat->Rate, deviceFormat->Channels, deviceFormat->Container / 8u});
            }
            if (IsTerminal(out)) {
                engine.SetProgress([&out, blockAlign](const host::EngineStats& s) { PrintProgress(out, s, blockAlign); }, 100);
            }
            engine.SetStopFlag(&g_stopRecording);
            // A write that fails (a full disk, a FIFO's reader gone) ends the recording: the
            // file holds what was written, and the summary says so. The recording takes the
            // file's name once audio is in the file (a FLAC file's first frame), or nothing is
            // kept: a stop or a failed write before then leaves the file as it was.
            status = engine.StartCapture(*format, frames * blockAlign, [&](const uint8_t* pcm, size_t bytes) {
                if (!writeError.empty() || !placeError.empty()) return;
                if (!writer.Write(pcm, bytes, &writeError)) {
                    engine.Stop();
                } else if (!output.PlaceOnceAudioIsIn(writer, false, &placeError)) {
                    engine.Stop();
                }
            });
            if (!NT_SUCCESS(status)) {
                err << "kvx record: the pin did not open in " << FormatText(*format) << ": " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
        }
        if (rc == EXIT_OK) {
            const host::EngineEnd end = engine.Wait();
            const host::EngineStats stats = engine.Stats();
            if (IsTerminal(out)) {
                PrintProgress(out, stats, blockAlign);
                out << "\n";
            }
            const int signal = g_stopSignal.load();
            const bool stopped = end == host::EngineEnd::Stopped && signal != 0;
            if (end != host::EngineEnd::Finished && !stopped && writeError.empty() && placeError.empty()) {
                err << "kvx record: the stream " << host::EngineEndText(end) << ": " << StatusText(engine.Status()) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
            std::string closeError;
            if (!writer.Close(&closeError) && writeError.empty()) writeError = closeError;
            // Audio the writer held to its end (short of a FLAC frame) is in the file now.
            if (writeError.empty() && placeError.empty()) output.PlaceOnceAudioIsIn(writer, true, &placeError);
            if (!output.Placed()) {
                // No audio came, or none could be kept: the file is as it was, and a new one goes.
                summary = Utf8(engine.FilterName()) + ": " + FormatText(*format) + ", nothing recorded: " + output.Untouched() + "\n";
                if (slept) summary += SuspendText(sleptAtMs, wakeMs);
                if (stopped) {
                    summary += "stopped by " + SignalName(signal) + " before any audio came\n";
                    rc = 128 + signal;
                } else if (!writeError.empty() || !placeError.empty()) {
                    err << "kvx record: " << options.File << ": " << (placeError.empty() ? writeError : placeError) << "\n";
                }
                if (rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
            } else {
                // What the file holds: the frames this recording wrote (read back by name, a file
                // another record put there since would be counted instead).
                const uint64_t held = writer.FramesWritten();
                std::ostringstream text;
                text << Utf8(engine.FilterName()) << ": " << FormatText(*format) << ", " << held << " frames ("
                     << std::fixed << std::setprecision(3) << static_cast<double>(held) / format->Rate << " s) to "
                     << options.File;
                if (!writeError.empty()) text << ", short of the " << frames << " asked: the write failed";
                text << "\n";
                if (slept) text << SuspendText(sleptAtMs, wakeMs);
                if (stopped) {
                    // Stopped on request: the file keeps what was recorded.
                    text << "stopped by " << SignalName(signal) << ": the file holds the " << held << " frames recorded\n";
                    rc = 128 + signal;
                }
                if (!writeError.empty()) {
                    err << "kvx record: " << options.File << ": " << writeError << "; the file holds the " << held
                        << " frames written\n";
                    if (rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
                }
                std::string report;
                if (!checker->Finish(&report) && rc == EXIT_OK) rc = EXIT_FAILURE_RUN;
                text << report << "\n";
                if (options.Fast) text << SpeedText(static_cast<double>(checker->Frames()) / format->Rate, began);
                text << PacingText(engine.BufferSize() * 1000.0 / (static_cast<double>(format->Rate) * format->BlockAlign()),
                                   CYCLIC_BUFFER);
                summary = text.str();
            }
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
