// `kvx play FILE [--device PROFILE] [--fast] [--ppm N]`: plays an audio file through the driver on a
// simulated device and checks what reached the device: silence, exactly the file's frames (as
// converted to the endpoint's PCM), silence.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>

#include "host/AudioEngine.h"
#include "platform/nt/Clock.h"
#include "stream/UsbStreamEndpoint.h"
#include "tools/AudioFile.h"
#include "tools/DriverConversion.h"
#include "tools/Kvx.h"
#include "tools/PlayFigures.h"
#include "tools/PlayHost.h"
#include "tools/RecordOutput.h"
#include "tools/StreamCommand.h"
#include "tools/StatusText.h"
#include "tools/StreamSession.h"
#include "tools/WireCheck.h"
#include "tools/WirePrediction.h"

namespace kvx {
namespace {

// The endpoint's format for the file: its own when listed; another width is converted to the
// widest listed at the file's rate and channel count. A file's own width is its samples' (a FLAC
// of 12 bits, read in 16, is of another width than a 16-bit endpoint's, and goes to the widest
// as one of 4 or 20 bits does).
std::optional<host::AudioFormat> ChooseFormat(const AudioFile& file, const std::vector<host::AudioFormat>& formats)
{
    std::optional<host::AudioFormat> best;
    for (const host::AudioFormat& f : formats) {
        if (f.Rate != static_cast<ULONG>(file.Rate) || f.Channels != file.Channels) continue;
        if (file.Width != 0 && f.Bits == file.SampleBits) return f;
        if (!best || f.Bits > best->Bits) best = f;
    }
    return best;
}

// A rate or channel count the endpoint lacks: the pin's format at the file's rate and channel
// count (the file's width where the device has it, else the device's widest), which the driver
// converts; none when the driver does not convert it. (The pin's intersection answers the
// device's own formats where they cover the rate; the pin is opened in this one directly.)
std::optional<host::AudioFormat> ChooseConvertedPinFormat(const AudioFile& file,
                                                          const std::vector<host::AudioFormat>& device)
{
    std::optional<host::AudioFormat> width;
    for (const host::AudioFormat& f : device) {
        if (file.Width != 0 && f.Bits == file.SampleBits) {
            width = f;
            break;
        }
        if (!width || f.Bits > width->Bits) width = f;
    }
    if (!width) return std::nullopt;
    const host::AudioFormat stream{static_cast<ULONG>(file.Rate), static_cast<USHORT>(file.Channels), width->Bits,
                                   width->Container};
    if (!DriverConverts(stream)) return std::nullopt;
    return stream;
}

std::function<void(StreamSession&)>& PlayStartHook()
{
    static std::function<void(StreamSession&)> hook;
    return hook;
}

// How many device frames a converted stream's filters ring on after its last frame.
constexpr uint64_t CONVERSION_TAIL_FRAMES = 64;

}  // namespace

std::function<void(StreamSession&)> SetPlayStartHook(std::function<void(StreamSession&)> hook)
{
    std::swap(hook, PlayStartHook());
    return hook;
}

int RunPlay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    StreamOptions options;
    std::string error;
    if (!ParseStreamOptions("play", args, &options, &error)) {
        err << error << "\n";
        return EXIT_USAGE;
    }
    if (options.Asio) return RunAsioPlay(options, out, err);
    // The file is read a block at a time as the stream takes it: its header's frame count is
    // never allocated.
    const StopSignals signals;
    AudioFile file;
    AudioReader reader;
    if (const int opened = OpenForPlay(options.File, reader, &file, out, err); opened != EXIT_OK) return opened;
    const RealTimePriorityScope priority(!options.Fast);
    const auto began = std::chrono::steady_clock::now();
    StreamSession session;
    if (const int started = StartForCommand("play", options, session, err); started != EXIT_OK) return started;
    if (PlayStartHook()) PlayStartHook()(session);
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
            err << "kvx play: --selective-suspend: the idle device was not suspended\n";
            rc = EXIT_FAILURE_RUN;
        }
        const int64_t openAt = platform::ClockNow();
        status = engine.Open(false);
        wakeMs = static_cast<double>(platform::ClockNow() - openAt) / platform::TICKS_PER_MS;
        if (NT_SUCCESS(status) && options.SelectiveSuspend && session.Bus().Suspended() && !g_stopRecording.load()) {
            err << "kvx play: --selective-suspend: the stream's open did not wake the device\n";
            rc = EXIT_FAILURE_RUN;
        }
        if (!NT_SUCCESS(status)) {
            err << "kvx play: " << session.NoFilterText(false, status) << "\n";
            rc = EXIT_USAGE;
        }
        std::optional<host::AudioFormat> format;
        // The device's format on the wire: the stream's own, or the one the driver converts to.
        std::optional<host::AudioFormat> wireFormat;
        if (rc == EXIT_OK) {
            // The endpoint's formats its pin offers (a headphones endpoint's pin offers only its
            // two-channel ones).
            std::vector<host::AudioFormat> device = session.EndpointFormats(engine.FilterName());
            std::erase_if(device, [&engine](const host::AudioFormat& f) { return !engine.Takes(f); });
            format = ChooseFormat(file, device);
            wireFormat = format;
            if (!format) {
                format = ChooseConvertedPinFormat(file, device);
                if (format) wireFormat = ConvertedDeviceFormat(*format, device);
            }
            if (!format || !wireFormat) {
                err << "kvx play: " << options.File << ": " << file.Rate << " Hz " << file.Channels
                    << " ch is not a format of " << Utf8(engine.FilterName())
                    << "; it takes: " << FormatList(device) << ConversionText(device, false) << "\n";
                rc = EXIT_USAGE;
            }
        }
        const bool converted = rc == EXIT_OK && !(*format == *wireFormat);
        // The endpoint's format, and the device's frame on the wire: the channels of its
        // alternate setting, which may be fewer than the endpoint's (each frame's first ones).
        const std::optional<host::AudioFormat> deviceFormat = wireFormat;
        if (wireFormat) {
            wireFormat->Channels = WireChannels(session.Device(), *wireFormat);
        }
        const uint32_t blockAlign = format ? format->BlockAlign() : 0;
        const uint32_t wireBlockAlign = wireFormat ? wireFormat->BlockAlign() : 0;
        // The wire is checked as it arrives against the file as the stream reads it (a converted
        // stream against a fresh adapter's conversion of it, which is what the driver sends);
        // the device keeps neither its bytes nor a record per frame.
        // On a device whose processing nodes change samples, against the wire they predict.
        std::unique_ptr<WireModel> model;
        if (deviceFormat) {
            model = WireModel::Make(ReadDeviceProcessing(session.FirstEndpoint(false)), *deviceFormat, wireFormat->Channels);
        }
        if (!model) model = WireModel::Make({}, deviceFormat.value_or(host::AudioFormat{48000, 2, 16, 16}), 2);
        const std::string compared = model->What();
        PredictedWireChecker checker(std::move(model), wireBlockAlign != 0 ? wireBlockAlign : 1,
                                     converted ? CONVERSION_TAIL_FRAMES : 0);
        StreamConverter converter;
        std::optional<PlayFigures> figures;  // the latency figures, measured as the stream runs
        std::atomic<bool> leadTold{false};   // the figures have the wire check's lead
        uint64_t dataFrames = 0;
        bool readToEnd = false;    // the stream read the file to its end
        InputWait inputWait;       // how long a read of the file held the stream
        bool dataSounded = false;  // any sample of the file not silence
        uint64_t clipped = 0;  // samples beyond full scale on the way to the device's format
        // 8-bit PCM is unsigned, its silence 0x80: the stream gets it so, and the check sees the
        // samples signed on both sides, so that silence is zero there as at every other width.
        const bool offsetBinary = format && format->Container == 8;
        AudioFile block;  // the engine's thread reads into it until the stream has ended
        if (converted && !converter.Start(*format, *deviceFormat)) {
            err << "kvx play: the driver's format adapter refuses " << FormatText(*format) << " to "
                << FormatText(*deviceFormat) << "\n";
            rc = EXIT_FAILURE_RUN;
        }
        const std::vector<uint8_t> outEndpoints = SinkEndpoints(session.Device());
        if (rc == EXIT_OK) {
            // Wire bytes counted as stream bytes, so that a converted stream's position and the
            // engine's writes compare.
            const uint64_t streamBytesPerSecond = uint64_t{format->Rate} * blockAlign;
            const uint64_t wireBytesPerSecond = uint64_t{wireFormat->Rate} * wireBlockAlign;
            figures.emplace(wireBlockAlign, deviceFormat->BlockAlign(), streamBytesPerSecond, wireBytesPerSecond);
            AttachSinks(session.Device(), *wireFormat);
            for (uint8_t ep : outEndpoints) {
                session.Device().KeepWireBytes(ep, false);
                session.Device().KeepWireFrames(ep, false);
                session.Device().SetWireTap(ep, [&checker, &figures, &leadTold, offsetBinary](uint32_t frame, uint32_t,
                                                                                              const uint8_t* bytes, uint32_t length) {
                    if (offsetBinary) {
                        const std::vector<uint8_t> signedBytes = FlipSignBits(bytes, length);
                        checker.Wire(signedBytes.data(), length);
                    } else {
                        checker.Wire(bytes, length);
                    }
                    figures->Wire(frame, length);
                    // The lead, once known, stays: the figures are told it once.
                    if (!leadTold.load(std::memory_order_relaxed) && checker.LeadKnown()) {
                        figures->Lead(checker.Lead());
                        leadTold.store(true, std::memory_order_relaxed);
                    }
                });
            }
            host::EngineProbe probe;
            probe.Observe = session.ObserveTransport(engine.FilterName());
            probe.Frame = [&session] { return session.Bus().Frame(); };
            probe.Rate = [&session, &engine] { return static_cast<double>(session.MeasuredRate(engine.FilterName())); };
            probe.Fill = [&figures](const host::FrameRun& run) { figures->Fill(run); };
            probe.Write = [&figures](const host::WriteMark& mark) { figures->Write(mark); };
            probe.WireBytes = [&session, streamBytesPerSecond, wireBytesPerSecond] {
                const uint8_t ep = WireEndpoint(session.Device());
                const uint64_t bytes = ep != 0 ? session.Device().WireByteCount(ep) : uint64_t{0};
                return bytes * streamBytesPerSecond / wireBytesPerSecond;
            };
            if (IsTerminal(out)) {
                engine.SetProgress([&out, blockAlign](const host::EngineStats& s) { PrintProgress(out, s, blockAlign); }, 100);
            }
            const host::AudioFormat streamFormat = *format;
            host::RenderSource source = [&, streamFormat](uint8_t* out, size_t bytes) -> size_t {
                const size_t frames = inputWait.Read(reader, bytes / streamFormat.BlockAlign(), &block);
                if (frames == 0) {
                    readToEnd = true;
                    // The engine ends the stream once the data and a cyclic buffer after it have
                    // played out: the latency is measured up to there.
                    figures->EndAt(dataFrames * streamFormat.BlockAlign() + engine.BufferSize());
                    // The driver converts the silence after the file too: the converter's ring-out,
                    // which a positional prediction's limiters look ahead into, and where the
                    // whole of a short file may sound.
                    if (converted) {
                        const std::vector<uint8_t> silence(size_t{streamFormat.Rate / 10} * streamFormat.BlockAlign(), 0);
                        const std::vector<uint8_t> rest = converter.Push(silence.data(), silence.size());
                        checker.Trailing(rest.data(), rest.size());
                    }
                    checker.EndData();
                    return 0;
                }
                const std::vector<uint8_t> pcm = ConvertToPcm(block, streamFormat.Bits, streamFormat.Container, &clipped);
                if (offsetBinary) {
                    const std::vector<uint8_t> unsignedBytes = FlipSignBits(pcm.data(), pcm.size());
                    std::copy(unsignedBytes.begin(), unsignedBytes.end(), out);
                } else {
                    std::copy(pcm.begin(), pcm.end(), out);
                }
                dataSounded = dataSounded || std::any_of(pcm.begin(), pcm.end(), [](uint8_t b) { return b != 0; });
                dataFrames += frames;
                if (converted) {
                    const std::vector<uint8_t> device = converter.Push(pcm.data(), pcm.size());
                    checker.Data(device.data(), device.size());
                } else {
                    checker.Data(pcm.data(), pcm.size());
                }
                return pcm.size();
            };
            engine.SetStopFlag(&g_stopRecording);
            status = engine.StartRender(*format, source, probe);
            if (!NT_SUCCESS(status)) {
                err << "kvx play: the pin did not open in " << FormatText(*format) << ": " << StatusText(status) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
        }
        if (rc == EXIT_OK) {
            const host::EngineEnd end = engine.Wait();
            for (uint8_t ep : outEndpoints) session.Device().SetWireTap(ep, {});
            const host::EngineStats stats = engine.Stats();
            if (IsTerminal(out)) {
                PrintProgress(out, stats, blockAlign);
                out << "\n";
            }
            std::ostringstream text;
            text << Utf8(engine.FilterName()) << ": " << FormatText(*format) << ", " << dataFrames
                 << (dataFrames == 1 ? " frame (" : " frames (") << std::fixed << std::setprecision(3) << static_cast<double>(dataFrames) / format->Rate << " s)";
            if (!file.Encoding.empty()) {
                text << ", converted from " << file.Encoding;
            } else if (file.SampleBits != format->Bits) {
                text << ", converted from " << (file.Width != 0 ? std::to_string(file.SampleBits) + "-bit" : "float");
            }
            if (converted) {
                text << ", converted by the driver to " << FormatText(*deviceFormat);
            }
            text << "\n";
            if (slept) text << SuspendText(sleptAtMs, wakeMs);
            const int signal = g_stopSignal.load();
            const bool stopped = end == host::EngineEnd::Stopped && signal != 0;
            if (end != host::EngineEnd::Finished && !stopped) {
                err << "kvx play: the stream " << host::EngineEndText(end) << ": " << StatusText(engine.Status()) << "\n";
                rc = EXIT_FAILURE_RUN;
            }
            std::string report;
            const bool matches = checker.Finish(&report);
            if (!matches && !stopped) rc = EXIT_FAILURE_RUN;
            figures->Lead(checker.Lead());
            if (stopped) {
                // Stopped on request: the summary so far, and the wire's check of what it carried.
                text << StoppedText(signal, dataFrames);
                rc = 128 + signal;
            }
            if (matches && !dataSounded) report = SilentFileText(dataFrames);
            // The check counts the device's frames; a converted stream's verdict counts the file's.
            if (matches && dataSounded && converted) report = WireMatchesText(dataFrames);
            text << report << "\n";
            if (offsetBinary && !matches && dataSounded) text << "(8-bit samples are shown signed: 00 is silence)\n";
            if (!compared.empty()) text << compared << "\n";
            // Sox's practice: clipping is counted, and a match is a match with the clipped samples.
            if (clipped != 0) {
                text << "clipped " << clipped << " samples converting to " << format->Bits << "-bit"
                     << (matches ? ": the wire matches the clipped conversion" : "") << "\n";
            }
            const host::LatencyFigures latency = figures->Latency();
            const host::WriteToWire writeToWire = figures->WriteToWire();
            // The wire's sample frames: a converted stream's are the device's, not the file's that
            // the lines above count.
            text << std::setprecision(2) << "latency (driver copy to wire): max " << latency.MaxFrames
                 << " frames, mean " << latency.MeanFrames << " frames over " << latency.Samples
                 << (converted ? " samples (device frames)" : " samples");
            // A stream stopped before it ran announced no ring.
            if (engine.RingTransfers() != 0) {
                text << "; ring " << engine.RingTransfers() << " x " << engine.RingMsPerTransfer() << " ms";
            }
            text << "\n"
                 << "engine write to wire: max " << writeToWire.MaxMs << " ms, mean " << writeToWire.MeanMs
                 << " ms; position error: max " << stats.MaxPositionErrorMs << " ms, mean "
                 << stats.MeanPositionErrorMs << " ms; starvation: " << stats.Starvations << "\n";
            if (stats.MeanRate > 0) {
                text << "measured rate: mean " << stats.MeanRate << " Hz (" << std::setprecision(0) << stats.MinRate
                     << " to " << stats.MaxRate << " Hz)" << std::setprecision(2);
                text << "; device clock " << std::showpos << options.Ppm << std::noshowpos << " ppm, "
                     << wireFormat->Rate * (1.0 + options.Ppm * 1e-6) << " Hz\n";
            }
            const uint8_t ep = WireEndpoint(session.Device());
            const uint64_t emptyFrames = ep != 0 ? session.Device().EmptyFrames(ep) : 0;
            // Frames the wire went without a packet between transfers: the ring ran out. Why,
            // when the bus's completion timing is what ran it out; what that did is what the
            // device measured.
            const double latestMs =
                ep != 0 ? static_cast<double>(session.Bus().LatestCompletion(ep)) / platform::TICKS_PER_MS : 0;
            const std::string why =
                LateCompletionsText(options, engine.RingTransfers(), engine.RingMsPerTransfer(), emptyFrames, latestMs);
            sim::SinkState sink;
            if (ep != 0) {
                sink = session.Device().Sink(ep);
                if (sink.Playing) {
                    const double msPerFrame = 1000.0 / wireFormat->Rate;
                    text << "sink fill: " << sink.MinFillFrames << " to " << sink.MaxFillFrames << " frames ("
                         << sink.MinFillFrames * msPerFrame << " to " << sink.MaxFillFrames * msPerFrame
                         << " ms); underruns " << sink.Underruns << ", overruns " << sink.Overruns << "\n";
                }
                // A device that ran dry played silence the stream owed it: audible, whatever the
                // wire holds. The ring's limit is then the run's.
                if (sink.Underruns != 0 && rc == EXIT_OK) {
                    err << "kvx play: the device ran dry " << sink.Underruns << " time(s), " << sink.MissingFrames
                        << " frames played as silence: "
                        << (why.empty() ? "the stream did not keep up with the device clock"
                                        : why + ", and the device ran short as a real one would (" +
                                              RingKeepsUpText(options, engine.RingTransfers(), engine.RingMsPerTransfer()) + ")")
                        << "\n";
                    rc = EXIT_FAILURE_RUN;
                }
            }
            // Delivery far behind the stream's own clock (the data's length, the cyclic buffer
            // and a second to settle): the device could not have played it in time. A device that
            // plays at the pace its data arrives never runs dry from a ring run out; its audio
            // comes late instead, by what the stream's clock measured, and only this bound fails it.
            const double dataMs = 1000.0 * static_cast<double>(dataFrames) / format->Rate;
            const double bufferMs = engine.BufferSize() * 1000.0 / (static_cast<double>(format->Rate) * format->BlockAlign());
            const double allowedMs = 2 * (dataMs + bufferMs) + 1000;
            if (end == host::EngineEnd::Finished && stats.ElapsedMs > allowedMs && rc == EXIT_OK) {
                err << "kvx play: " << std::fixed << std::setprecision(2) << dataMs / 1000 << " s of audio took "
                    << stats.ElapsedMs / 1000 << " s of the stream's clock to deliver, more than the " << allowedMs / 1000
                    << " s a play may take (twice the audio and the cyclic buffer, and a second)";
                if (!why.empty()) {
                    err << ": " << why << ", and the wire went " << emptyFrames << " USB frames without a packet";
                    if (sink.Playing) {
                        err << "; the device never ran dry (underruns 0): it played at the pace the data arrived, and "
                               "so the audio came late";
                    }
                }
                err << "\n";
                rc = EXIT_FAILURE_RUN;
            }
            text << PacingText(bufferMs, CYCLIC_BUFFER, inputWait.LongestMs());
            if (options.Fast) text << SpeedText(static_cast<double>(dataFrames) / format->Rate, began);
            summary = text.str();
            // Audio the file held that could not be played fails the run: it was not played whole.
            if (SayWhatWasNotPlayed(reader, options.File, readToEnd, stopped, err) && rc == EXIT_OK) {
                rc = EXIT_FAILURE_RUN;
            }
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
