// What kvx prints is true: refusals and warnings word for word, one rule for the options of every
// command, counted clipping, encodings named as libsndfile names them, a failed write's summary and
// file, a refused open leaving no file and a file written in place whole, recordings that
// libsndfile and sox read as their headers say, headers held to the length they give, a FLAC
// recorded into a FIFO played back through it, signals at each phase of a stream leaving valid
// files, a killed record leaving nothing beside its file and a header that counts, however fast it
// went, and a write to standard output that fails failing the run.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include "host/AudioEngineLatency.h"
#include "sim/SimDevice.h"
#include "tools/AudioFile.h"
#include "tools/PlayHost.h"
#include "tools/RecordOutput.h"
#include "tools/StreamCommand.h"
#include "tools/StreamSession.h"
#include "tests/tools/KvxRun.h"

namespace kvxtest {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// libsndfile's frame count of a file; -1 when it cannot open it.
long long FramesOf(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return -1;
    sf_close(sf);
    return info.frames == SF_COUNT_MAX ? 0 : static_cast<long long>(info.frames);
}

// sox's frame count of a file (soxi, a child process); -1 when it cannot read it.
long long SoxFrames(const std::string& path)
{
    FILE* soxi = popen(("soxi -s '" + path + "' 2>/dev/null").c_str(), "r");
    if (soxi == nullptr) return -1;
    long long frames = -1;
    if (std::fscanf(soxi, "%lld", &frames) != 1) frames = -1;
    return pclose(soxi) == 0 ? frames : -1;
}

// The frames of a FLAC file as a strict decoder finds them; -1 when a frame is damaged or cut,
// the header's count disagrees, or the checksum (where the header gives one) does not match.
long long FlacFramesDecoded(const std::string& path)
{
    struct Tally {
        uint64_t Frames = 0;
        bool Damaged = false;
    } tally;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[], void* user) {
        static_cast<Tally*>(user)->Frames += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
        static_cast<Tally*>(user)->Damaged = true;
    };
    const bool opened = FLAC__stream_decoder_init_file(decoder, path.c_str(), write, nullptr, error, &tally) ==
                        FLAC__STREAM_DECODER_INIT_STATUS_OK;
    const bool decoded = opened && FLAC__stream_decoder_process_until_end_of_stream(decoder);
    const uint64_t total = opened ? FLAC__stream_decoder_get_total_samples(decoder) : 0;
    const bool checksum = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    return decoded && checksum && !tally.Damaged && total == tally.Frames ? static_cast<long long>(tally.Frames) : -1;
}

// kvx with the arguments and --fast after them.
KvxRun KvxFast(std::vector<std::string> args)
{
    args.push_back("--fast");
    return Kvx(std::move(args));
}

// A command line kvx refuses before it starts anything, with the one line it must print.
struct Refusal {
    std::vector<std::string> Args;
    std::string Line;
};

// Each line refused with exit 2, its line on stderr, nothing on stdout and no recording left at
// `wav`.
void ExpectRefused(const std::vector<Refusal>& cases, const std::string& wav)
{
    for (const Refusal& c : cases) {
        std::string args;
        for (const std::string& a : c.Args) args += " '" + a + "'";
        SCOPED_TRACE(args);
        const KvxRun run = Kvx(c.Args);
        EXPECT_EQ(run.Code, 2);
        EXPECT_EQ(run.Err, c.Line);
        EXPECT_EQ(run.Out, "");
        EXPECT_FALSE(fs::exists(wav));
    }
}

std::thread FeedFifo(const std::string& fifo, std::string bytes);

class KvxTruthTest : public KvxFileTest {
protected:
    // The folder "out" of the test's folder, made anew and empty, for a case's recording.
    fs::path FreshOut()
    {
        const fs::path folder = m_dir / "out";
        fs::remove_all(folder);
        fs::create_directory(folder);
        return folder;
    }
    // `bytes` as a regular file NAME, or fed through a FIFO of that name by the thread returned.
    std::thread PutBytes(const std::string& name, const std::string& bytes, bool throughFifo)
    {
        const std::string path = (m_dir / name).string();
        fs::remove(path);
        if (!throughFifo) {
            Put(name, bytes);
            return {};
        }
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return FeedFifo(path, bytes);
    }
    // `kvx play NAME --fast` of `bytes`, from a regular file or fed through a FIFO of that name.
    KvxRun PlayBytes(const std::string& name, const std::string& bytes, bool throughFifo)
    {
        std::thread feeder = PutBytes(name, bytes, throughFifo);
        KvxRun run = Kvx({"play", (m_dir / name).string(), "--fast"});
        if (feeder.joinable()) feeder.join();
        return run;
    }
    // The samples kvx's reader gives of `bytes`, read as PlayBytes has them read.
    std::vector<int32_t> ReadBytes(const std::string& name, const std::string& bytes, bool throughFifo)
    {
        std::thread feeder = PutBytes(name, bytes, throughFifo);
        std::vector<int32_t> samples;
        kvx::AudioReader reader;
        kvx::AudioFile info, block;
        std::string error;
        EXPECT_TRUE(reader.Open((m_dir / name).string(), &info, &error)) << error;
        while (error.empty() && reader.Read(4096, &block) != 0) samples.insert(samples.end(), block.Samples.begin(), block.Samples.end());
        if (feeder.joinable()) feeder.join();
        return samples;
    }
    // A FLAC played from a file and through a FIFO: its exit code, the one line it prints on
    // stderr after "kvx play: FILE: " (nothing where that is empty) and a piece of its verdict.
    struct FlacCase {
        const char* Name;
        std::string Bytes;
        int Code;
        std::string Err;
        std::string Verdict;
    };
    // Each case played as "stream.flac", from a file and through a FIFO; `exact`: the line is
    // c.Err, else it holds it.
    void ExpectFlacPlays(const std::vector<FlacCase>& cases, bool exact)
    {
        const std::string path = (m_dir / "stream.flac").string();
        for (const FlacCase& c : cases) {
            for (const bool throughFifo : {false, true}) {
                SCOPED_TRACE(std::string(c.Name) + (throughFifo ? ", FIFO" : ", file"));
                const KvxRun run = PlayBytes("stream.flac", c.Bytes, throughFifo);
                EXPECT_EQ(run.Code, c.Code) << run.Err;
                if (c.Err.empty()) {
                    EXPECT_EQ(run.Err, "");
                } else if (exact) {
                    EXPECT_EQ(run.Err, "kvx play: " + path + ": " + c.Err);
                } else {
                    // One line, naming the file.
                    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
                    EXPECT_EQ(run.Err.rfind("kvx play: " + path + ": ", 0), 0u) << run.Err;
                    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
                }
                EXPECT_NE(run.Out.find(c.Verdict), std::string::npos) << run.Out;
            }
        }
    }
    std::string Put(const std::string& name, const std::string& bytes)
    {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A 4800-frame stereo 16-bit file of the major format cut to `keep` bytes of audio.
    std::string Cut(const std::string& name, int major, size_t keep)
    {
        const std::string path = Write(name, major | SF_FORMAT_PCM_16, 48000, 2, 0.1);
        const std::string bytes = Slurp(path);
        return Put(name, bytes.substr(0, bytes.size() - (19200 - keep)));
    }
};

std::string Usage(const std::string& command, const std::string& why)
{
    return "usage: " + std::string(kvx::CommandUsage(command)) + "; " + why + "\n";
}
std::string RecordUsage(const std::string& why) { return Usage("record", why); }

// --format's refusal: its three fields, each with its range.
const std::string FORMAT_RANGE = "--format needs RATE:BITS:CHANNELS with RATE from 1 to 768000, BITS from 1 to 32 and "
                                 "CHANNELS from 1 to 32, whole numbers";

// Every refusal is one line with exit 2; every warning about a file one line beside a run that
// exits 0. Each row: the arguments, the exit code, and the exact line on standard error.
TEST_F(KvxTruthTest, RefusalsAndWarningsSayExactlyWhatIsWrong)
{
    const std::string profiles = KVX_PROFILE_DIR;
    const std::string wav = (m_dir / "r.wav").string();
    const std::string aiff = Cut("cut.aiff", SF_FORMAT_AIFF, 4200);
    const std::string au = Cut("cut.au", SF_FORMAT_AU, 4200);
    const std::string w64 = Cut("cut.w64", SF_FORMAT_W64, 4200);
    const std::string rf64 = Cut("cut.rf64", SF_FORMAT_RF64, 4200);
    const std::string played = "; played what it holds\n";
    // A FLAC whose stream header says 8 channels over frames of 2.
    const std::string flac = Write("eight.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 0.1);
    std::string bytes = Slurp(flac);
    bytes[20] = static_cast<char>((bytes[20] & 0xF1) | (7 << 1));  // STREAMINFO: channels - 1
    Put("eight.flac", bytes);
    // The 2.0 headset's clock at 4,294,967,295 Hz.
    std::string widest = Slurp(profiles + "/uac2-headset.json");
    const size_t clock = widest.find("\"10\": [");
    ASSERT_NE(clock, std::string::npos);
    widest.replace(clock, widest.find(']', clock) + 1 - clock, "\"10\": [4294967295]");
    const std::string widestClock = Put("widest-clock.json", widest);
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Code;
        std::string Line;
    } cases[] = {
        {"hex seconds", {"record", wav, "--seconds", "0x10"}, 2, RecordUsage("--seconds needs a number from 0.01 to 3600")},
        {"infinite ppm", {"record", wav, "--seconds", "1", "--ppm", "inf"}, 2, RecordUsage("--ppm needs a number from -10000 to 10000")},
        {"signed format", {"record", wav, "--seconds", "1", "--format", "48000:16:-1"}, 2, RecordUsage(FORMAT_RANGE)},
        {"capture rate the adapter cannot reach",
         {"record", wav, "--seconds", "1", "--fast", "--device", profiles + "/uac1-microphone.json", "--format", "48000:16:1"},
         2,
         "kvx record: --format 48000:16:1: 48000 Hz 16-bit 1 ch is not a format of MicIn00Wave; it takes: 8000 Hz "
         "16-bit 1 ch; the driver "
         "converts to none of them (its format adapter needs one of 44100 to 192000 Hz, the six rates, with 1 to 8 ch of "
         "16, 24 or 32 bits)\n"},
        {"FLAC header at odds with its frames", {"play", flac, "--fast"}, 2,
         "kvx play: " + flac + ": its header gives 4800 frames of 8 ch, but none could be decoded (a FLAC frame of 2 ch "
         "and 16 bits in a stream of 8 ch)\n"},
        {"capture width the adapter does not convert", {"record", wav, "--seconds", "1", "--fast", "--format", "48000:24:2"}, 2,
         "kvx record: --format 48000:24:2: 48000 Hz 24-bit 2 ch is not a format of MicIn00Wave; it takes: 48000 Hz "
         "16-bit 1 ch, and any of "
         "the six rates (44100 to 192000 Hz) with 1 to 8 ch of 16 bits, converted by the driver from those of its "
         "formats that are such (the format adapter converts the rate and the channels, not the capture width)\n"},
        {"play rate the adapter does not take", {"play", Write("32k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 2, 0.01), "--fast"}, 2,
         "kvx play: " + (m_dir / "32k.wav").string() + ": 32000 Hz 2 ch is not a format of HPOut00Wave; it takes: 44100 "
         "Hz 16-bit 2 ch, 48000 Hz 16-bit 2 ch, 44100 Hz 24-bit 2 ch, 48000 Hz 24-bit 2 ch, and any of the six rates "
         "(44100 to 192000 Hz) with 1 to 8 ch, converted by the driver from those of its formats that are such\n"},
        {"AIFF shorter than its header", {"play", aiff, "--fast"}, 0,
         "kvx play: " + aiff + ": truncated data: the header gives 19200 bytes of audio, the file holds 4200" + played},
        {"AU shorter than its header", {"play", au, "--fast"}, 0,
         "kvx play: " + au + ": truncated data: the header gives 19200 bytes of audio, the file holds 4200" + played},
        {"W64 shorter than its header", {"play", w64, "--fast"}, 0,
         "kvx play: " + w64 + ": truncated data: the header gives 19200 bytes of audio, the whole file is " +
             std::to_string(fs::file_size(w64)) + played},
        {"RF64 shorter than its header", {"play", rf64, "--fast"}, 0,
         "kvx play: " + rf64 + ": truncated data: the header gives 19200 bytes of audio, the whole file is " +
             std::to_string(fs::file_size(rf64)) + played},
        {"no such file", {"play", (m_dir / "none.wav").string(), "--fast"}, 2,
         "kvx play: " + (m_dir / "none.wav").string() + ": no such file\n"},
        {"a directory", {"play", m_dir.string(), "--fast"}, 2, "kvx play: " + m_dir.string() + ": is a directory, not a sound file\n"},
        {"not a sound file", {"play", Put("text.wav", "hello world\n"), "--fast"}, 2,
         "kvx play: " + (m_dir / "text.wav").string() + ": not a sound file in a format libsndfile reads\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = Kvx(c.Args);
        EXPECT_EQ(run.Code, c.Code) << run.Err;
        EXPECT_EQ(run.Err, c.Line);
        if (c.Code == 0) {
            EXPECT_NE(run.Out.find("wire matches: 1050 frames\n"), std::string::npos) << run.Out;
        }
    }
    // A clock claiming 4,294,967,295 Hz: no packet of the endpoint carries it, so the driver lists
    // no format there and the endpoint gets no wave filter; nothing calls the rate -1 Hz on the way.
    const KvxRun widestRun = Kvx({"record", wav, "--seconds", "1", "--fast", "--device", widestClock});
    EXPECT_EQ(widestRun.Code, 2) << widestRun.Err;
    EXPECT_EQ(widestRun.Err.find("-1 Hz"), std::string::npos) << widestRun.Err;
    // The writer names a rate beyond what a WAV header holds as the rate it is.
    kvx::AudioWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open((m_dir / "r.wav").string(), -1, SF_FORMAT_WAV, 4294967295u, 2, 16, 16, &error));
    EXPECT_EQ(error, "a WAV header holds at most 4294967295 bytes a second, not 17179869180 (4294967295 Hz of 4-byte frames)");
}

// Verdicts and figures say what was compared: 8-bit PCM, whose silence is 0x80, played onto an
// 8-bit endpoint (the file's own width and a wider one narrowed); a silent file, which a silent
// wire cannot place (also through the effects chip's prediction); a file of one frame; and
// completions held back as long as the driver's ring keeps queued behind a transfer (10 ms of a
// ring of three 5 ms transfers, 2 ms of three 1 ms ones), named as why the device ran dry or the
// ASIO output went without packets, never blamed on the stream or the file.
TEST_F(KvxTruthTest, VerdictsSayWhatWasCompared)
{
    const std::string profiles = KVX_PROFILE_DIR;
    // One-byte subframes of 8 bits on the render endpoint's first setting.
    auto eightBit = [&](const std::string& profile, const std::string& from, const std::string& to) {
        std::string text = Slurp(profiles + "/" + profile);
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return Put("8-bit-" + profile, text);
    };
    const std::string headset8 = eightBit("uac1-headset.json", "0e 24 02 01 02 02 10", "0e 24 02 01 02 01 08");
    const std::string v5Headset8 = eightBit("v5-headset.json", "0b 24 02 01 02 02 10", "0b 24 02 01 02 01 08");
    const std::string u8 = Write("u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 48000, 2, 0.1);
    const std::string s16 = Write("s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.1);
    const std::string silent = Write("silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.1, 0);
    const std::string silentText = "the file is silent, and so was the wire: silence cannot show where the file went on it\n";
    const std::string half = Write("half.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.5);
    const std::string one = Write("one.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1.5 / 48000);
    const std::string uac2 = profiles + "/uac2-headset.json";
    const std::string ranOut = " ms queued: the ring ran out, and the device ran short as a real one would (this ring "
                               "keeps up to --latency-ms ";
    // A packet missing from an ASIO output is itself the failure, whatever the device then did.
    const std::string asioRanOut = " ms queued: the ring ran out (this ring keeps up to --latency-ms ";
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Code;
        std::string Out;  // lines of the summary
        std::string Err;  // in the one line on standard error
    } cases[] = {
        {"8-bit file, 8-bit endpoint", {"play", u8, "--device", headset8}, 0,
         "HPOut00Wave: 48000 Hz 8-bit 2 ch, 4800 frames (0.100 s)\nwire matches: 4800 frames\n", ""},
        {"16-bit file narrowed to 8 bits", {"play", s16, "--device", headset8}, 0,
         "converted from 16-bit\nwire matches: 4410 frames\n", ""},
        {"8-bit file, the V5 chip", {"play", u8, "--device", v5Headset8}, 0, "wire matches: 4800 frames\n", ""},
        {"silent file", {"play", silent}, 0, "4800 frames (0.100 s)\n" + silentText, ""},
        {"silent file through the effects chip", {"play", silent, "--device", profiles + "/v6-effects-headset.json"}, 0,
         "\n" + silentText, ""},
        {"a file of one frame", {"play", one}, 0, "2 ch, 1 frame (0.000 s)\nwire matches: 1 frame\n", ""},
        {"completions as late as the ring keeps up with", {"play", half, "--latency-ms", "10", "--device", uac2}, 0,
         "underruns 0, overruns 0\n", ""},
        {"completions a millisecond later than that",
         {"play", half, "--latency-ms", "11", "--device", uac2}, 1, "sink fill: 0 to ",
         " frames played as silence: the bus delivered completions every 11 ms (--latency-ms), so a transfer's "
         "completion reached the driver up to 10 ms after the transfer ended, when its ring of 3 transfers of 5 ms had "
         "only the other 10" + ranOut + "10)\n"},
        {"completions and their jitter past the ring",
         {"play", half, "--latency-ms", "8", "--jitter-us", "4000", "--device", uac2}, 1, "sink fill: 0 to ",
         "every 8 ms (--latency-ms), each up to 4000 us later (--jitter-us); the latest reached the driver "},
        {"an ASIO ring of 1 ms transfers run out", {"play", half, "--asio", "--buffer", "192", "--latency-ms", "3"}, 1,
         "wire matches: 24000 frames\n",
         " USB frames without a packet: the bus delivered completions every 3 ms (--latency-ms), so a transfer's "
         "completion reached the driver up to 2 ms after the transfer ended, when its ring of 3 transfers of 1 ms had "
         "only the other 2" + asioRanOut + "2)\n"},
        {"an ASIO play the ring holds back past its time limit",
         {"play", half, "--asio", "--buffer", "192", "--latency-ms", "64"}, 1, "wire matches the first ",
         "kvx play: the ASIO stream did not finish within 6 s of the machine's clock ("},
        {"an ASIO play whose whole file reached the wire late", {"play", half, "--asio", "--latency-ms", "64"}, 1,
         "wire matches: 24000 frames\n",
         " USB frames without a packet: the bus delivered completions every 64 ms (--latency-ms), so a transfer's "
         "completion reached the driver up to 63 ms after the transfer ended, when its ring of 3 transfers of 5 ms had "
         "only the other 10" + asioRanOut + "10)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = KvxFast(c.Args);
        EXPECT_EQ(run.Code, c.Code) << run.Err << run.Out;
        EXPECT_NE(run.Out.find(c.Out), std::string::npos) << run.Out;
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), c.Err.empty() ? 0 : 1) << run.Err;
    }
}

// Completions held back past the driver's ring fail a play by what the device measured. The
// headset follows the pace of what arrives and never runs dry: its play fails only once the
// audio came more than twice its length late, says by how much and names no --latency-ms it
// cannot know (a 0.5 s file passes at 38, a 2 s one not). A 2.0 headset on its own
// clock runs dry, and the ring's limit is the run's; with --jitter-us the failure gives how late
// the run's completions came instead. A record's input waits for its transfers.
TEST_F(KvxTruthTest, LateCompletionsFailAPlayByWhatTheDeviceMeasured)
{
    const std::string half = Write("half.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.5);
    const std::string two = Write("two.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0);
    const std::string uac2 = std::string(KVX_PROFILE_DIR) + "/uac2-headset.json";
    const std::string late =
        " USB frames without a packet; the device never ran dry (underruns 0): it played at the pace the data arrived, "
        "and so the audio came late\n";
    const std::string jittered = " ms (--latency-ms), each up to ";
    const std::string noLimit =
        "with --jitter-us, whether this ring keeps up depends on how late the run's completions come, not on a "
        "--latency-ms limit";
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Code;
        std::vector<std::string> Err;  // in this order, in the one line on standard error
    } cases[] = {
        {"the headset, 0.5 s at 64 ms",
         {"play", half, "--latency-ms", "64"},
         1,
         {"kvx play: 0.50 s of audio took ",
          " s of the stream's clock to deliver, more than the 2.10 s a play may take (twice the audio and the cyclic "
          "buffer, and a second): the bus delivered completions every 64 ms (--latency-ms), so a transfer's completion "
          "reached the driver up to 63 ms after the transfer ended, when its ring of 3 transfers of 5 ms had only the "
          "other 10 ms queued: the ring ran out, and the wire went ",
          late}},
        {"the headset, 2 s at 38 ms", {"play", two, "--latency-ms", "38"}, 1,
         {"kvx play: 2.00 s of audio took 5.", " s of the stream's clock to deliver, more than the 5.10 s ", late}},
        {"the headset, 2 s at 37 ms: late, within the bound", {"play", two, "--latency-ms", "37"}, 0, {}},
        {"a 2.0 headset runs dry", {"play", half, "--latency-ms", "11", "--device", uac2}, 1,
         {"kvx play: the device ran dry ", ": the ring ran out, and the device ran short as a real one would (this ring "
                                           "keeps up to --latency-ms 10)\n"}},
        // Jitter is drawn per delivery: at 5 and 4 ms the ring runs dry, at 1 and 3 ms it does not.
        {"a 2.0 headset with the jitter at 5 ms", {"play", half, "--latency-ms", "5", "--jitter-us", "10000", "--device", uac2},
         1, {"kvx play: the device ran dry ", jittered + "10000 us later (--jitter-us); the latest reached the driver ",
             " ms after its transfer ended, when its ring of 3 transfers of 5 ms had only the other 10 ms queued: the ring "
             "ran out, and the device ran short as a real one would (" + noLimit + ")\n"}},
        {"the same jitter at 1 ms", {"play", half, "--latency-ms", "1", "--jitter-us", "10000", "--device", uac2}, 0, {}},
        {"a 2.0 headset with the jitter at 4 ms", {"play", half, "--latency-ms", "4", "--jitter-us", "8000", "--device", uac2},
         1, {"kvx play: the device ran dry ", jittered + "8000 us later (--jitter-us); the latest reached the driver ",
             "(" + noLimit + ")\n"}},
        {"the same jitter at 3 ms", {"play", half, "--latency-ms", "3", "--jitter-us", "8000", "--device", uac2}, 0, {}},
        {"a record at 64 ms", {"record", (m_dir / "r.wav").string(), "--seconds", "0.5", "--latency-ms", "64"}, 0, {}},
        {"a 2.0 headset's record at 64 ms",
         {"record", (m_dir / "r.wav").string(), "--seconds", "0.5", "--latency-ms", "64", "--device", uac2}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = KvxFast(c.Args);
        EXPECT_EQ(run.Code, c.Code) << run.Err << run.Out;
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), c.Err.empty() ? 0 : 1) << run.Err;
        size_t at = 0;
        for (const std::string& piece : c.Err) {
            at = run.Err.find(piece, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << piece << "\nnot in: " << run.Err;
                break;
            }
            at += piece.size();
        }
        // What the failure says the device did is what its sink measured; with jitter, the latest
        // completion it names came as late as the ring keeps queued, and no later than the bus may.
        if (c.Code != 0) {
            EXPECT_EQ(run.Out.find("underruns 0,") == std::string::npos, c.Args.back() == uac2) << run.Out;
        }
        const auto jitter = std::find(c.Args.begin(), c.Args.end(), "--jitter-us");
        if (c.Code != 0 && jitter != c.Args.end()) {
            const std::string latest = "the latest reached the driver ";
            const size_t at = run.Err.find(latest);
            ASSERT_NE(at, std::string::npos) << run.Err;
            const double ms = std::strtod(run.Err.c_str() + at + latest.size(), nullptr);
            EXPECT_GE(ms, 10.0);
            const auto latency = std::find(c.Args.begin(), c.Args.end(), "--latency-ms");
            EXPECT_LE(ms, std::stod(*(latency + 1)) - 1 + std::stod(*(jitter + 1)) / 1000);
        }
    }
}

// The lateness the failure names is what the bus did in the run, not the bound the options set:
// the bus here delivers with less jitter than --jitter-us gives, and the latest completion the
// line names came within that.
TEST_F(KvxTruthTest, TheJitterLineGivesTheLatenessTheBusMeasured)
{
    const std::string half = Write("half.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.5);
    kvx::SetPlayStartHook([](kvx::StreamSession& session) { session.Bus().SetCompletionTiming(8, 4000); });
    const KvxRun run = KvxFast({"play", half, "--latency-ms", "8", "--jitter-us", "10000", "--device",
                                std::string(KVX_PROFILE_DIR) + "/uac2-headset.json"});
    kvx::SetPlayStartHook({});
    EXPECT_EQ(run.Code, 1) << run.Err;
    const std::string latest = "; the latest reached the driver ";
    const size_t at = run.Err.find(latest);
    ASSERT_NE(at, std::string::npos) << run.Err;
    // As late as the ring keeps queued (it ran dry), and no later than 7 ms and 4 ms of jitter.
    const double ms = std::strtod(run.Err.c_str() + at + latest.size(), nullptr);
    EXPECT_GE(ms, 10.0) << run.Err;
    EXPECT_LE(ms, 11.0) << run.Err;
}

// A profile means one thing: whatever would make two readers disagree is refused where it stands.
TEST_F(KvxTruthTest, ProfilesThatCouldMeanTwoThingsAreRefused)
{
    std::string headset = Slurp(std::string(KVX_PROFILE_DIR) + "/uac1-headset.json");
    const size_t cur = headset.find("\"cur\": ");
    ASSERT_NE(cur, std::string::npos);
    const size_t curEnd = headset.find(',', cur);
    std::string outside = headset;
    outside.replace(cur, curEnd - cur, "\"cur\": 32767");
    const int curLine = static_cast<int>(std::count(headset.begin(), headset.begin() + static_cast<ptrdiff_t>(cur), '\n')) + 1;
    const int curColumn = static_cast<int>(cur - headset.rfind('\n', cur)) + 7;
    const std::string key(100, 'k');
    const struct {
        const char* Name;
        std::string Text;
        std::string Error;  // after "kvx describe: PATH: "
    } cases[] = {
        {"duplicate top-level key", "{\n  \"speed\": \"full\",\n  \"speed\": \"high\"\n}\n",
         "not valid JSON: line 3, column 3: the key \"speed\" appears twice in one object"},
        {"duplicate string index", "{\n  \"strings\": {\"1\": \"a\",\n              \"1\": \"b\"}\n}\n",
         "not valid JSON: line 3, column 15: the key \"1\" appears twice in one object"},
        {"Latin-1 byte", "{\n  \"strings\": {\"1\": \"caf\xE9\"}\n}\n",
         "not valid JSON: line 2, column 24: a byte that is not UTF-8 (0xE9) in a string"},
        {"long key", "{\n  \"" + key + "\": 1\n}\n",
         "\"" + std::string(80, 'k') + "...\" (100 bytes): unknown key (line 2, column " + std::to_string(key.size() + 7) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Put("p.json", c.Text);
        const KvxRun run = Kvx({"describe", path});
        EXPECT_EQ(run.Code, 2);
        EXPECT_EQ(run.Err, "kvx describe: " + path + ": " + c.Error + "\n");
    }
    const std::string path = Put("cur.json", outside);
    const KvxRun run = Kvx({"describe", path});
    EXPECT_EQ(run.Code, 2);
    EXPECT_NE(run.Err.find(": \"controls\"[0].\"cur\": is outside \"min\"..\"max\" ("), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("(line " + std::to_string(curLine) + ", column " + std::to_string(curColumn) + ")\n"),
              std::string::npos)
        << run.Err;
    // UTF-8 names print as they are.
    std::string named = headset;
    const size_t string1 = named.find("\"strings\": {");
    ASSERT_NE(string1, std::string::npos);
    const size_t text = named.find(": \"", string1 + 12) + 3;
    named.insert(text, "Caf\xC3\xA9 ");
    const KvxRun described = Kvx({"describe", Put("named.json", named), "--text"});
    EXPECT_EQ(described.Code, 0);
    EXPECT_NE(described.Out.find("\"Caf\xC3\xA9 "), std::string::npos) << described.Out;
}

// A profile named without its path: the hint where sim/profiles holds it.
TEST_F(KvxTruthTest, AProfileNamedWithoutItsPathGetsAHint)
{
    const fs::path was = fs::current_path();
    fs::current_path(fs::path(KVX_PROFILE_DIR).parent_path().parent_path());
    const KvxRun play = Kvx({"play", Write("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.01), "--device", "uac2-headset"});
    const KvxRun describe = Kvx({"describe", "uac2-headset.json"});
    fs::current_path(was);
    EXPECT_EQ(play.Code, 2);
    EXPECT_EQ(play.Err, "kvx play: --device uac2-headset: cannot be read: No such file or directory (did you mean "
                        "sim/profiles/uac2-headset.json?)\n");
    EXPECT_EQ(describe.Err, "kvx describe: uac2-headset.json: cannot be read: No such file or directory (did you mean "
                            "sim/profiles/uac2-headset.json?)\n");
}

// Every refusal of an option's value is one line, exit 2, naming the option and its range: the
// values the parser checks, on each command and with --asio, and those the device refuses once it
// is known. An option of another command says which takes it.
TEST_F(KvxTruthTest, EveryRefusedValueNamesTheOptionAndItsRange)
{
    const std::string wav = (m_dir / "r.wav").string();
    const std::string play = Write("p.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.01);
    const std::string buffer = "--buffer needs a whole number of frames that the driver serves at the stream's rate: 4 "
                               "to 20 ms (192 to 960 at 48 kHz)";
    const std::string latency = "--latency-ms needs a whole number from 1 to 64";
    const std::string jitter = "--jitter-us needs a whole number from 0 to 10000";
    const std::string ppm = "--ppm needs a number from -10000 to 10000";
    const std::string seconds = "--seconds needs a number from 0.01 to 3600";
    const std::vector<Refusal> cases = {
        // Each field of --format at either end of its range, and a field too many or too few.
        {{"record", wav, "--seconds", "1", "--format", "0:16:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "768001:16:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "4294967297:16:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "48000:0:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "48000:33:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "48000:16:0"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--asio", "--format", "48000:16:33"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format", "48000:16:1:1"}, RecordUsage(FORMAT_RANGE)},
        {{"record", wav, "--seconds", "1", "--format"}, RecordUsage(FORMAT_RANGE)},
        // --buffer takes whole frames, with or without --asio before it.
        {{"play", play, "--buffer", "0"}, Usage("play", buffer)},
        {{"play", play, "--asio", "--buffer", "1.5"}, Usage("play", buffer)},
        {{"record", wav, "--seconds", "1", "--asio", "--buffer", "1048577"}, RecordUsage(buffer)},
        {{"play", play, "--asio", "--buffer"}, Usage("play", buffer)},
        {{"play", play, "--latency-ms", "0"}, Usage("play", latency)},
        {{"record", wav, "--seconds", "1", "--asio", "--latency-ms", "65"}, RecordUsage(latency)},
        {{"play", play, "--latency-ms", "1.5"}, Usage("play", latency)},
        {{"play", play, "--asio", "--jitter-us", "-1"}, Usage("play", jitter)},
        {{"record", wav, "--seconds", "1", "--jitter-us", "10001"}, RecordUsage(jitter)},
        {{"play", play, "--ppm", "10000.5"}, Usage("play", ppm)},
        {{"record", wav, "--seconds", "1", "--asio", "--ppm", "-10001"}, RecordUsage(ppm)},
        {{"record", wav, "--seconds", "0.001"}, RecordUsage(seconds)},
        {{"record", wav, "--seconds"}, RecordUsage(seconds)},
        {{"play", play, "--device"}, Usage("play", "--device needs the path of a device profile (a JSON file)")},
        {{"play", play, "--round-trip"}, Usage("play", "--round-trip needs --asio")},
        {{"record", wav, "--seconds", "1", "--asio", "--round-trip"},
         RecordUsage("unexpected argument \"--round-trip\" (only kvx play takes it)")},
        {{"play", play, "--seconds", "1"}, Usage("play", "unexpected argument \"--seconds\" (only kvx record takes it)")},
        {{"describe", "--fast"},
         Usage("describe", "unexpected argument \"--fast\" (only kvx play and kvx record take it)")},
        // Refused once the device is known: the option first, then what the device takes.
        {{"play", play, "--fast", "--device", (m_dir / "none.json").string()},
         "kvx play: --device " + (m_dir / "none.json").string() + ": cannot be read: No such file or directory\n"},
        {{"record", wav, "--seconds", "1", "--fast", "--format", "32000:16:1"},
         "kvx record: --format 32000:16:1: 32000 Hz 16-bit 1 ch is not a format of MicIn00Wave; it takes: 48000 Hz "
         "16-bit 1 ch, and any of the six rates (44100 to 192000 Hz) with 1 to 8 ch of 16 bits, converted by the "
         "driver from those of its formats that are such (the format adapter converts the rate and the channels, not "
         "the capture width)\n"},
        {{"record", wav, "--seconds", "1", "--fast", "--asio", "--format", "88200:16:1", "--device",
          std::string(KVX_PROFILE_DIR) + "/uac2-asio-quirk.json"},
         "kvx record: --format 88200:16:1: 88200 Hz is not a rate every ASIO endpoint of UAC2 Quirk Headset takes; "
         "they take: 44100 Hz, 48000 Hz, 96000 Hz\n"},
    };
    ExpectRefused(cases, wav);
}

// One rule for every command: an option given twice is refused by name, not one of its values
// taken; a value that names nothing (an empty profile path, a number with an exponent, which is
// not plain decimal) is refused with the option's range; `--version` takes no argument; a record
// into an existing directory says that it is one, whatever its name. One line each, exit 2.
TEST_F(KvxTruthTest, OptionsFollowOneRuleOnEveryCommand)
{
    const std::string wav = (m_dir / "r.wav").string();
    const std::string play = Write("p.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.01);
    const std::string twice = " given twice (each option at most once)";
    const std::string device = "--device needs the path of a device profile (a JSON file)";
    const std::string seconds = "--seconds needs a number from 0.01 to 3600";
    const std::vector<Refusal> cases = {
        {{"play", play, "--fast", "--ppm", "1", "--ppm", "2"}, Usage("play", "--ppm" + twice)},
        {{"record", wav, "--fast", "--seconds", "1", "--seconds", "2"}, RecordUsage("--seconds" + twice)},
        {{"record", wav, "--fast", "--seconds", "1", "--fast"}, RecordUsage("--fast" + twice)},
        {{"play", play, "--fast", "--device", "a.json", "--device", "b.json"}, Usage("play", "--device" + twice)},
        {{"record", wav, "--fast", "--seconds", "1", "--asio", "--format", "48000:16:1", "--format", "48000:16:1"},
         RecordUsage("--format" + twice)},
        {{"describe", "--text", "--text"}, Usage("describe", "--text" + twice)},
        {{"play", play, "--fast", "--device", ""}, Usage("play", device)},
        {{"record", wav, "--fast", "--seconds", "1", "--asio", "--device", ""}, RecordUsage(device)},
        {{"--version", "x"}, "usage: kvx --version; unexpected argument \"x\"\n"},
        // Every number option parses alike: plain decimal only.
        {{"record", wav, "--fast", "--seconds", "1e1"}, RecordUsage(seconds)},
        {{"record", wav, "--fast", "--seconds", "1E0"}, RecordUsage(seconds)},
        {{"play", play, "--fast", "--ppm", "1e2"}, Usage("play", "--ppm needs a number from -10000 to 10000")},
        {{"play", play, "--fast", "--latency-ms", "1e1"}, Usage("play", "--latency-ms needs a whole number from 1 to 64")},
        {{"record", wav, "--fast", "--seconds", "1", "--jitter-us", "1e3"},
         RecordUsage("--jitter-us needs a whole number from 0 to 10000")},
        {{"play", play, "--fast", "--asio", "--buffer", "2e2"},
         Usage("play", "--buffer needs a whole number of frames that the driver serves at the stream's rate: 4 to 20 "
                       "ms (192 to 960 at 48 kHz)")},
        {{"record", ".", "--seconds", "1"}, "kvx record: .: is a directory\n"},
        {{"record", m_dir.string(), "--seconds", "1", "--asio"}, "kvx record: " + m_dir.string() + ": is a directory\n"},
    };
    ExpectRefused(cases, wav);
    // Plain decimal keeps its forms: a sign, a point with digits on either side.
    for (const char* value : {"+1", "0.5", ".5", "1."}) {
        kvx::StreamOptions options;
        std::string error;
        EXPECT_TRUE(kvx::ParseStreamOptions("record", {wav, "--seconds", value}, &options, &error)) << value << error;
    }
}

// What --help says of the arguments: the rule of the options, PROFILE and FILE with what they
// take, and every extension `record` takes, in the synopsis as in the README's.
TEST(KvxHelpTest, HelpNamesEveryArgumentAndTheRuleOfTheOptions)
{
    const std::string once = "each option at most once";
    const KvxRun all = Kvx({"--help"});
    EXPECT_NE(all.Out.find("options (" + once + ";"), std::string::npos) << all.Out;
    EXPECT_NE(all.Out.find("kvx record FILE.{wav,flac,aiff,aif} "), std::string::npos) << all.Out;
    const struct {
        const char* Command;
        std::string Argument;  // its line in the command's help
    } cases[] = {
        {"describe", "\n  PROFILE              a device profile (a JSON file); default: the built-in UAC 1.0 headset\n"},
        {"play", "\n  FILE                 any file libsndfile reads (WAV, RF64, AIFF, Ogg Vorbis, ...) or FLAC (through "
                 "libFLAC), or a FIFO read as a stream\n"},
        {"record", "\n  FILE                 .wav, .flac, .aiff or .aif; a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        const KvxRun run = Kvx({c.Command, "--help"});
        EXPECT_EQ(run.Code, 0);
        EXPECT_NE(run.Out.find("\noptions (" + once + "):" + c.Argument), std::string::npos) << run.Out;
    }
    EXPECT_NE(Kvx({"record", "--help"}).Out.find("usage: kvx record FILE.{wav,flac,aiff,aif} "), std::string::npos);
    std::ifstream readmeFile(fs::path(KVX_PROFILE_DIR).parent_path().parent_path() / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(readmeFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(readme.find("\n    kvx record FILE.{wav,flac,aiff,aif} --seconds N"), std::string::npos);
}

// Every option is listed with its range by `kvx --help` (with the commands that take it), by the
// --help of each command that takes it (after what it does) and in the README's table of options;
// no command's --help lists another's.
TEST(KvxHelpTest, EveryOptionIsListedWithItsRange)
{
    const struct {
        const char* Option;    // as --help heads its entry
        const char* Commands;  // as `kvx --help` lists them
        std::string Range;     // empty for a flag
        const char* Readme;    // in the README table's row of the option
    } cases[] = {
        {"--seconds N", "record", "a number from 0.01 to 3600", "0.01 to 3600"},
        {"--format RATE:BITS:CHANNELS", "record",
         "RATE:BITS:CHANNELS with RATE from 1 to 768000, BITS from 1 to 32 and CHANNELS from 1 to 32, whole numbers",
         "RATE 1 to 768000, BITS 1 to 32, CHANNELS 1 to 32, whole numbers"},
        {"--device PROFILE", "play and record", "the path of a device profile (a JSON file)",
         "the path of a device profile (a JSON file)"},
        {"--fast", "play and record", "", ""},
        {"--ppm N", "play and record", "a number from -10000 to 10000", "-10000 to 10000"},
        {"--latency-ms N", "play and record", "a whole number from 1 to 64", "1 to 64, whole"},
        {"--jitter-us N", "play and record", "a whole number from 0 to 10000", "0 to 10000, whole"},
        {"--selective-suspend", "play and record", "", ""},
        {"--asio", "play and record", "", ""},
        {"--buffer FRAMES", "play and record",
         "a whole number of frames that the driver serves at the stream's rate: 4 to 20 ms (192 to 960 at 48 kHz)",
         "a whole number of frames that the driver serves at the rate: 4 to 20 ms (192 to 960 at 48 kHz)"},
        {"--round-trip", "play", "", ""},
        {"--text", "describe", "", ""},
    };
    // An entry of a help text, from its head to the next option's, with its lines joined.
    const auto entry = [](const std::string& help, const std::string& head) -> std::string {
        size_t at = help.find("\n  " + head + " ");
        if (at == std::string::npos) at = help.find("\n  " + head + "\n");
        if (at == std::string::npos) return {};
        const size_t end = std::min(help.find("\n  -", at + 1), help.find("\n\n", at + 1));
        std::string joined;
        std::istringstream words(help.substr(at, end - at));
        for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
        return joined;
    };
    std::ifstream readmeFile(fs::path(KVX_PROFILE_DIR).parent_path().parent_path() / "README.md");
    std::string readme((std::istreambuf_iterator<char>(readmeFile)), std::istreambuf_iterator<char>());
    const KvxRun all = Kvx({"--help"});
    EXPECT_EQ(all.Code, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Option);
        const std::string head = c.Option;
        const std::string name = head.substr(0, head.find(' '));
        EXPECT_NE(entry(all.Out, head).find(c.Range.empty() ? c.Commands : std::string(c.Commands) + ": " + c.Range),
                  std::string::npos)
            << all.Out;
        for (const char* command : {"describe", "play", "record"}) {
            const KvxRun run = Kvx({command, "--help"});
            const std::string listed = entry(run.Out, head);
            if (std::string(c.Commands).find(command) == std::string::npos) {
                EXPECT_EQ(listed, "") << command;
                continue;
            }
            EXPECT_NE(listed, "") << command << "\n" << run.Out;
            if (c.Range.empty()) {
                EXPECT_EQ(listed.find("values:"), std::string::npos) << command << "\n" << listed;
            } else {
                EXPECT_NE(listed.find("values: " + c.Range), std::string::npos) << command << "\n" << listed;
            }
        }
        const size_t row = readme.find("\n| `" + name);
        ASSERT_NE(row, std::string::npos);
        EXPECT_NE(readme.substr(row, readme.find('\n', row + 1) - row).find(c.Readme), std::string::npos);
    }
}

// Encodings are named as libsndfile names them, and samples clipped on the way to the device are
// counted: the match is the clipped conversion's.
TEST_F(KvxTruthTest, EncodingsAreNamedAndClippingIsCounted)
{
    const struct {
        const char* Name;
        int Format;
        const char* Text;
    } cases[] = {
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, ", converted from U-Law\n"},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, ", converted from A-Law\n"},
        {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, ", converted from IMA ADPCM\n"},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, ", converted from float\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = Kvx({"play", Write(c.Name, c.Format, 48000, 2, 0.1), "--fast"});
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_NE(run.Out.find(c.Text), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find("clipped"), std::string::npos) << run.Out;
    }
    // Every other sample at twice full scale: half of them clip.
    const std::string hot = (m_dir / "hot.wav").string();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(hot.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    std::vector<float> samples(2 * 4800);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? (i % 4 == 0 ? 2.0f : -2.0f) : 0.25f;
    sf_writef_float(sf, samples.data(), 4800);
    sf_close(sf);
    const KvxRun run = Kvx({"play", hot, "--fast"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("wire matches: 4800 frames\nclipped 4800 samples converting to 24-bit: the wire matches the "
                           "clipped conversion\n"),
              std::string::npos)
        << run.Out;
}

// A continuous rate range written upside down (lower 22050, upper 8000) on the 2-channel setting,
// beside an 8-channel setting that lists 8000 Hz the right way up: the driver plays 8000 Hz 2 ch on
// the former, and the wire is checked as 2-channel frames.
TEST_F(KvxTruthTest, AnUpsideDownRateRangeIsModelledAsTheDriverReadsIt)
{
    std::string profile = Slurp(std::string(KVX_PROFILE_DIR) + "/v3-sound-card.json");
    const struct {
        std::string From, To;
    } patches[] = {
        {"0e 24 02 01 08 02 10 02 44 ac 00 80 bb 00", "0e 24 02 01 08 02 10 00 40 1f 00 80 bb 00"},
        {"0e 24 02 01 02 02 10 02 44 ac 00 80 bb 00", "0e 24 02 01 02 02 10 00 22 56 00 40 1f 00"},
    };
    for (const auto& p : patches) {
        const size_t at = profile.find(p.From);
        ASSERT_NE(at, std::string::npos) << p.From;
        profile.replace(at, p.From.size(), p.To);
    }
    const KvxRun run = Kvx({"play", Write("8k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, 0.2), "--fast", "--device",
                            Put("upside-down.json", profile)});
    EXPECT_EQ(run.Code, 0) << run.Err << run.Out;
    EXPECT_NE(run.Out.find("SPKOut00Wave: 8000 Hz 16-bit 2 ch, 1600 frames (0.200 s)\nwire matches: 1600 frames\n"),
              std::string::npos)
        << run.Out;
    const size_t max = run.Out.find("latency (driver copy to wire): max ");
    ASSERT_NE(max, std::string::npos);
    EXPECT_LE(std::atoll(run.Out.c_str() + max + 36), 15) << run.Out;  // the ring: 3 transfers of 5 ms
}

// Endpoints whose first format has 128 channels (more than the pin's enumeration lists) stream
// where their packets carry the rate's frames: the 2.0 headset's microphone and its output turned
// into a speaker, on packets of one extra transaction (2048 bytes). Where the driver would not
// stream it, every command says so and none offers it: headphones, whose pin offers only their
// two-channel formats (play refuses the file in one line), and a microphone whose packets cannot
// carry the rate (the device starts without its wave filter: record names the microphone and why).
TEST_F(KvxTruthTest, A128ChannelEndpointStreamsWhereItsPacketsCarryTheRate)
{
    const std::string wav = (m_dir / "c.wav").string();
    const std::string tooSmall = "its packets carry none of its rates (8000 Hz needs 8 frames a packet at 1 packet a "
                                 "millisecond, and alternate setting 1's 16-byte packets carry 0 of its 256-byte frames)";
    const struct {
        const char* Name;
        std::string Profile;
        std::vector<std::pair<std::string, std::string>> Patches;  // descriptor bytes: from, to
        std::vector<std::string> Args;
        int Code;
        std::string Err;
        std::string Described;  // lines of describe's text
        std::string Summary;    // lines of the command's summary
    } cases[] = {
        {"2.0 microphone, 2048-byte packets", "uac2-headset.json",
         {{"00 00 00 01 00 00 00 00 00 06 24 02 01 02 10 07 05 82 05 1a 00",
           "00 00 00 80 00 00 00 00 00 06 24 02 01 02 10 07 05 82 05 00 0c"}},
         {"record", wav, "--seconds", "0.05"}, 0, "",
         "kvx record takes MicIn00: 44100 Hz 16-bit 128 ch (unless --format names another)\n",
         "MicIn00Wave: 44100 Hz 16-bit 128 ch, 2205 frames (0.050 s) to " + wav + "\nsource matches: 2205 frames\n"},
        {"2.0 speaker, 2048-byte packets", "uac2-headset.json",
         {{"0c 24 03 03 02 03", "0c 24 03 03 01 03"},
          {"00 00 00 02 03 00 00 00 00 06 24 02 01 02 10 07 05 01 05 34 00",
           "00 00 00 80 00 00 00 00 00 06 24 02 01 02 10 07 05 01 05 00 0c"}},
         {"play", Write("c128.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 128, 0.05)}, 0, "",
         "SPKOut00: playback endpoint, speaker",
         "SPKOut00Wave: 44100 Hz 16-bit 128 ch, 2205 frames (0.050 s)\nwire matches: 2205 frames\n"},
        {"2.0 headphones, whose pin offers their two-channel formats", "uac2-headset.json",
         {{"00 00 00 02 03 00 00 00 00 06 24 02 01 02 10 07 05 01 05 34 00",
           "00 00 00 80 00 00 00 00 00 06 24 02 01 02 10 07 05 01 05 00 0c"}},
         {"play", (m_dir / "c128.wav").string()}, 2,
         "kvx play: " + (m_dir / "c128.wav").string() + ": 44100 Hz 128 ch is not a format of HPOut00Wave; it takes: "
         "44100 Hz 24-bit (in 32) 2 ch, 48000 Hz 24-bit (in 32) 2 ch, 96000 Hz 24-bit (in 32) 2 ch, and any of the six "
         "rates (44100 to 192000 Hz) with 1 to 8 ch, converted by the driver from those of its formats that are such\n",
         "    Channels: 128 (mask 0x0)\n    Rates: 44100, 48000\n"
         "    not offered by its pin: the driver serves this endpoint in its 2-channel formats\n", ""},
        {"1.0 microphone, 16-byte packets", "uac1-microphone.json", {{"0b 24 02 01 01 02 10 01 40 1f 00", "0b 24 02 01 80 02 10 01 40 1f 00"}},
         {"record", wav, "--seconds", "0.05"}, 2, "kvx record: the driver offers no format for MicIn00, so the device has "
         "no capture filter: " + tooSmall + "\n",
         "MicIn00: capture endpoint, microphone, present, interface 1\n  capabilities: mask 0x0, value 0, flags 0x0: not an "
         "ASIO endpoint\n  processing nodes: 1 (entity 2)\n  the driver offers no format for it: " + tooSmall + "\n\n"
         "kvx play takes nothing: no playback endpoint\n"
         "kvx record takes nothing: no capture endpoint with a PCM format\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string profile = Slurp(std::string(KVX_PROFILE_DIR) + "/" + c.Profile);
        for (const auto& [from, to] : c.Patches) {
            const size_t at = profile.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            profile.replace(at, from.size(), to);
        }
        const std::string path = Put("c128.json", profile);
        const KvxRun described = Kvx({"describe", path, "--text"});
        std::vector<std::string> args = c.Args;
        for (const char* a : {"--fast", "--device"}) args.push_back(a);
        args.push_back(path);
        const KvxRun run = Kvx(args);
        EXPECT_EQ(run.Code, c.Code) << run.Out;
        EXPECT_EQ(run.Err, c.Err);
        EXPECT_NE(described.Out.find(c.Described), std::string::npos) << described.Out;
        EXPECT_NE(run.Out.find(c.Summary), std::string::npos) << run.Out;
    }
    EXPECT_EQ(FramesOf(wav), 2205);
}

// An endpoint the driver leaves without a format gets no wave filter while the device starts:
// describe says so under the endpoint and why (its rates against the 1000 Hz floor, or what its
// packets carry), play and record take only endpoints with a format, and a command that finds
// no filter names that endpoint and the same reason instead of a status.
TEST_F(KvxTruthTest, AnEndpointWithoutAFormatIsNamedWithWhy)
{
    const std::string wav = (m_dir / "n.wav").string();
    const std::string played = Write("n-play.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.05);
    const std::string tooFast = "its packets carry none of its rates (16777215 Hz needs 2098 frames a packet at 8 packets "
                                "a millisecond, and alternate setting 1's ";
    const std::string underFloor = "its one rate, 800 Hz, is under 1000 Hz, less than one frame a millisecond";
    const struct {
        const char* Name;
        std::string Profile;
        std::pair<std::string, std::string> Patch;
        std::vector<std::string> Text;  // runs of describe's text lines
        std::vector<std::string> Json;  // lines of describe's JSON
        int PlayCode;
        std::string PlayErr;
        std::string RecordErr;  // exit 2
    } cases[] = {
        {"2.0 headset, its clock's one rate 16777215 Hz", "uac2-headset.json",
         {"44100,\n      48000,\n      96000", "16777215"},
         {"HPOut00: playback endpoint, headphones, present, interface 1\n  capabilities: mask 0x0, value 0, flags 0x0: not "
          "an ASIO endpoint\n  the driver offers no format for it: " + tooFast + "52-byte packets carry 13 of its 4-byte "
          "frames)\n\nMicIn00:",
          "  the driver offers no format for it: " + tooFast + "26-byte packets carry 13 of its 2-byte frames)\n\n",
          "\nkvx play takes nothing: no playback endpoint with a format\n"
          "kvx record takes nothing: no capture endpoint with a PCM format\n"},
         {"      \"noFormatReason\": \"" + tooFast + "52-byte packets carry 13 of its 4-byte frames)\"\n",
          "      \"noFormatReason\": \"" + tooFast + "26-byte packets carry 13 of its 2-byte frames)\"\n",
          "  \"play\": null,\n  \"record\": null,\n"},
         2,
         "kvx play: the driver offers no format for HPOut00, so the device has no render filter: " + tooFast +
             "52-byte packets carry 13 of its 4-byte frames)\n",
         "kvx record: the driver offers no format for MicIn00, so the device has no capture filter: " + tooFast +
             "26-byte packets carry 13 of its 2-byte frames)\n"},
        {"1.0 headset, its microphone's one rate 800 Hz", "uac1-headset.json",
         {"0b 24 02 01 01 02 10 01 80 bb 00", "0b 24 02 01 01 02 10 01 20 03 00"},
         {"MicIn00: capture endpoint, microphone, present, interface 2\n  capabilities: mask 0x0, value 0, flags 0x0: not "
          "an ASIO endpoint\n  the driver offers no format for it: " + underFloor + "\n\n",
          "\nkvx play takes HPOut00: a file in one of its formats, or converted by the driver\n"
          "kvx record takes nothing: no capture endpoint with a PCM format\n"},
         {"      \"noFormatReason\": \"" + underFloor + "\"\n", "  \"play\": \"HPOut00\",\n  \"record\": null,\n"},
         0, "",
         "kvx record: the driver offers no format for MicIn00, so the device has no capture filter: " + underFloor + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string profile = Slurp(std::string(KVX_PROFILE_DIR) + "/" + c.Profile);
        const size_t at = profile.find(c.Patch.first);
        ASSERT_NE(at, std::string::npos) << c.Patch.first;
        profile.replace(at, c.Patch.first.size(), c.Patch.second);
        const std::string path = Put("no-format.json", profile);
        const KvxRun text = Kvx({"describe", path, "--text"});
        const KvxRun json = Kvx({"describe", path});
        for (const std::string& lines : c.Text) EXPECT_NE(text.Out.find(lines), std::string::npos) << lines << text.Out;
        for (const std::string& line : c.Json) EXPECT_NE(json.Out.find(line), std::string::npos) << line << json.Out;
        const KvxRun play = Kvx({"play", played, "--fast", "--device", path});
        EXPECT_EQ(play.Code, c.PlayCode) << play.Out;
        EXPECT_EQ(play.Err, c.PlayErr);
        const KvxRun record = Kvx({"record", wav, "--seconds", "0.05", "--fast", "--device", path});
        EXPECT_EQ(record.Code, 2) << record.Out;
        EXPECT_EQ(record.Err, c.RecordErr);
    }
}

// Descriptions out of step (a wire byte before its fill was seen) give no latency, not an
// unsigned wrap to four billion frames; the running figures equal the whole-list ones.
TEST(KvxLatencyMeterTest, AWireByteBeforeItsFillIsNoLatencyAndRunningFiguresMatch)
{
    const std::vector<host::FrameRun> fills = {{10, 8}, {12, 8}, {15, 16}};
    const std::vector<host::FrameRun> wire = {{9, 4}, {13, 12}, {14, 8}, {17, 8}};
    const host::LatencyFigures whole = host::MeasureLatency(fills, wire, 4);
    EXPECT_EQ(whole.MaxFrames, 3u);
    EXPECT_DOUBLE_EQ(whole.MeanFrames, 9.0 / 8);
    EXPECT_EQ(whole.Samples, 8u);
    host::LatencyMeter meter(4);
    // Interleaved as they would arrive.
    meter.Fill(fills[0]);
    meter.Wire(wire[0]);
    meter.Fill(fills[1]);
    meter.Wire(wire[1]);
    meter.Wire(wire[2]);
    meter.Fill(fills[2]);
    meter.Wire(wire[3]);
    EXPECT_EQ(meter.Figures().MaxFrames, whole.MaxFrames);
    EXPECT_EQ(meter.Figures().Samples, whole.Samples);
    EXPECT_DOUBLE_EQ(meter.Figures().MeanFrames, whole.MeanFrames);
}

// The program itself, run as a child: its exit status, both streams together, and the file. One
// that Finish has not waited for when it goes out of scope (its test failed before) is killed
// then: no child outlives its test.
struct Child {
    Child(pid_t pid, int out) : Pid(pid), Out(out) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (Finished || Pid <= 0) return;
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        close(Out);
    }
    const pid_t Pid;
    const int Out;
    mutable bool Finished = false;
};

// A user a child runs as (where the test runs as root): its ids and its groups besides.
struct User {
    uid_t Uid;
    gid_t Gid;
    std::vector<gid_t> Groups;
};

// `stopsBeforeStream`: the program stops itself before its stream (KVX_STOP_BEFORE_STREAM; see
// StoppedBeforeStream).
Child Spawn(const std::vector<std::string>& args, rlim_t fileLimit = RLIM_INFINITY, const User* user = nullptr,
            bool hangUpIgnored = false, bool stopsBeforeStream = false)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        if (user != nullptr && (setgroups(user->Groups.size(), user->Groups.data()) != 0 || setgid(user->Gid) != 0 ||
                                setuid(user->Uid) != 0)) {
            _exit(126);
        }
        if (hangUpIgnored) signal(SIGHUP, SIG_IGN);  // as nohup starts a program
        if (stopsBeforeStream) setenv("KVX_STOP_BEFORE_STREAM", "1", 1);
        // A file grown past the limit kills its writer by SIGXFSZ, as a shell leaves it: kvx
        // ignores it itself, and sees EFBIG, as it sees ENOSPC from a full disk.
        signal(SIGXFSZ, SIG_DFL);
        if (fileLimit != RLIM_INFINITY) {
            const rlimit limit{fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv{const_cast<char*>(KVX_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KVX_PROGRAM, argv.data());
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

// Whether the process has a handler for the signal (its SigCgt mask).
bool Catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Whether `state` holds within `limit` (looked at every millisecond): the bound is one the slowest
// machine meets with room, not a pace.
template <typename State>
bool Within(std::chrono::seconds limit, const State& state)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// The state of the process's main thread as /proc gives it ('T': stopped, 'Z': ended), 0 when it
// is gone.
char StateOf(pid_t pid)
{
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

// Whether a child spawned to stop before its stream has stopped there (within a minute): its file
// is open (a play has its header), its device not started, and no audio can have come or gone.
bool StoppedBeforeStream(const Child& child)
{
    return Within(std::chrono::seconds(60), [&child] {
        const char state = StateOf(child.Pid);
        return state == 'T' || state == 'Z' || state == 0;
    }) && StateOf(child.Pid) == 'T';
}

// A stop signal for a child stopped before its stream, taken there: sent to its main thread, which
// takes it as it goes on from the stop, before its next step (sent to the process, another of its
// threads could take it a moment after the main thread went on); then the child goes on.
void SignalBeforeStream(const Child& child, int signal)
{
    syscall(SYS_tgkill, child.Pid, child.Pid, signal);
    kill(child.Pid, SIGCONT);
}

// The child's output and exit status (-1 unless it exited). A child that has not ended within the
// limit is killed (and so gives -1).
std::pair<std::string, int> Finish(const Child& child, std::chrono::seconds limit = std::chrono::seconds(120))
{
    std::string output;
    char buffer[512];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child.Pid, SIGKILL);
            break;
        }
        pollfd p{child.Out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(child.Out, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(child.Out);
    int status = 0;
    waitpid(child.Pid, &status, 0);
    child.Finished = true;
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

long long NumberAfter(const std::string& text, const std::string& what)
{
    const size_t at = text.find(what);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + what.size());
}

// The names in a folder, hidden ones too.
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A write that fails part way (the file size limit here, a full disk alike) ends the recording:
// the summary gives what the file holds and says it is short; a FLAC file ends with its last
// whole frame and decodes, its header giving that count; a FIFO whose reader goes away is one
// line, not a death by SIGPIPE. Where the first audio does not fit (the header does), the file
// that was there stays as it was: a FLAC file's first frame is in the file only after several
// writes, and a limit that refuses it refuses the recording. Nothing is left beside the file.
TEST_F(KvxTruthTest, AFailedWriteIsReportedWithWhatTheFileHolds)
{
    const struct {
        const char* Name;
        bool Asio;
        rlim_t Limit;  // well short of 5 s of the source, as the format packs it
        bool First;    // the limit refuses the first audio
    } outputs[] = {{"full.wav", false, 200 * 1024, false},  {"full.wav", true, 200 * 1024, false},
                   {"full.flac", false, 40 * 1024, false},  {"full.flac", true, 40 * 1024, false},
                   {"first.wav", false, 200, true},         {"first.flac", false, 200, true}};
    const std::string older = "an older recording";
    for (const auto& o : outputs) {
        SCOPED_TRACE(std::string(o.Name) + (o.Asio ? ", ASIO" : ", plain"));
        const fs::path folder = FreshOut();
        const std::string full = (folder / o.Name).string();
        std::ofstream(full, std::ios::binary) << older;
        std::vector<std::string> args = {"record", full, "--seconds", "5", "--fast"};
        if (o.Asio) args.push_back("--asio");
        const auto [output, code] = Finish(Spawn(args, o.Limit));
        EXPECT_EQ(code, 1) << output;
        EXPECT_EQ(Names(folder), std::vector<std::string>{o.Name});
        if (o.First) {
            EXPECT_EQ(Slurp(full), older);
            EXPECT_NE(output.find("kvx record: " + full + ": File too large\n"), std::string::npos) << output;
            EXPECT_NE(output.find(", nothing recorded: " + full + " is as it was\n"), std::string::npos) << output;
            continue;
        }
        const long long held = FramesOf(full);
        ASSERT_GT(held, 0) << output;
        EXPECT_LT(held, 240000);
        if (full.ends_with(".flac")) {
            EXPECT_EQ(FlacFramesDecoded(full), held);
        }
        EXPECT_NE(output.find("kvx record: " + full + ": File too large; the file holds the " + std::to_string(held) +
                              " frames written\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(", " + std::to_string(held) + " frames ("), std::string::npos) << output;
        EXPECT_NE(output.find(" to " + full + ", short of the 240000 asked: the write failed\n"), std::string::npos)
            << output;
        // What the check compared is what the file holds.
        EXPECT_NE(output.find("source matches: " + std::to_string(held) + " frames\n"), std::string::npos) << output;
    }

    const std::string fifo = (m_dir / "out.flac").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Child child = Spawn({"record", fifo, "--seconds", "60", "--fast"});
    // The reader takes a little (within a minute, however slow the program is to start) and goes
    // away.
    size_t taken = 0;
    char buffer[4096];
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) taken += static_cast<size_t>(n);
        return taken >= 4096;
    }));
    close(reader);
    const auto [fifoOutput, fifoCode] = Finish(child);
    EXPECT_EQ(fifoCode, 1) << fifoOutput;
    EXPECT_NE(fifoOutput.find("kvx record: " + fifo + ": the FIFO's reader closed it; the file holds the "), std::string::npos)
        << fifoOutput;
}

// A recording refused before its stream runs leaves no file of its own, and a file that was there
// whole: refused at its open (the file size limit of 0 here, a full disk alike: not even the header
// can be written), whatever the format; with --asio at the driver's ring, whose pages are memory
// files that the same limit holds, which the refusal names rather than blaming the device.
TEST_F(KvxTruthTest, ARecordingRefusedAtItsOpenLeavesNoFile)
{
    const struct {
        const char* Name;
        bool Existed;
        bool Asio;
    } cases[] = {{"new.wav", false, false}, {"new.flac", false, false}, {"new.aiff", false, false},
                 {"old.wav", true, false},  {"old.flac", true, false},  {"old.aiff", true, false},
                 {"new.wav", false, true},  {"old.flac", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Asio ? ", ASIO" : ", plain"));
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        if (c.Existed) std::ofstream(path, std::ios::binary) << "a recording";
        std::vector<std::string> args = {"record", path, "--seconds", "1", "--fast"};
        if (c.Asio) args.push_back("--asio");
        const auto [output, code] = Finish(Spawn(args, 0));
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        if (c.Asio) {
            EXPECT_EQ(code, 1) << output;
            EXPECT_EQ(output.rfind("kvx record: the driver could not have ASIO buffers of 960 frames at 48000 Hz 16-bit for "
                                   "ASIO Headset: the process's file-size limit (ulimit -f) of 0 bytes is below the 8192 "
                                   "bytes the driver's largest ring takes",
                                   0),
                      0u)
                << output;
        } else {
            EXPECT_EQ(code, 2) << output;
            EXPECT_EQ(output.rfind("kvx record: " + path + ": ", 0), 0u) << output;
            EXPECT_NE(output.find("File too large"), std::string::npos) << output;
        }
        const std::vector<std::string> names = c.Existed ? std::vector<std::string>{c.Name} : std::vector<std::string>{};
        EXPECT_EQ(Names(folder), names);
        if (c.Existed) {
            EXPECT_EQ(Slurp(path), "a recording");
        }
    }
}

// A play or record whose ASIO rings the process's own file-size limit refuses names that limit,
// not the device, with the pages the driver maps for its largest ring (one for each ASIO endpoint:
// the headset's stereo output the larger, and wider with 24-bit samples): a byte less is refused,
// and that much is enough.
TEST_F(KvxTruthTest, AnAsioRingRefusedByTheFileLimitNamesTheLimitAndWhatTheDriverMaps)
{
    const std::string play16 = Write("p16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.1);
    const std::string play24 = Write("p24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 0.1);
    const std::string recording = (m_dir / "r.flac").string();
    const struct {
        std::vector<std::string> Args;
        std::string Refusal;  // the line's start, up to the limit
        rlim_t Ring;          // the largest ring's pages
    } cases[] = {
        {{"play", play16, "--fast", "--asio"}, "kvx play: the driver could not have ASIO buffers of 960 frames: ", 8192},
        {{"play", play24, "--fast", "--asio"}, "kvx play: the driver could not have ASIO buffers of 960 frames: ", 12288},
        {{"record", recording, "--seconds", "0.01", "--fast", "--asio"},
         "kvx record: the driver could not have ASIO buffers of 960 frames at 48000 Hz 16-bit for ASIO Headset: ", 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        const auto [refused, refusedCode] = Finish(Spawn(c.Args, c.Ring - 1));
        EXPECT_EQ(refusedCode, 1) << refused;
        EXPECT_EQ(refused.rfind(c.Refusal + "the process's file-size limit (ulimit -f) of " + std::to_string(c.Ring - 1) +
                                    " bytes is below the " + std::to_string(c.Ring) + " bytes the driver's largest ring takes",
                                0),
                  0u)
            << refused;
        const auto [ran, ranCode] = Finish(Spawn(c.Args, c.Ring));
        EXPECT_EQ(ranCode, 0) << ran;
    }
}

// A recording into a file that was there takes its name once it runs: the file holds the new
// recording, keeps its permissions, a symbolic link to it stays one, and nothing else is left in
// the folder; plain and --asio, with the new file made without a name or, as on a file system
// that makes no such files, under a hidden one. A FLAC recording shorter than its first frame
// takes the name once the writer's end has put that frame in the file.
TEST_F(KvxTruthTest, ARecordingReplacesTheFileThatWasThere)
{
    const struct {
        const char* Name;  // what the recording is given
        bool Link;         // a link to "target.flac" beside it
        bool Asio;
        long long Frames;
        bool Named = false;  // the new file has a hidden name from the start
    } cases[] = {{"old.wav", false, false, 4800},      {"link.flac", true, false, 4800},
                 {"old.aiff", false, true, 4800},      {"short.flac", false, false, 480},
                 {"short.flac", false, true, 480},     {"old.wav", false, false, 4800, true},
                 {"link.flac", true, false, 4800, true}, {"short.flac", false, false, 480, true}};
    const bool unnamedBefore = kvx::SetUnnamedFiles(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Asio ? ", ASIO" : ", plain") + (c.Named ? ", named" : ""));
        kvx::SetUnnamedFiles(!c.Named);
        const fs::path folder = FreshOut();
        const fs::path file = folder / (c.Link ? "target.flac" : c.Name);
        std::ofstream(file, std::ios::binary) << "an older recording";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        if (c.Link) fs::create_symlink("target.flac", folder / c.Name);
        std::vector<std::string> args = {"record", (folder / c.Name).string(), "--seconds", std::to_string(c.Frames / 48000.0)};
        if (c.Asio) args.push_back("--asio");
        const KvxRun run = KvxFast(args);
        EXPECT_EQ(run.Code, 0) << run.Err << run.Out;
        EXPECT_EQ(FramesOf(file.string()), c.Frames);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(fs::is_symlink(folder / c.Name), c.Link);
        const std::vector<std::string> names =
            c.Link ? std::vector<std::string>{"link.flac", "target.flac"} : std::vector<std::string>{c.Name};
        EXPECT_EQ(Names(folder), names);
    }
    kvx::SetUnnamedFiles(unnamedBefore);
}

// The name kvx gives a stop signal.
std::string SignalText(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGQUIT ? "SIGQUIT" : "SIGHUP";
}

// A record stopped by a signal before any audio came (before the stream, in the idle wait, plain
// or --asio) leaves a file that was there as it was and no file of its own, says so, and exits 128
// + the signal; with no file there, none is made. The signal comes where the program stopped
// itself before its stream (in the idle wait, the wait takes it at its first look), whatever the
// machine's speed.
TEST_F(KvxTruthTest, ASignalBeforeAudioComesLeavesTheFileAsItWas)
{
    const struct {
        const char* Name;
        bool There;  // a file of that name was there
        int Signal;
        std::vector<std::string> Options;
    } cases[] = {
        {"old.wav", true, SIGINT, {}},
        {"old.wav", true, SIGHUP, {}},
        {"old.flac", true, SIGTERM, {"--selective-suspend"}},
        {"old.aiff", true, SIGINT, {"--asio"}},
        {"old.flac", true, SIGQUIT, {}},
        {"new.wav", false, SIGINT, {}},
    };
    const std::string older = "an older recording";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", signal " + std::to_string(c.Signal) + (c.Options.empty() ? "" : ", " + c.Options[0]));
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        if (c.There) std::ofstream(path, std::ios::binary) << older;
        std::vector<std::string> args = {"record", path, "--seconds", "60"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const Child child = Spawn(args, RLIM_INFINITY, nullptr, false, true);
        EXPECT_TRUE(StoppedBeforeStream(child));
        SignalBeforeStream(child, c.Signal);
        const auto [output, code] = Finish(child);
        EXPECT_EQ(code, 128 + c.Signal) << output;
        const std::string name = SignalText(c.Signal);
        EXPECT_NE(output.find(", nothing recorded: " + (c.There ? path + " is as it was" : std::string("no file was made")) +
                              "\nstopped by " + name + " before any audio came\n"),
                  std::string::npos)
            << output;
        if (c.There) {
            EXPECT_EQ(Slurp(path), older);
            EXPECT_EQ(Names(folder), std::vector<std::string>{c.Name});
        } else {
            EXPECT_EQ(Names(folder), std::vector<std::string>{});
        }
    }
}

// A record started with SIGHUP ignored (under nohup) keeps it ignored: a hang-up does not stop it.
TEST_F(KvxTruthTest, ARecordUnderNohupRunsOnThroughAHangUp)
{
    const std::string path = (m_dir / "nohup.wav").string();
    const Child child = Spawn({"record", path, "--seconds", "1"}, RLIM_INFINITY, nullptr, true);
    for (int i = 0; i < 5000 && !fs::exists(path); ++i) usleep(2000);
    EXPECT_FALSE(Catches(child.Pid, SIGHUP));
    kill(child.Pid, SIGHUP);
    const auto [output, code] = Finish(child);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output.find("stopped by"), std::string::npos) << output;
    EXPECT_EQ(FramesOf(path), 48000);
}

// Two records into one name at once: the one whose file took the name last holds it, and each
// summary counts the frames that record wrote itself, not those of the file it finds by that name.
TEST_F(KvxTruthTest, TwoRecordsIntoOneNameEachCountWhatTheyWrote)
{
    const std::string path = (m_dir / "both.wav").string();
    const Child mono = Spawn({"record", path, "--seconds", "1"});
    const Child stereo = Spawn({"record", path, "--seconds", "1", "--format", "96000:16:2"});
    const auto [monoOutput, monoCode] = Finish(mono);
    const auto [stereoOutput, stereoCode] = Finish(stereo);
    EXPECT_EQ(monoCode, 0) << monoOutput;
    EXPECT_EQ(stereoCode, 0) << stereoOutput;
    EXPECT_NE(monoOutput.find("48000 Hz 16-bit 1 ch, 48000 frames (1.000 s) to " + path), std::string::npos) << monoOutput;
    EXPECT_NE(stereoOutput.find("96000 Hz 16-bit 2 ch, 96000 frames (1.000 s) to " + path), std::string::npos)
        << stereoOutput;
    const long long held = FramesOf(path);
    EXPECT_TRUE(held == 48000 || held == 96000) << held;
    EXPECT_EQ(Names(m_dir), std::vector<std::string>{"both.wav"});
}

// A file the recording cannot replace with a new one is written in place, and stays whole until
// audio has come: where its folder takes no new file, or the new file could not take the old
// one's owner and group (another user's file in a folder shared with a group). Refused at its
// open, or stopped by a signal before audio came (before the stream, in the idle wait), the record
// leaves the file as it was; run, it leaves the file holding just the recording, as a new file
// would, with the owner, group and mode it had. A file of the user's own whose group is another of
// the user's groups, in a folder the user may write, is replaced by a new file that keeps that
// group. A FLAC recording shorter than its first frame is written in place at the writer's end.
// Run as nobody, with a group of the test's own.
TEST_F(KvxTruthTest, AFileWrittenInPlaceStaysWholeUntilAudioComesAndKeepsItsOwner)
{
    if (geteuid() != 0) GTEST_SKIP() << "runs kvx as other users, which takes root";
    constexpr uid_t nobody = 65534, owner = 65533;
    constexpr gid_t group = 65531;
    // Another user must reach the program and the test's folder.
    for (fs::path up = m_dir.parent_path(); up.has_relative_path(); up = up.parent_path()) {
        if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
            GTEST_SKIP() << up << " is closed to other users";
        }
    }
    const User probe{nobody, nobody, {}};
    if (const auto [output, code] = Finish(Spawn({"--version"}, RLIM_INFINITY, &probe)); code != 0) {
        GTEST_SKIP() << "kvx does not run as nobody here (exit " << code << "): " << output;
    }
    const struct {
        const char* Name;
        uid_t FolderUid;
        gid_t FolderGid;
        fs::perms FolderMode;
        uid_t FileUid;
        gid_t FileGid;
        std::vector<gid_t> Groups;  // nobody's besides its own
        rlim_t Limit;
        bool Asio;
        int Signal = 0;  // sent where the program stopped before its stream (with --selective-suspend,
                         // the idle wait takes it at its first look)
        bool IdleWait = false;
        const char* Seconds = "0.1";  // "0.01": short of a FLAC frame, put in the file at the writer's end
    } cases[] = {
        {"keep.wav", 0, 0, fs::perms(0755), nobody, nobody, {}, 0, false},
        {"keep.flac", 0, 0, fs::perms(0755), nobody, nobody, {}, 0, false},
        {"keep.aiff", 0, 0, fs::perms(0755), nobody, nobody, {}, 0, false},
        {"keep.wav", 0, 0, fs::perms(0755), nobody, nobody, {}, RLIM_INFINITY, false},
        {"shared.wav", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, false},
        {"shared.flac", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, true},
        {"shared.flac", 0, group, fs::perms(0775), owner, group, {group}, 0, false},
        {"sticky.wav", 0, 0, fs::perms(01777), owner, group, {group}, 0, false},
        {"shared.wav", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, false, SIGINT},
        {"shared.flac", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, false, SIGTERM, true},
        {"keep.aiff", 0, 0, fs::perms(0755), nobody, nobody, {}, RLIM_INFINITY, true, SIGHUP},
        {"mine.wav", 0, group, fs::perms(0775), nobody, group, {group}, RLIM_INFINITY, false},
        {"shared.flac", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, false, 0, false, "0.01"},
        {"shared.flac", 0, group, fs::perms(0775), owner, group, {group}, RLIM_INFINITY, true, 0, false, "0.01"},
    };
    fs::permissions(m_dir, fs::perms(0755));
    const std::string older = "an older recording" + std::string(100000, '.');
    for (const auto& c : cases) {
        const bool refused = c.Limit != RLIM_INFINITY;
        SCOPED_TRACE(std::string(c.Name) + (c.Asio ? ", ASIO" : "") + (refused ? ", refused" : "") +
                     (c.Signal != 0 ? ", signal " + std::to_string(c.Signal) : std::string()));
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        std::ofstream(path, std::ios::binary) << older;
        ASSERT_EQ(chown(path.c_str(), c.FileUid, c.FileGid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0660), 0);
        ASSERT_EQ(chown(folder.c_str(), c.FolderUid, c.FolderGid), 0);
        fs::permissions(folder, c.FolderMode);
        std::vector<std::string> args = {"record", path, "--seconds", c.Seconds, "--fast"};
        if (c.Asio) args.push_back("--asio");
        if (c.IdleWait) args.push_back("--selective-suspend");
        const User user{nobody, nobody, c.Groups};
        const Child child = Spawn(args, c.Limit, &user, false, c.Signal != 0);
        if (c.Signal != 0) {
            EXPECT_TRUE(StoppedBeforeStream(child));
            SignalBeforeStream(child, c.Signal);
        }
        const auto [output, code] = Finish(child);
        if (refused) {
            EXPECT_EQ(code, 2) << output;
            EXPECT_NE(output.find("File too large"), std::string::npos) << output;
            EXPECT_TRUE(Slurp(path) == older) << "the file holds " << fs::file_size(path) << " bytes";
        } else if (c.Signal != 0) {
            EXPECT_EQ(code, 128 + c.Signal) << output;
            EXPECT_NE(output.find(", nothing recorded: " + path + " is as it was\nstopped by "), std::string::npos) << output;
            EXPECT_TRUE(Slurp(path) == older) << "the file holds " << fs::file_size(path) << " bytes";
        } else {
            EXPECT_EQ(code, 0) << output;
            // Byte for byte what the same recording into a new file holds.
            const std::string fresh = (m_dir / ("fresh-" + std::string(c.Name))).string();
            args[1] = fresh;
            const auto [freshOutput, freshCode] = Finish(Spawn(args));
            ASSERT_EQ(freshCode, 0) << freshOutput;
            EXPECT_TRUE(Slurp(path) == Slurp(fresh)) << "the file holds " << fs::file_size(path) << " bytes, a new one "
                                                     << fs::file_size(fresh);
        }
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.FileUid);
        EXPECT_EQ(st.st_gid, c.FileGid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(Names(folder), std::vector<std::string>{c.Name});
    }
}

// PCM of 24 valid bits in 32-bit containers (the quirk headset's microphone, plain and ASIO) is
// written as packed 24-bit samples, as the header says: the WAV and the AIFF file read back
// through libsndfile and through sox, a child process, both give the device's source.
TEST_F(KvxTruthTest, ARecordingOf24BitsIn32IsReadByEveryReader)
{
    const std::string quirk = std::string(KVX_PROFILE_DIR) + "/uac2-asio-quirk.json";
    const struct {
        const char* Name;
        bool Asio;
        int Format;
        size_t Frames;  // 0.1 s at the rate: the endpoint's first, or the ASIO driver's
    } cases[] = {{"q.wav", false, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 4410},
                 {"q.aiff", false, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 4410},
                 {"a.wav", true, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 4800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Asio ? ", ASIO" : ", plain"));
        const std::string path = (m_dir / c.Name).string();
        std::vector<std::string> args = {"record", path, "--seconds", "0.1", "--fast", "--device", quirk};
        if (c.Asio) args.push_back("--asio");
        const KvxRun run = Kvx(args);
        ASSERT_EQ(run.Code, 0) << run.Err << run.Out;
        ASSERT_NE(run.Out.find("24-bit (in 32) 1 ch, " + std::to_string(c.Frames) + " frames"), std::string::npos)
            << run.Out;
        // The header: 24 valid bits in 24-bit samples.
        const std::string bytes = Slurp(path);
        if ((c.Format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX) {
            const size_t fmt = bytes.find("fmt ");
            ASSERT_NE(fmt, std::string::npos);
            EXPECT_EQ(static_cast<uint8_t>(bytes[fmt + 8 + 14]), 24);  // wBitsPerSample
            EXPECT_EQ(static_cast<uint8_t>(bytes[fmt + 8 + 18]), 24);  // wValidBitsPerSample
        } else {
            const size_t comm = bytes.find("COMM");
            ASSERT_NE(comm, std::string::npos);
            EXPECT_EQ(static_cast<uint8_t>(bytes[comm + 8 + 7]), 24);  // sampleSize, big-endian
        }
        // libsndfile: the format and every sample, left-justified in 32 bits as the source's are.
        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, c.Format);
        ASSERT_EQ(info.channels, 1);
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(c.Frames));
        std::vector<int32_t> samples(c.Frames);
        EXPECT_EQ(sf_readf_int(sf, samples.data(), info.frames), info.frames);
        sf_close(sf);
        for (size_t n = 0; n < samples.size(); ++n) {
            ASSERT_EQ(samples[n], sim::SimDevice::SourceSample(n, 0, 4)) << "libsndfile, frame " << n;
        }
        // sox: what it says of the file, and every sample converted to raw 32-bit.
        const std::string raw = (m_dir / "q.raw").string();
        const std::string command = "sox --i -b '" + path + "' 2>&1 && sox '" + path + "' -t s32 '" + raw + "' 2>&1";
        FILE* sox = popen(command.c_str(), "r");
        ASSERT_NE(sox, nullptr);
        std::string said;
        for (char line[256]; fgets(line, sizeof line, sox) != nullptr;) said += line;
        const int status = pclose(sox);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << said;
        EXPECT_EQ(said, "24\n");
        const std::string read = Slurp(raw);
        ASSERT_EQ(read.size(), c.Frames * 4);
        for (size_t n = 0; n < c.Frames; ++n) {
            int32_t v = 0;
            std::memcpy(&v, read.data() + 4 * n, 4);
            ASSERT_EQ(v, sim::SimDevice::SourceSample(n, 0, 4)) << "sox, frame " << n;
        }
        fs::remove(raw);
    }
}

// Sample n of channel c of a ramp of `bits` valid bits, left-justified in 32 bits (as libsndfile
// reads it), and frames of it from `from` as little-endian PCM of those bits at the top of
// `container`-bit containers.
int32_t RampSample(uint64_t n, int c, int bits)
{
    const int64_t span = int64_t{1} << bits;
    const int64_t v = static_cast<int64_t>((7 * n + 1000 * static_cast<uint64_t>(c)) % static_cast<uint64_t>(span)) - span / 2;
    return static_cast<int32_t>(static_cast<uint32_t>(v) << (32 - bits));
}

std::vector<uint8_t> Ramp(uint64_t from, size_t frames, int channels, int bits, int container)
{
    const size_t bytes = static_cast<size_t>(container) / 8;
    std::vector<uint8_t> pcm(frames * static_cast<size_t>(channels) * bytes);
    for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i) {
        const uint32_t v = static_cast<uint32_t>(RampSample(from + i / channels, static_cast<int>(i % channels), bits)) >>
                           (32 - container);
        for (size_t b = 0; b < bytes; ++b) pcm[i * bytes + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return pcm;
}

// A WAV file whose sizes pass what their 32-bit fields give becomes RF64 in place (its reserved
// JUNK chunk the ds64 chunk, its audio where it was), and an AIFF file, which has no such form,
// ends at its last whole frame within them with the one line of a full disk; here the writer's
// fields give 200000 bytes, as they give 4 GiB to a record. As the file grows, the header in it
// at every moment (a kill's) counts no more than the file holds, across the change to RF64 too.
// No header counts an odd chunk's pad byte as audio (8-bit mono of an odd frame count). libsndfile,
// sox and kvx's own play read every file as its header says.
TEST_F(KvxTruthTest, AWavPastItsSizesBecomesRf64AndAnAiffEndsAtItsLastWholeFrame)
{
    constexpr uint64_t FIELDS = 200000;
    constexpr size_t PIECE = 4800;  // frames a write, 0.1 s
    const struct {
        const char* Name;
        int Major;
        int Channels;
        int Bits;
        int Container;
        uint64_t Fields;  // the most the header's size fields give
        uint64_t Frames;  // written
        uint64_t Held;    // what the file takes
        const char* Form;
        int Format;  // as libsndfile reads it
    } cases[] = {
        {"riff.wav", SF_FORMAT_WAV, 2, 16, 16, FIELDS, 48000, 48000, "RIFF", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"riff8.wav", SF_FORMAT_WAV, 1, 8, 8, FIELDS, 4801, 4801, "RIFF", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"rf64.wav", SF_FORMAT_WAV, 2, 16, 16, FIELDS, 100000, 100000, "RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"rf64-24.wav", SF_FORMAT_WAV, 1, 24, 32, FIELDS, 100001, 100001, "RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
        // 199955 bytes of audio are room for 199954 frames and the pad byte after them.
        {"full.aiff", SF_FORMAT_AIFF, 1, 8, 8, FIELDS + 1, 300000, 199954, "FORM", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
        {"odd.aiff", SF_FORMAT_AIFF, 1, 8, 8, kvx::PcmFileFormat::SIZE_FIELD_MAX, 485, 485, "FORM",
         SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = (m_dir / c.Name).string();
        kvx::AudioWriter writer(c.Fields);
        std::string error;
        ASSERT_TRUE(writer.Open(path, -1, c.Major, 48000, c.Channels, c.Bits, c.Container, &error)) << error;
        for (uint64_t at = 0; at < c.Frames; at += PIECE) {
            const size_t frames = static_cast<size_t>(std::min<uint64_t>(PIECE, c.Frames - at));
            const std::vector<uint8_t> pcm = Ramp(at, frames, c.Channels, c.Bits, c.Container);
            if (!writer.Write(pcm.data(), pcm.size(), &error)) {
                EXPECT_EQ(error, "an AIFF file's 32-bit sizes end at " + std::to_string(c.Fields) +
                                     " bytes (.wav and .flac hold more)");
                EXPECT_LT(at, c.Held);
                EXPECT_GT(at + frames, c.Held);
                break;
            }
            // Counted within half a second (24000 frames) of what it holds.
            const long long counted = FramesOf(path);
            EXPECT_LE(counted, static_cast<long long>(at + frames));
            EXPECT_GE(counted + 24000, static_cast<long long>(at + frames));
        }
        EXPECT_TRUE(writer.Close(&error)) << error;
        EXPECT_EQ(writer.FramesWritten(), c.Held);
        const std::string bytes = Slurp(path);
        EXPECT_EQ(bytes.substr(0, 4), c.Form);
        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, c.Format);
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(c.Held));
        std::vector<int32_t> samples(c.Held * static_cast<size_t>(c.Channels));
        EXPECT_EQ(sf_readf_int(sf, samples.data(), info.frames), info.frames);
        sf_close(sf);
        for (size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i], RampSample(i / c.Channels, static_cast<int>(i % c.Channels), c.Bits)) << "sample " << i;
        }
        EXPECT_EQ(SoxFrames(path), static_cast<long long>(c.Held));
        const KvxRun play = KvxFast({"play", path});
        EXPECT_EQ(play.Code, 0) << play.Err;
        EXPECT_EQ(play.Err, "");
        EXPECT_NE(play.Out.find("wire matches: " + std::to_string(c.Held) + " frames\n"), std::string::npos) << play.Out;
    }
}

// A FLAC stream made by libFLAC's encoder from `samples` (2 ch interleaved, of `bits` bits) at
// `rate` in FLAC frames of `block`, with the offset of each FLAC frame's first byte; its header
// gives the length, the sizes of its smallest and largest frames and the MD5 signature of its
// samples (as a file's, which the encoder goes back to), or none of them (as a stream written as
// it was made).
struct FlacFixture {
    std::string Bytes;
    std::vector<size_t> FrameAt;
    std::string Md5;  // the signature the encoder made, whether the header gives it or not
};

// Where STREAMINFO's MD5 signature of the samples starts in the file: its last 16 bytes.
constexpr size_t FLAC_MD5_AT = 8 + 18;

FlacFixture EncodeFlacSamples(const std::vector<FLAC__int32>& samples, unsigned bits, unsigned rate, unsigned block,
                              bool givesLength = true)
{
    const auto frames = static_cast<unsigned>(samples.size() / 2);
    FlacFixture flac;
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, bits);
    FLAC__stream_encoder_set_sample_rate(encoder, rate);
    FLAC__stream_encoder_set_blocksize(encoder, block);
    FLAC__stream_encoder_set_streamable_subset(encoder, false);  // 4, 17 and 32 bits are FLAC too
    if (givesLength) FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
    const auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t samples, uint32_t,
                          void* user) {
        auto& f = *static_cast<FlacFixture*>(user);
        if (samples != 0) f.FrameAt.push_back(f.Bytes.size());
        f.Bytes.append(reinterpret_cast<const char*>(buffer), bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    const auto metadata = [](const FLAC__StreamEncoder*, const FLAC__StreamMetadata* block, void* user) {
        if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
            static_cast<FlacFixture*>(user)->Md5.assign(reinterpret_cast<const char*>(block->data.stream_info.md5sum), 16);
        }
    };
    EXPECT_EQ(FLAC__stream_encoder_init_stream(encoder, write, nullptr, nullptr, metadata, &flac),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(encoder, samples.data(), frames));
    EXPECT_TRUE(FLAC__stream_encoder_finish(encoder));
    FLAC__stream_encoder_delete(encoder);
    if (givesLength) {
        // STREAMINFO's body, from byte 8: the smallest frame's size in its bytes 4 to 6, the largest's in 7 to 9.
        size_t smallest = SIZE_MAX, largest = 0;
        for (size_t i = 0; i < flac.FrameAt.size(); ++i) {
            const size_t size = (i + 1 < flac.FrameAt.size() ? flac.FrameAt[i + 1] : flac.Bytes.size()) - flac.FrameAt[i];
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
        }
        for (int i = 0; i < 3; ++i) {
            flac.Bytes[12 + i] = static_cast<char>(smallest >> (16 - 8 * i));
            flac.Bytes[15 + i] = static_cast<char>(largest >> (16 - 8 * i));
        }
        flac.Bytes.replace(FLAC_MD5_AT, 16, flac.Md5);
    }
    return flac;
}

// `frames` frames of a sine of `bits` bits in 2 ch at `rate` (the channels a radian apart, or
// alike), in FLAC frames of 4096 (or `block`).
FlacFixture EncodeFlac(unsigned bits, unsigned frames, bool givesLength = true, bool alike = false, unsigned rate = 48000,
                       unsigned block = 4096)
{
    const double top = static_cast<double>((int64_t{1} << (bits - 1)) - 1);
    std::vector<FLAC__int32> samples(size_t{frames} * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double phase = alike ? 0 : static_cast<double>(i & 1);
        samples[i] = static_cast<FLAC__int32>(std::lround(0.5 * top * std::sin(0.13 * static_cast<double>(i / 2) + phase)));
    }
    return EncodeFlacSamples(samples, bits, rate, block, givesLength);
}

// What feeds a FIFO that `kvx play` reads: no writer at all, a WAV streaming header and a little
// sound and then nothing more (the FIFO held open), that header and silence without end, or the
// header and 1.5 s of sound, a pause, 0.1 s more and the end (the 1.5 s are more than the pipes on
// the way hold, so the pause comes while the stream runs, however long it took to start), the
// first half of a FLAC file and then nothing more, or a FLAC file's header, a pause, and the rest.
// A writer pauses by stopping itself (SIGSTOP): the test lets it go on (SIGCONT) when the pause
// has lasted as long as it means it to, counted from a point the player is known to have reached.
enum class FifoWriter { None, Stalls, EndlessSilence, Pauses, FlacStalls, FlacPausesAfterHeader };

// A streaming WAV header (sizes 0xFFFFFFFF) of 48 kHz 16-bit stereo.
const std::vector<uint8_t> STREAMING_WAV_HEADER = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f',
                                                   'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE,
                                                   2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};

// The writer, a child process (killed by the caller); -1 for None. `flac` is the FLAC writers' file.
pid_t StartFifoWriter(const std::string& fifo, FifoWriter kind, const FlacFixture& flac = {})
{
    if (kind == FifoWriter::None) return -1;
    const std::vector<uint8_t>& header = STREAMING_WAV_HEADER;
    std::vector<uint8_t> block(48000 * 4 / 10, 0);  // 0.1 s
    if (kind == FifoWriter::Stalls || kind == FifoWriter::Pauses) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 199 + 1);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (kind == FifoWriter::FlacStalls || kind == FifoWriter::FlacPausesAfterHeader) {
            const std::string& bytes = flac.Bytes;
            const size_t first = kind == FifoWriter::FlacStalls ? bytes.size() / 2 : flac.FrameAt[0];
            if (fd < 0 || write(fd, bytes.data(), first) != static_cast<ssize_t>(first)) _exit(1);
            if (kind == FifoWriter::FlacStalls) pause();
            raise(SIGSTOP);
            _exit(write(fd, bytes.data() + first, bytes.size() - first) == static_cast<ssize_t>(bytes.size() - first) ? 0 : 1);
        }
        if (fd < 0 || write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) _exit(1);
        for (int b = kind == FifoWriter::Pauses ? 14 : 0; b > 0; --b) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) _exit(1);
        }
        do {
            if (write(fd, block.data(), block.size()) <= 0) _exit(0);
        } while (kind == FifoWriter::EndlessSilence);
        if (kind == FifoWriter::Pauses) {
            raise(SIGSTOP);
            _exit(write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) ? 0 : 1);
        }
        pause();
        _exit(0);
    }
    return pid;
}

// A FLAC recorded into a FIFO is a valid stream: the bytes of the same recording into a file, but
// for the totals and checksum of its header (unknown in a stream, which cannot go back to them),
// with nothing after its last frame.
TEST_F(KvxTruthTest, AFlacRecordedIntoAFifoIsAValidStream)
{
    const std::string fifo = (m_dir / "stream.flac").string();
    const std::string file = (m_dir / "file.flac").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string stream;
    std::thread drain([&] {
        // Until the writer closes its end (a bounded while, should it never come).
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool opened = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) {
                stream.append(buffer, static_cast<size_t>(n));
                opened = true;
            } else if (n == 0 && opened) {
                break;
            }
        }
    });
    const KvxRun run = Kvx({"record", fifo, "--seconds", "0.5", "--fast"});
    drain.join();
    close(reader);
    EXPECT_EQ(run.Code, 0) << run.Err;
    const KvxRun saved = Kvx({"record", file, "--seconds", "0.5", "--fast"});
    EXPECT_EQ(saved.Code, 0) << saved.Err;
    const std::string whole = Slurp(file);
    ASSERT_EQ(stream.size(), whole.size());
    // STREAMINFO's body follows "fLaC" and its block header: bytes 8 to 41.
    EXPECT_EQ(stream.substr(0, 8), whole.substr(0, 8));
    EXPECT_EQ(stream.substr(42), whole.substr(42));
    // It decodes to the recording, whose length its header does not give.
    SF_INFO info{};
    SNDFILE* sf = sf_open(Put("copy.flac", stream).c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(48000);
    EXPECT_EQ(sf_readf_short(sf, samples.data(), 48000), 24000);
    sf_close(sf);
}

// Writes `bytes` into the FIFO once a reader has it open (within a minute, a bound the slowest
// machine meets with room), then closes it. A reader that goes away early is a failed write, not a
// SIGPIPE for the test.
std::thread FeedFifo(const std::string& fifo, std::string bytes)
{
    return std::thread([fifo, bytes = std::move(bytes)] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = -1;
        const auto opened = [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; };
        if (!Within(std::chrono::seconds(60), opened)) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(fd);
    });
}

// Whether the process holds `path` open.
bool HoldsOpen(pid_t pid, const std::string& path)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
}

// A FLAC that kvx records into a FIFO plays back through it as it is recorded, plain or --asio:
// its header gives no length, and the FLAC stream needs no seek.
TEST_F(KvxTruthTest, AFlacRecordedIntoAFifoPlaysBackThroughIt)
{
    const std::string fifo = (m_dir / "live.flac").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> Args;
        std::string Summary;
    } players[] = {
        {{"play", fifo, "--fast"},
         "HPOut00Wave: 48000 Hz 16-bit 1 ch, 48000 frames (1.000 s), converted by the driver to 48000 Hz 16-bit 2 ch\n"
         "wire matches: 48000 frames\n"},
        {{"play", fifo, "--fast", "--asio"},
         "ASIO Headset (ASIO): 48000 Hz 16-bit 1 ch, 48000 frames (1.000 s), on 2 ch\nwire matches: 48000 frames\n"},
    };
    for (const auto& p : players) {
        SCOPED_TRACE(p.Args.back());
        const Child player = Spawn(p.Args);
        // The record finds its reader there: a FIFO without one refuses it.
        ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return HoldsOpen(player.Pid, fifo); }));
        const KvxRun recorded = Kvx({"record", fifo, "--seconds", "1", "--fast"});
        EXPECT_EQ(recorded.Code, 0) << recorded.Err;
        const auto [output, code] = Finish(player);
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find(p.Summary), std::string::npos) << output;
        EXPECT_EQ(output.find("kvx play: "), std::string::npos) << output;
    }
}

// A header is held to the length it gives, from a file or through a FIFO: one that gives none (a
// stream's: a WAV or AU data size of 0xFFFFFFFF; a W64 through a FIFO, whose length libsndfile
// reads from the file's) plays whole without a word of truncation; one that gives a length the
// stream does not reach says so. FLAC through a FIFO alike.
TEST_F(KvxTruthTest, AHeaderIsHeldToTheLengthItGives)
{
    // 4800 frames of 16-bit stereo; 1050 of them where cut.
    std::string wav = Slurp(Write("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.1));
    std::string streamingWav = wav;
    const size_t data = streamingWav.find("data");
    ASSERT_NE(data, std::string::npos);
    streamingWav.replace(4, 4, "\xFF\xFF\xFF\xFF");
    streamingWav.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
    std::string streamingAu = Slurp(Write("a.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 48000, 2, 0.1));
    streamingAu.replace(8, 4, "\xFF\xFF\xFF\xFF");  // the data size
    const std::string w64 = Slurp(Write("a.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 48000, 2, 0.1));
    // 24000 frames: five FLAC frames of 4096 and one of 3520, the third ending 51% into the audio.
    const std::string flac = Slurp(Write("a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, 0.5));
    const std::string fifo = (m_dir / "stream").string();
    const std::string ends = "kvx play: " + fifo + ": the file ends after ";
    const struct {
        const char* Name;
        std::string Bytes;
        bool Fifo;
        std::string Err;
        std::string Verdict;
    } cases[] = {
        {"WAV streaming header", streamingWav, false, "", "wire matches: 4800 frames\n"},
        {"WAV streaming header, FIFO", streamingWav, true, "", "wire matches: 4800 frames\n"},
        {"AU streaming header", streamingAu, false, "", "wire matches: 4800 frames\n"},
        {"AU streaming header, FIFO", streamingAu, true, "", "wire matches: 4800 frames\n"},
        {"W64, FIFO", w64, true, "", "wire matches: 4800 frames\n"},
        {"24-bit FLAC, FIFO", flac, true, "", "wire matches: 24000 frames\n"},
        {"WAV cut short, FIFO", wav.substr(0, wav.size() - (19200 - 4200)), true,
         ends + "1050 of the 4800 frames its header gives (read stopped there); played what it holds\n",
         "wire matches: 1050 frames\n"},
        {"FLAC cut in its third frame, FIFO", flac.substr(0, flac.size() * 42 / 100), true,
         ends + "8192 of the 24000 frames its header gives (read stopped there); played what it holds\n",
         "wire matches: 8192 frames\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = PlayBytes("stream", c.Bytes, c.Fifo);
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Err, c.Err);
        EXPECT_NE(run.Out.find(c.Verdict), std::string::npos) << run.Out;
        fs::remove(fifo);
    }
}

// An ID3v2 tag (as some programs put before audio) of a title and padding, `size` bytes after its
// header: more than a pipe holds. Version 2.3, or 2.4 with a footer after it (the header again,
// "3DI" for "ID3"), which its size does not count.
std::string Id3v2Tag(size_t size = 100000, bool footer = false)
{
    std::string body("TIT2\0\0\0\x06\0\0\0title", 16);
    body.resize(size, '\0');
    std::string head = footer ? std::string("\x04\0\x10", 3) : std::string("\x03\0\0", 3);
    for (int shift = 21; shift >= 0; shift -= 7) head += static_cast<char>((size >> shift) & 0x7F);
    return "ID3" + head + body + (footer ? "3DI" + head : std::string());
}

// The FLAC stream with its STREAMINFO giving FLAC frames of `least` to `most` frames: the body's
// bytes 0 to 3 (of the file, 8 to 11).
std::string WithBlocks(std::string bytes, unsigned least, unsigned most)
{
    const char sizes[4] = {static_cast<char>(least >> 8), static_cast<char>(least), static_cast<char>(most >> 8),
                           static_cast<char>(most)};
    bytes.replace(8, 4, sizes, 4);
    return bytes;
}

// The FLAC frames of one stream up to the `at`th, then those of another from its `at`th on, their
// numbers going on: a stream whose later frames have another rate or width than its header's.
std::string Spliced(const FlacFixture& first, const FlacFixture& then, size_t at)
{
    return first.Bytes.substr(0, first.FrameAt[at]) + then.Bytes.substr(then.FrameAt[at]);
}

// The FLAC stream with its STREAMINFO giving `rate`, `bits` and `frames` (its channels kept): the
// body's bytes 10 to 17 (of the file, 18 to 25) hold the rate (20 bits), channels - 1 (3), bits - 1
// (5) and the frame count (36).
std::string WithStreamInfo(std::string bytes, uint64_t rate, uint64_t bits, uint64_t frames)
{
    uint64_t v = 0;
    for (size_t i = 18; i < 26; ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    v = rate << 44 | (v & (uint64_t{7} << 41)) | (bits - 1) << 36 | frames;
    for (size_t i = 26; i-- > 18; v >>= 8) bytes[i] = static_cast<char>(v);
    return bytes;
}

// The bytes with bit `bit` of byte `at` flipped.
std::string Flipped(std::string bytes, size_t at, int bit)
{
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    return bytes;
}

// The checksums of a FLAC frame, for frames a test rewrites: CRC-8 of its header and CRC-16 of the
// whole frame (polynomials x^8 + x^2 + x + 1 and x^16 + x^15 + x^2 + 1, from 0).
unsigned FlacCrc(const std::string& bytes, unsigned width, unsigned polynomial)
{
    const unsigned top = 1u << (width - 1), mask = (1u << width) - 1;
    unsigned crc = 0;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned>(static_cast<unsigned char>(c)) << (width - 8);
        for (int bit = 0; bit < 8; ++bit) crc = ((crc & top) != 0 ? (crc << 1) ^ polynomial : crc << 1) & mask;
    }
    return crc;
}

// The bytes of a FLAC frame header (that of a frame of `fixture`, from its sync code to its CRC-8).
size_t FlacHeaderBytes(const std::string& bytes, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    size_t n = 5;
    for (unsigned lead = byte(4); (lead & 0x80) != 0; lead <<= 1) ++n;
    if (n > 5) --n;  // a lead byte of k ones: k - 1 bytes follow it
    const unsigned blockCode = byte(2) >> 4, rateCode = byte(2) & 0x0F;
    n += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    n += rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
    return n + 1;
}

// The stream with its FLAC frames made variable-blocking: each header's blocking bit set and the
// frame number it carries replaced by its first sample's (`block` times it; from the `skipAt`th
// frame on, `skip` more), both checksums made again. The header's least and largest block sizes
// are kept.
FlacFixture VariableBlocking(const FlacFixture& fixed, unsigned block, size_t skipAt = SIZE_MAX, unsigned skip = 0)
{
    FlacFixture variable{fixed.Bytes.substr(0, fixed.FrameAt[0]), {}, fixed.Md5};
    for (size_t i = 0; i < fixed.FrameAt.size(); ++i) {
        const size_t at = fixed.FrameAt[i];
        const size_t end = i + 1 < fixed.FrameAt.size() ? fixed.FrameAt[i + 1] : fixed.Bytes.size();
        const size_t headerBytes = FlacHeaderBytes(fixed.Bytes, at);
        size_t numberBytes = 1;
        for (unsigned lead = static_cast<unsigned char>(fixed.Bytes[at + 4]); (lead & 0x80) != 0; lead <<= 1) ++numberBytes;
        if (numberBytes > 1) --numberBytes;
        // The sample number coded as UTF-8 codes a character, extended to 36 bits.
        const uint64_t number = uint64_t{block} * i + (i < skipAt ? 0 : skip);
        std::string coded;
        if (number < 0x80) {
            coded = std::string(1, static_cast<char>(number));
        } else {
            unsigned more = 1;
            while (number >= uint64_t{1} << (5 * more + 6)) ++more;
            coded += static_cast<char>(((0xFF00u >> (more + 1)) & 0xFF) | static_cast<unsigned>(number >> (6 * more)));
            for (unsigned k = more; k-- > 0;) coded += static_cast<char>(0x80 | ((number >> (6 * k)) & 0x3F));
        }
        std::string header = fixed.Bytes.substr(at, 4) + coded +
                             fixed.Bytes.substr(at + 4 + numberBytes, headerBytes - 1 - 4 - numberBytes);
        header[1] = static_cast<char>(0xF9);
        header += static_cast<char>(FlacCrc(header, 8, 0x07));
        std::string frame = header + fixed.Bytes.substr(at + headerBytes, end - 2 - at - headerBytes);
        const unsigned crc16 = FlacCrc(frame, 16, 0x8005);
        frame += static_cast<char>(crc16 >> 8);
        frame += static_cast<char>(crc16 & 0xFF);
        variable.FrameAt.push_back(variable.Bytes.size());
        variable.Bytes += frame;
    }
    return variable;
}

// A FLAC stream is read by one decoder, from a file or through a FIFO alike, ID3v2 tags before it
// or not: widths libsndfile refuses play, named by their own bits; a frame that does not decode is
// named with where it was and the silence played in its place, and fails the run (the file was not
// played whole), as does a stream the decoder stops in, whether it says why or not, or reads on in
// to the end of its bytes with more than a frame left, whether it complains or not, with the frames
// it did not play; a count in the header the frames do not reach or pass, data after the last
// frame, and a second stream after the first are said; a header whose rate, width or block sizes
// are not its first frame's is refused, and a later frame it does not describe ends the play, said
// as the frame's, the frames not played with it (past a count the header gives too low).
TEST_F(KvxTruthTest, FlacPlaysAlikeFromAFileAndAFifoAndSaysWhatItCouldNotPlay)
{
    // 24000 frames: FLAC frames of 4096 from 0, 4096, ..., 20480 (3520); the fourth starts 0.256 s in.
    const FlacFixture whole = EncodeFlac(16, 24000);
    const FlacFixture stream = EncodeFlac(16, 24000, false);
    const auto fourth = [](const FlacFixture& f) { return f.FrameAt[3]; };
    // Its frame checksum (the last two bytes of a FLAC frame) altered: the frame parses, and fails.
    const auto failsItsChecksum = [&](const FlacFixture& f, size_t frame) {
        std::string bytes = f.Bytes;
        bytes[f.FrameAt[frame + 1] - 1] ^= 0x10;
        return bytes;
    };
    std::string noise;
    for (int i = 0; i < 30000; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
    std::string overTwoFrames = whole.Bytes;
    overTwoFrames.replace(fourth(whole) + 100, whole.FrameAt[5] - fourth(whole) - 200, noise, 0, whole.FrameAt[5] - fourth(whole) - 200);
    std::string noiseToTheEnd = whole.Bytes.substr(0, fourth(whole) + 100);
    noiseToTheEnd += noise.substr(0, whole.Bytes.size() - noiseToTheEnd.size());
    std::string streamNoiseToTheEnd = stream.Bytes.substr(0, fourth(stream) + 100);
    streamNoiseToTheEnd += noise.substr(0, stream.Bytes.size() - streamNoiseToTheEnd.size());
    // The fourth frame's first subframe says it has wasted bits, and the count of them that
    // follows (unary, in the zeros after) passes the sample's width: the decoder stops there
    // without a word.
    std::string stopsTheDecoder = whole.Bytes;
    stopsTheDecoder[fourth(whole) + 6] ^= 0x01;
    stopsTheDecoder.replace(fourth(whole) + 7, 2, 2, '\0');
    // A byte of the fifth frame altered so that the decoder reads on through the last frame to
    // the end of the bytes, and only then complains, as it does of a cut file; but what it could
    // not decode is more than the largest frame the header gives, which no cut frame is.
    std::string readToTheEnd = whole.Bytes;
    readToTheEnd[whole.FrameAt[4] + 1757] ^= 0xFF;
    // Two frames before the end, the first subframe of a frame of a stream whose channels are
    // alike says it has wasted bits: the decoder reads that frame out of step through the two
    // after it to the end of the bytes, and says nothing at all, as of a cut file.
    const FlacFixture alike = EncodeFlac(16, 24000, true, true);
    std::string silentToTheEnd = alike.Bytes;
    silentToTheEnd[fourth(alike) + 6] ^= 0x01;
    const std::string tag = Id3v2Tag();
    const std::string lost = " could not be decoded, played as silence\n";
    const std::vector<FlacCase> cases = {
        {"a frame that fails its checksum", failsItsChecksum(whole, 3), 1,
         "a FLAC frame fails its checksum at frame 12288 (0.256 s): 8192 frames" + lost, "wire matches: 24000 frames\n"},
        {"the same in a stream whose header gives no length", failsItsChecksum(stream, 3), 1,
         "a FLAC frame fails its checksum at frame 12288 (0.256 s): 8192 frames" + lost, "wire matches: 24000 frames\n"},
        {"the first frame fails its checksum", failsItsChecksum(whole, 0), 1,
         "a FLAC frame fails its checksum at frame 0 (0.000 s): 4096 frames could not be decoded, left out\n",
         "wire matches: 19904 frames\n"},
        {"noise over two frames (the one after them goes out as silence too)", overTwoFrames, 1,
         " at frame 12288 (0.256 s): 11712 frames" + lost,
         "wire matches: 24000 frames\n"},
        {"noise to the end", noiseToTheEnd, 1,
         " at frame 12288 (0.256 s) and nothing decoded after it: the other 11712 frames its header gives were not played\n",
         "wire matches: 12288 frames\n"},
        // No count to reach: the bytes after the last frame decoded start a frame, which is damaged.
        {"noise to the end of a stream whose header gives no length", streamNoiseToTheEnd, 1,
         " at frame 12288 (0.256 s) and nothing decoded after it: the rest of the stream was not played\n",
         "wire matches: 12288 frames\n"},
        {"a frame the decoder stops in without a word", stopsTheDecoder, 1,
         "the FLAC stream could not be decoded after frame 12288 (0.256 s); the other 11712 frames its header gives were "
         "not played\n",
         "wire matches: 12288 frames\n"},
        {"a frame the decoder reads on from to the end", readToTheEnd, 1,
         "the FLAC decoder lost sync at frame 16384 (0.341 s) and nothing decoded after it: the other 7616 frames its "
         "header gives were not played\n",
         "wire matches: 16384 frames\n"},
        {"a frame two before the end read on from to the end without a word", silentToTheEnd, 1,
         "the FLAC stream could not be decoded after frame 12288 (0.256 s); the other 11712 frames its header gives were "
         "not played\n",
         "wire matches: 12288 frames\n"},
        {"cut inside a frame", whole.Bytes.substr(0, fourth(whole) + 100), 0,
         "the file ends after 12288 of the 24000 frames its header gives (read stopped there); played what it holds\n",
         "wire matches: 12288 frames\n"},
        {"a frame that fails its checksum, cut inside the last frame", failsItsChecksum(whole, 1).substr(0, whole.FrameAt[5] + 100),
         1,
         "a FLAC frame fails its checksum at frame 4096 (0.085 s): 8192 frames could not be decoded, played as silence; the "
         "file ends after 20480 of the 24000 frames its header gives: the other 3520 were not played\n",
         "wire matches: 20480 frames\n"},
        {"two streams joined", whole.Bytes + whole.Bytes, 1,
         "another FLAC stream follows the first's 24000 frames (its frames count from the start again): played the "
         "first only\n",
         "wire matches: 24000 frames\n"},
        // A first stream that ends short of its header's count says so too.
        {"a stream cut inside a frame, and the whole stream after it", whole.Bytes.substr(0, whole.FrameAt[3] + 100) + whole.Bytes,
         1,
         "another FLAC stream follows the first's 12288 frames (its frames count from the start again): played the "
         "first only, which ends 11712 frames short of the 24000 its header gives\n",
         "wire matches: 12288 frames\n"},
        {"a header that gives 100 frames", WithStreamInfo(whole.Bytes, 48000, 16, 100), 0,
         "the file holds 24000 frames, more than the 100 its header gives; played them all\n", "wire matches: 24000 frames\n"},
        {"a tag after the last frame", whole.Bytes + "TAG" + std::string(125, ' '), 0,
         "the file holds 128 bytes that are no FLAC frame after the last of the 24000 frames its header gives: passed "
         "over them\n",
         "wire matches: 24000 frames\n"},
        // Where the header gives no count, bytes after the last frame that start no frame, with
        // no frame header after them, are no audio either.
        {"a tag after the last frame of a stream whose header gives no length", stream.Bytes + "TAG" + std::string(125, ' '), 0,
         "the file holds 128 bytes that are no FLAC frame after the last of its 24000 frames: passed over them\n",
         "wire matches: 24000 frames\n"},
        {"4 kB of zeros after the last frame of a stream whose header gives no length", stream.Bytes + std::string(4096, '\0'),
         0, "the file holds 4096 bytes that are no FLAC frame after the last of its 24000 frames: passed over them\n",
         "wire matches: 24000 frames\n"},
        // Only a frame header of a later frame after the one the bytes end in is a frame not
        // played: here the start of the first frame again, after the cut.
        {"cut inside the last frame, and the first frame's start after it",
         whole.Bytes.substr(0, whole.FrameAt[5] + 100) + whole.Bytes.substr(whole.FrameAt[0], 100), 0,
         "the file ends after 20480 of the 24000 frames its header gives (read stopped there); played what it holds\n",
         "wire matches: 20480 frames\n"},
        {"later frames of 24-bit samples", Spliced(whole, EncodeFlac(24, 24000), 3), 1,
         "a FLAC frame of 24-bit samples in a stream of 16-bit samples at frame 12288 (0.256 s) and nothing was played "
         "from there: the other 11712 frames its header gives were not played\n",
         "wire matches: 12288 frames\n"},
        {"a header that gives 100 frames, and later frames of 44100 Hz",
         WithStreamInfo(Spliced(whole, EncodeFlac(16, 24000, true, false, 44100), 3), 48000, 16, 100), 1,
         "a FLAC frame of 44100 Hz in a stream of 48000 Hz at frame 12288 (0.256 s) and nothing was played from there: "
         "the rest of the stream was not played\n",
         "wire matches: 12288 frames\n"},
        {"a header whose blocks its frames pass", WithBlocks(whole.Bytes, 1024, 1024), 2,
         "its header gives blocks of 1024 frames but its FLAC frames hold 4096\n", ""},
        {"a header whose blocks of 1024 to 2048 its frames pass", WithBlocks(whole.Bytes, 1024, 2048), 2,
         "its header gives blocks of 1024 to 2048 frames but its FLAC frames hold 4096\n", ""},
        {"a header whose least block is above its largest", WithBlocks(whole.Bytes, 8192, 4096), 2,
         "its header gives blocks of 8192 to 4096 frames: the least is above the largest\n", ""},
        {"a header whose least block its frames fall short of", WithBlocks(whole.Bytes, 8192, 8192), 1,
         "a FLAC frame after one of 4096 frames in a stream whose header gives blocks of 8192 frames (only the last may "
         "hold fewer) at frame 4096 (0.085 s) and nothing was played from there: the other 19904 frames its header "
         "gives were not played\n",
         "wire matches: 4096 frames\n"},
        {"a header that gives 44100 Hz", WithStreamInfo(whole.Bytes, 44100, 16, 24000), 2,
         "its header gives 44100 Hz but its frames carry 48000 Hz\n", ""},
        {"a header that gives 24-bit samples", WithStreamInfo(whole.Bytes, 48000, 24, 24000), 2,
         "its header gives 24-bit samples but its frames carry 16-bit samples\n", ""},
        // A width the endpoint (16 and 24 bits) does not list goes to its widest, as the
        // samples' own width, not the whole bytes they are read in: 12 bits too.
        {"4 bits", EncodeFlac(4, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 4-bit\nwire matches: 4800 frames\n"},
        {"8 bits", EncodeFlac(8, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 8-bit\nwire matches: 4800 frames\n"},
        {"12 bits", EncodeFlac(12, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 12-bit\nwire matches: 4800 frames\n"},
        {"17 bits", EncodeFlac(17, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 17-bit\nwire matches: 4800 frames\n"},
        {"20 bits", EncodeFlac(20, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 20-bit\nwire matches: 4800 frames\n"},
        {"32 bits", EncodeFlac(32, 4800).Bytes, 0, "", " 24-bit 2 ch, 4800 frames (0.100 s), converted from 32-bit\nwire matches: 4800 frames\n"},
        {"after an ID3v2 tag", tag + whole.Bytes, 0, "", " 16-bit 2 ch, 24000 frames (0.500 s)\nwire matches: 24000 frames\n"},
        {"after two ID3v2 tags", tag + Id3v2Tag(300) + whole.Bytes, 0, "", "wire matches: 24000 frames\n"},
        {"after an ID3v2.4 tag with a footer", Id3v2Tag(100000, true) + whole.Bytes, 0, "", "wire matches: 24000 frames\n"},
        {"after an ID3v2 tag, a frame that fails its checksum", tag + failsItsChecksum(whole, 3), 1,
         "a FLAC frame fails its checksum at frame 12288 (0.256 s): 8192 frames" + lost, "wire matches: 24000 frames\n"},
        {"4 bits after an ID3v2 tag", tag + EncodeFlac(4, 4800).Bytes, 0, "", "wire matches: 4800 frames\n"},
        {"32 bits after an ID3v2 tag", tag + EncodeFlac(32, 4800).Bytes, 0, "", "wire matches: 4800 frames\n"},
        {"two streams joined, each after an ID3v2 tag", tag + whole.Bytes + tag + whole.Bytes, 1,
         "another FLAC stream follows the first's 24000 frames (its frames count from the start again): played the "
         "first only\n",
         "wire matches: 24000 frames\n"},
    };
    ExpectFlacPlays(cases, false);
    // An ASIO play says it alike; its time limit follows what it plays, not a header that gives
    // less (here 6 s of audio, beyond the limit 100 frames would set).
    const std::string fifo = (m_dir / "stream.flac").string();
    const FlacCase asioCases[] = {
        {"a frame that fails its checksum", cases[0].Bytes, 1, cases[0].Err, cases[0].Verdict},
        {"a header that gives 100 frames of 6 s", WithStreamInfo(EncodeFlac(16, 288000).Bytes, 48000, 16, 100), 0,
         "the file holds 288000 frames, more than the 100 its header gives; played them all\n",
         "wire matches: 288000 frames\n"},
    };
    for (const auto& c : asioCases) {
        SCOPED_TRACE(std::string(c.Name) + ", ASIO");
        fs::remove(fifo);
        Put("stream.flac", c.Bytes);
        const KvxRun asio = Kvx({"play", fifo, "--fast", "--asio"});
        EXPECT_EQ(asio.Code, c.Code) << asio.Err;
        EXPECT_EQ(asio.Err, "kvx play: " + fifo + ": " + c.Err);
        EXPECT_NE(asio.Out.find(c.Verdict), std::string::npos) << asio.Out;
    }
}

// Whether a FLAC stream that ends early was cut or damaged is read from its bytes: damage in a
// frame that comes before the last, whose later frames are small (a quiet end: digital silence, a
// fade-out) and which the decoder reads on from to the end of the bytes without a word as of a cut
// file, is damage all the same (the valid frame headers after it are frames not played), named at
// its frame, exit 1, from a file and a FIFO alike; over the last twelve frames, a flip of each bit
// of the first subframe's header. A stream cut inside a frame is still cut.
TEST_F(KvxTruthTest, DamageBeforeAQuietEndIsNamedAsDamage)
{
    // 0.5 s of noise and 0.5 s of digital silence, and 1 s of a sine fading out by 100 dB to
    // silence, 48 kHz 16-bit stereo in FLAC frames of 1152: the quiet frames are a few bytes each,
    // far fewer than the largest frame the header gives.
    constexpr unsigned block = 1152;
    std::vector<FLAC__int32> tail(2 * 48000), fade(2 * 48000);
    uint32_t seed = 1;
    for (size_t i = 0; i < tail.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double n = static_cast<double>(i / 2);
        tail[i] = i < tail.size() / 2 ? static_cast<FLAC__int32>(seed >> 16) - 32768 : 0;
        fade[i] = static_cast<FLAC__int32>(
            std::lround(20000 * std::pow(10.0, -5 * n / 48000) * std::sin(0.05 * n + static_cast<double>(i & 1))));
    }
    const FlacFixture quietEnd = EncodeFlacSamples(tail, 16, 48000, block);
    const FlacFixture fadeOut = EncodeFlacSamples(fade, 16, 48000, block);
    // A frame's first subframe made VERBATIM (its type's lowest bit set): the decoder reads the
    // frame's samples raw, on through the small frames after it to the end of the bytes.
    const auto verbatim = [](const FlacFixture& f, size_t frame) {
        return Flipped(f.Bytes, f.FrameAt[frame] + FlacHeaderBytes(f.Bytes, f.FrameAt[frame]), 1);
    };
    const size_t frames = quietEnd.FrameAt.size();
    const auto frameText = [](size_t frame) { return "frame " + std::to_string(frame * block) + " ("; };
    const struct {
        const char* Name;
        std::string Bytes;
        size_t Frame;  // the damaged frame
    } cases[] = {
        {"the first silent frame", verbatim(quietEnd, 21), 21},
        {"a silent frame ten before the end", verbatim(quietEnd, frames - 11), frames - 11},
        {"a frame of a fade-out three before the end", verbatim(fadeOut, fadeOut.FrameAt.size() - 3),
         fadeOut.FrameAt.size() - 3},
    };
    for (const auto& c : cases) {
        for (const bool throughFifo : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (throughFifo ? ", FIFO" : ", file"));
            const KvxRun run = PlayBytes("quiet.flac", c.Bytes, throughFifo);
            EXPECT_EQ(run.Code, 1) << run.Err;
            EXPECT_NE(run.Err.find(frameText(c.Frame)), std::string::npos) << run.Err;
            EXPECT_EQ(run.Err.find("the file ends after"), std::string::npos) << run.Err;
        }
    }
    for (size_t frame = frames - 12; frame < frames; ++frame) {
        const size_t subframe = quietEnd.FrameAt[frame] + FlacHeaderBytes(quietEnd.Bytes, quietEnd.FrameAt[frame]);
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE("frame " + std::to_string(frame) + " of " + std::to_string(frames) + ", bit " + std::to_string(bit));
            const KvxRun run = PlayBytes("quiet.flac", Flipped(quietEnd.Bytes, subframe, bit), false);
            if (frame + 1 < frames) {
                EXPECT_EQ(run.Code, 1) << run.Err;
                EXPECT_NE(run.Err.find(frameText(frame)), std::string::npos) << run.Err;
            } else {
                // Damage in the last frame alone cannot be told from a cut inside it; either is
                // said at that frame.
                EXPECT_NE(run.Err.find(run.Code == 0 ? "the file ends after " + std::to_string(frame * block) + " of "
                                                     : frameText(frame)),
                          std::string::npos)
                    << run.Err;
            }
        }
    }
    // Cut inside a silent frame, or inside the last that holds sound.
    for (const size_t frame : {frames - 3, size_t{20}}) {
        SCOPED_TRACE("cut in frame " + std::to_string(frame));
        const KvxRun run = PlayBytes("quiet.flac", quietEnd.Bytes.substr(0, quietEnd.FrameAt[frame] + 9), false);
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_NE(run.Err.find("the file ends after " + std::to_string(frame * block) + " of the 48000 frames"),
                  std::string::npos)
            << run.Err;
    }
}

// STREAMINFO's least and largest block sizes are bounds, not the frames' own: a fixed-blocking
// stream whose header gives a range around its frames' blocks (4096 or 1152) numbers its frames
// as frames whatever that range, a variable-blocking one by samples, and each plays whole, exit 0,
// from a file and a FIFO alike. Only numbers that really start again are another stream.
TEST_F(KvxTruthTest, AHeadersBlockSizesAreBoundsOnly)
{
    const FlacFixture of4096 = EncodeFlac(16, 24000);
    const FlacFixture of1152 = EncodeFlac(16, 24000, true, false, 48000, 1152);
    const FlacFixture variable = VariableBlocking(of1152, 1152);
    const struct {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"4096, header 1024 to 4096", WithBlocks(of4096.Bytes, 1024, 4096)},
        {"4096, header 4096 to 8192", WithBlocks(of4096.Bytes, 4096, 8192)},
        {"4096, header 4096 to 16384", WithBlocks(of4096.Bytes, 4096, 16384)},
        {"4096, header 16 to 65535", WithBlocks(of4096.Bytes, 16, 65535)},
        {"1152, header 1152 to 4608", WithBlocks(of1152.Bytes, 1152, 4608)},
        {"1152, header 16 to 4608", WithBlocks(of1152.Bytes, 16, 4608)},
        {"1152, header 192 to 1152", WithBlocks(of1152.Bytes, 192, 1152)},
        {"1152, header 1152 to 64384", WithBlocks(of1152.Bytes, 1152, 64384)},
        {"variable blocking, header 1152", variable.Bytes},
        {"variable blocking, header 192 to 4608", WithBlocks(variable.Bytes, 192, 4608)},
    };
    for (const auto& c : cases) {
        for (const bool throughFifo : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (throughFifo ? ", FIFO" : ", file"));
            const KvxRun run = PlayBytes("blocks.flac", c.Bytes, throughFifo);
            EXPECT_EQ(run.Code, 0) << run.Err;
            EXPECT_EQ(run.Err, "");
            EXPECT_NE(run.Out.find("wire matches: 24000 frames\n"), std::string::npos) << run.Out;
        }
    }
    const std::string again = "another FLAC stream follows the first's 24000 frames (its frames count from the start again)";
    for (const std::string& twice : {WithBlocks(of4096.Bytes, 1024, 4096) + WithBlocks(of4096.Bytes, 1024, 4096),
                                     variable.Bytes + variable.Bytes}) {
        const KvxRun run = PlayBytes("blocks.flac", twice, false);
        EXPECT_EQ(run.Code, 1) << run.Err;
        EXPECT_NE(run.Err.find(again), std::string::npos) << run.Err;
    }
}

// Whole FLAC frames missing from a stream, or written twice, are read from the frames' own
// numbers, since the decoder says nothing of either: missing frames are named with where and how
// much played as silence in their place (the decoder fills what is missing with silence, and
// plays the frame after it as silence too) or was left out, a frame that comes again, next to its
// place or out of it, is passed over and every frame after it plays as it is, and only numbers
// that start again from 0 are another stream. A
// stream whose samples do not match the MD5 signature its header gives is said to. Each fails
// the run (exit 1), from a file and a FIFO alike.
TEST_F(KvxTruthTest, FlacFramesMissingOrRepeatedAreNamed)
{
    // 1 s in FLAC frames of 1152: 42 frames, the last of 768.
    const FlacFixture flac = EncodeFlac(16, 48000, true, false, 48000, 1152);
    ASSERT_EQ(flac.FrameAt.size(), 42u);
    // The stream's header and then its frames in runs, from the first of each to the last.
    using Runs = std::vector<std::pair<size_t, size_t>>;
    const auto frames = [](const FlacFixture& f, const Runs& runs) {
        std::string bytes = f.Bytes.substr(0, f.FrameAt[0]);
        for (const auto& [first, last] : runs) {
            const size_t end = last + 1 < f.FrameAt.size() ? f.FrameAt[last + 1] : f.Bytes.size();
            bytes += f.Bytes.substr(f.FrameAt[first], end - f.FrameAt[first]);
        }
        return bytes;
    };
    const FlacFixture variable = VariableBlocking(flac, 1152);
    std::string otherAudio = flac.Bytes;
    otherAudio[FLAC_MD5_AT + 5] ^= 0x01;
    const std::vector<FlacCase> cases = {
        {"frame 20 cut out", frames(flac, {{0, 19}, {21, 41}}), 1,
         "FLAC frame 20 is missing at frame 23040 (0.480 s): 2304 frames (48 ms) played as silence, with the frame after it\n",
         "wire matches: 48000 frames\n"},
        {"frames 5 to 7 cut out", frames(flac, {{0, 4}, {8, 41}}), 1,
         "FLAC frames 5 to 7 are missing at frame 5760 (0.120 s): 4608 frames (96 ms) played as silence, with the frame "
         "after them\n",
         "wire matches: 48000 frames\n"},
        {"frame 1 cut out", frames(flac, {{0, 0}, {2, 41}}), 1,
         "FLAC frame 1 is missing at frame 1152 (0.024 s): 2304 frames (48 ms) played as silence, with the frame after it\n",
         "wire matches: 48000 frames\n"},
        {"frame 40 of 42 cut out", frames(flac, {{0, 39}, {41, 41}}), 1,
         "FLAC frame 40 is missing at frame 46080 (0.960 s): 1920 frames (40 ms) played as silence, with the frame after it\n",
         "wire matches: 48000 frames\n"},
        {"frame 0 cut out", frames(flac, {{1, 41}}), 1,
         "FLAC frame 0 is missing at frame 0 (0.000 s): 1152 frames (24 ms) left out\n",
         "wire matches: 46848 frames\n"},
        // Where the header gives a range of block sizes, the decoder fills nothing in.
        {"frame 20 cut out, the header giving 1152 to 4608", WithBlocks(frames(flac, {{0, 19}, {21, 41}}), 1152, 4608), 1,
         "FLAC frame 20 is missing at frame 23040 (0.480 s): 1152 frames (24 ms) left out\n", "wire matches: 46848 frames\n"},
        {"frames 5 to 7 and 20 cut out", frames(flac, {{0, 4}, {8, 19}, {21, 41}}), 1,
         "FLAC frames 5 to 7 are missing at frame 5760 (0.120 s): 6912 frames (144 ms) at 2 places played as silence, with "
         "the frame after each place\n",
         "wire matches: 48000 frames\n"},
        {"variable blocking, the sample number skipping a block at frame 20", VariableBlocking(flac, 1152, 20, 1152).Bytes, 1,
         "FLAC frames are missing at frame 23040 (0.480 s): 2304 frames (48 ms) played as silence, with the frame after them\n",
         "wire matches: 49152 frames\n"},
        // The decoder's silence is shorter than a block here (no frame short of the least block),
        // and so is what it silences of the frame after it.
        {"variable blocking, the sample number skipping 500 at frame 20", VariableBlocking(flac, 1152, 20, 500).Bytes, 1,
         "FLAC frames are missing at frame 23040 (0.480 s): 1000 frames (20.8 ms) played as silence, with the start of the "
         "frame after them\n",
         "wire matches: 48500 frames\n"},
        {"frame 20 twice", frames(flac, {{0, 20}, {20, 41}}), 1,
         "FLAC frame 20 comes again at frame 24192 (0.504 s): 1152 frames passed over\n",
         "wire matches: 48000 frames\n"},
        // Without a stream's header before it, frame 0 again is no second stream.
        {"frame 0 twice", frames(flac, {{0, 0}, {0, 41}}), 1,
         "FLAC frame 0 comes again at frame 1152 (0.024 s): 1152 frames passed over\n", "wire matches: 48000 frames\n"},
        {"frame 20 three times", frames(flac, {{0, 20}, {20, 20}, {20, 41}}), 1,
         "FLAC frame 20 comes again at frame 24192 (0.504 s), and 1 more after it: 2304 frames passed over\n",
         "wire matches: 48000 frames\n"},
        {"the last frame twice", frames(flac, {{0, 41}, {41, 41}}), 1,
         "FLAC frame 41 comes again at frame 48000 (1.000 s): 768 frames passed over\n", "wire matches: 48000 frames\n"},
        // Out of its place, before or after the frame of its number, a frame is passed over alike.
        {"frame 18 again after frame 20", frames(flac, {{0, 20}, {18, 18}, {21, 41}}), 1,
         "FLAC frame 18 comes again at frame 24192 (0.504 s): 1152 frames passed over\n", "wire matches: 48000 frames\n"},
        {"frame 5 again before frame 20", frames(flac, {{0, 19}, {5, 5}, {20, 41}}), 1,
         "FLAC frame 5 comes again at frame 23040 (0.480 s): 1152 frames passed over\n", "wire matches: 48000 frames\n"},
        {"frame 0 again before frame 20", frames(flac, {{0, 19}, {0, 0}, {20, 41}}), 1,
         "FLAC frame 0 comes again at frame 23040 (0.480 s): 1152 frames passed over\n", "wire matches: 48000 frames\n"},
        {"variable blocking, frame 20 twice", frames(variable, {{0, 20}, {20, 41}}), 1,
         "a FLAC frame from frame 23040 comes again at frame 24192 (0.504 s): 1152 frames passed over\n",
         "wire matches: 48000 frames\n"},
        {"a header whose MD5 signature is not its samples'", otherAudio, 1,
         "its 48000 frames decoded whole do not match the MD5 signature its header gives: they are not the audio it was "
         "made from\n",
         "wire matches: 48000 frames\n"},
    };
    ExpectFlacPlays(cases, true);
    // What plays around a frame passed over is the stream's own audio, every frame of it.
    const std::vector<int32_t> whole = ReadBytes("whole.flac", flac.Bytes, false);
    ASSERT_EQ(whole.size(), 2u * 48000);
    for (const FlacCase& c : cases) {
        if (std::string(c.Err).find(" comes again at ") == std::string::npos) continue;
        for (const bool throughFifo : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (throughFifo ? ", FIFO" : ", file"));
            EXPECT_TRUE(ReadBytes("stream.flac", c.Bytes, throughFifo) == whole);
        }
    }
}

// How far the process has read the file at `path` (its descriptor's offset); -1 where it does not
// hold it open.
long long ReadOffset(pid_t pid, const std::string& path)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) != path) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("pos:", 0) == 0) return std::stoll(line.substr(4));
        }
    }
    return -1;
}

// Whether a thread of the process waits in a read of a pipe other than the one its output goes to
// (`out`, the test's end of that): a play that took all a FIFO's writer gave, through the pipe the
// FIFO's bytes come by, and waits for more. True where the system does not tell.
bool WaitsForFifoData(pid_t pid, int out)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!std::ifstream(proc + "/syscall")) return true;
    struct stat output {};
    fstat(out, &output);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
        std::ifstream in(task.path() / "syscall");
        long call = -1;
        std::string fd;
        if (!(in >> call >> fd) || call != SYS_read) continue;
        const std::string link = proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16));
        const std::string target = fs::read_symlink(link, ec).string();
        if (target.rfind("pipe:[", 0) == 0 && target != "pipe:[" + std::to_string(output.st_ino) + "]") return true;
    }
    return false;
}

// The bytes a process has written (to the FIFO, for a writer).
long long WrittenBy(pid_t pid)
{
    return NumberAfter(Slurp("/proc/" + std::to_string(pid) + "/io"), "wchar: ");
}

pid_t ThreadNamed(pid_t pid, const std::string& name);

// SIGINT, SIGTERM, SIGQUIT or SIGHUP at each phase (before the stream, in the idle wait, while
// streaming; an ASIO play; a FIFO whose writer never comes, stalls (a WAV or a FLAC stream), or
// writes silence without end): the program ends with 128 + the signal and the summary so far; a
// recording stopped once audio came is a valid file of the frames it reports (WAV, AIFF and FLAC),
// and one stopped before makes no file. Each signal comes at a point the program is known to have
// reached, whatever the machine's speed: one before the stream where the program stopped itself
// before it (in the idle wait, the wait takes it at its first look).
TEST_F(KvxTruthTest, SignalsAtEachPhaseLeaveValidFiles)
{
    // Long enough that a play on the wall clock does not end by itself first. (On virtual time, where
    // a minute plays in a second or two, a play is given a FIFO's silence without end.)
    const std::string minute = Write("minute.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 60);
    const FlacFixture flac{Slurp(Write("second.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 1)), {}, {}};
    // Where the signal comes.
    enum class At {
        StreamStart,  // where the program stopped itself before its stream
        Streaming,    // a record's file has its name; a play has read half a second of its file
                      // beyond what it had read before the stream
        FifoWait,     // a play waits for a FIFO's writer (its thread for the FIFO's bytes is there)
        FifoStall,    // a play took all the FIFO's writer gave and waits for more
        FifoFlowing,  // a play took a second of the FIFO's audio beyond what the pipes on the way hold
    };
    const struct {
        const char* Name;
        std::vector<std::string> Args;  // {FILE} is the recording, {FIFO} a FIFO to play
        int Signal;
        At When;
        FifoWriter Writer = FifoWriter::None;
        std::string Stopped = " after reading ";  // after "stopped by SIGNAL"
        std::string Verdict = "";                 // a play's check of the wire, as far as it ran
        std::string File = "stopped.flac";        // a record's, which once audio came has its name
    } cases[] = {
        {"record, before the stream", {"record", "{FILE}", "--seconds", "60"}, SIGINT, At::StreamStart},
        {"record, in the idle wait", {"record", "{FILE}", "--seconds", "60", "--selective-suspend"}, SIGTERM,
         At::StreamStart},
        {"record, streaming", {"record", "{FILE}", "--seconds", "60"}, SIGTERM, At::Streaming},
        {"record, streaming, hung up", {"record", "{FILE}", "--seconds", "60"}, SIGHUP, At::Streaming, FifoWriter::None, "",
         "", "stopped.wav"},
        {"record of AIFF, streaming, hung up", {"record", "{FILE}", "--seconds", "60"}, SIGHUP, At::Streaming,
         FifoWriter::None, "", "", "stopped.aiff"},
        {"record, streaming, quit", {"record", "{FILE}", "--seconds", "60"}, SIGQUIT, At::Streaming, FifoWriter::None, "",
         "", "stopped.wav"},
        {"play, before the stream", {"play", minute}, SIGTERM, At::StreamStart},
        {"play, in the idle wait", {"play", minute, "--selective-suspend"}, SIGINT, At::StreamStart},
        {"play, streaming", {"play", minute}, SIGINT, At::Streaming, FifoWriter::None, " after reading ",
         ", and the wire is checked as far as it ran\nwire matches the first "},
        {"ASIO play, streaming", {"play", minute, "--asio"}, SIGINT, At::Streaming, FifoWriter::None, " after reading ",
         ", and the wire is checked as far as it ran\nwire matches the first "},
        {"play, streaming, hung up", {"play", minute}, SIGHUP, At::Streaming, FifoWriter::None, " after reading ",
         ", and the wire is checked as far as it ran\nwire matches the first "},
        {"ASIO play on virtual time", {"play", "{FIFO}", "--asio", "--fast"}, SIGTERM, At::FifoFlowing,
         FifoWriter::EndlessSilence},
        {"play of a FIFO no writer opens", {"play", "{FIFO}"}, SIGTERM, At::FifoWait, FifoWriter::None, " before "},
        {"play of a FIFO whose writer stalls", {"play", "{FIFO}", "--fast"}, SIGINT, At::FifoStall, FifoWriter::Stalls},
        {"play of endless silence from a FIFO", {"play", "{FIFO}", "--fast"}, SIGINT, At::FifoFlowing,
         FifoWriter::EndlessSilence},
        {"play of a FLAC stream whose writer stalls", {"play", "{FIFO}", "--fast"}, SIGTERM, At::FifoStall,
         FifoWriter::FlacStalls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = (m_dir / c.File).string();
        const std::string fifo = (m_dir / "in.wav").string();
        fs::remove(file);
        fs::remove(fifo);
        std::vector<std::string> args = c.Args;
        for (std::string& a : args) a = a == "{FILE}" ? file : a == "{FIFO}" ? fifo : a;
        if (std::find(c.Args.begin(), c.Args.end(), "{FIFO}") != c.Args.end()) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        const bool record = args[0] == "record";
        // Every case but a record's stream and a FIFO no writer opens starts where the program
        // stopped itself before its stream: its stop signals are taken by then (from its first
        // instant), a play has its file's header, and the play of a file what it read of it.
        const bool stops = !(record && c.When == At::Streaming) && c.When != At::FifoWait;
        const Child child = Spawn(args, RLIM_INFINITY, nullptr, false, stops);
        const pid_t writer = StartFifoWriter(fifo, c.Writer, flac);
        // Each state within a minute, a bound the slowest machine meets with room.
        const auto within = [](const auto& state) { return Within(std::chrono::seconds(60), state); };
        bool reached = true;
        if (stops) {
            reached = StoppedBeforeStream(child);
            const long long read = ReadOffset(child.Pid, args[1]);
            if (c.When == At::StreamStart) {
                SignalBeforeStream(child, c.Signal);
            } else {
                kill(child.Pid, SIGCONT);
            }
            if (c.When == At::Streaming) {
                reached = reached && within([&] { return ReadOffset(child.Pid, args[1]) >= read + 96000; });
            } else if (c.When == At::FifoStall) {
                reached = reached && within([&] { return WaitsForFifoData(child.Pid, child.Out); });
            } else if (c.When == At::FifoFlowing) {
                // The FIFO, the pipe behind it and the buffer between them hold 64 KiB each.
                reached = reached && within([&] { return WrittenBy(writer) > 3 * 65536 + 192000; });
            }
        } else if (c.When == At::FifoWait) {
            reached = within([&] { return ThreadNamed(child.Pid, "kvx fifo") > 0; });
        } else {
            // A record streams once its file has its name.
            reached = within([&] { return fs::exists(file); });
        }
        EXPECT_TRUE(reached);
        if (c.When != At::StreamStart) kill(child.Pid, c.Signal);
        const auto [output, code] = Finish(child);
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        EXPECT_EQ(code, 128 + c.Signal) << output;
        const std::string name = SignalText(c.Signal);
        if (record && c.When == At::Streaming) {
            const long long held = NumberAfter(output, "stopped by " + name + ": the file holds the ");
            EXPECT_GT(held, 0) << output;
            EXPECT_EQ(FramesOf(file), held) << output;
        } else if (record) {
            EXPECT_NE(output.find("nothing recorded: no file was made\n"), std::string::npos) << output;
            EXPECT_NE(output.find("stopped by " + name + " before any audio came\n"), std::string::npos) << output;
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_NE(output.find("stopped by " + name + c.Stopped), std::string::npos) << output;
            EXPECT_NE(output.find(c.Verdict), std::string::npos) << output;
            EXPECT_EQ(output.find("kvx play: "), std::string::npos) << output;
            // A stream stopped before it ran announced no transfer ring.
            EXPECT_EQ(output.find(" x 0 ms"), std::string::npos) << output;
        }
    }
}

// Whether the process holds a file of the folder open (one without a name too).
bool HoldsOpenIn(pid_t pid, const fs::path& folder)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec).parent_path() == folder) return true;
    }
    return false;
}

// The frames a WAV or AIFF header of 16-bit mono gives, and the frames the file holds after it;
// {-1, -1} where its audio chunk is not there (yet).
std::pair<long long, long long> HeaderAndHeldFrames(const std::string& path)
{
    const std::string bytes = Slurp(path);
    const auto word = [&bytes](size_t at, bool bigEndian) {
        long long v = 0;
        for (size_t i = 0; i < 4; ++i) v |= static_cast<long long>(static_cast<uint8_t>(bytes[at + i])) << (8 * (bigEndian ? 3 - i : i));
        return v;
    };
    if (bytes.rfind("RIFF", 0) == 0) {
        const size_t data = bytes.find("data", 12);
        if (data == std::string::npos || bytes.size() < data + 8) return {-1, -1};
        return {word(data + 4, false) / 2, static_cast<long long>(bytes.size() - data - 8) / 2};
    }
    const size_t comm = bytes.find("COMM");
    const size_t ssnd = bytes.find("SSND");
    if (comm == std::string::npos || ssnd == std::string::npos || bytes.size() < ssnd + 16) return {-1, -1};
    return {word(comm + 10, true), static_cast<long long>(bytes.size() - ssnd - 16) / 2};
}

// A record killed (SIGKILL, which no program can take) leaves nothing beside FILE: before any
// audio came (where the program stopped itself before its stream, its new file open), FILE as it
// was; once audio came, the recording under FILE's name, whose WAV or AIFF header, kept up to date
// as the recording goes, counts the frames it held at the last update.
TEST_F(KvxTruthTest, AKilledRecordLeavesNothingBesideItsFileAndAHeaderThatCounts)
{
    const struct {
        const char* Name;
        bool AudioCame;
    } cases[] = {{"old.wav", false}, {"old.wav", true}, {"old.aiff", true}};
    const std::string older = "an older recording";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.AudioCame ? ", once audio came" : ", before audio came"));
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        std::ofstream(path, std::ios::binary) << older;
        // On the wall clock: the recording goes at the pace of real time.
        const Child child = Spawn({"record", path, "--seconds", "60"}, RLIM_INFINITY, nullptr, false, !c.AudioCame);
        // Each state within a minute, a bound the slowest machine meets with room.
        const auto within = [](const auto& state) { return Within(std::chrono::seconds(60), state); };
        long long seen = 0;  // frames the file held, which the header must come to count
        if (c.AudioCame) {
            EXPECT_TRUE(within([&] { return (seen = HeaderAndHeldFrames(path).second) >= 4800; }));
            EXPECT_TRUE(within([&] { return HeaderAndHeldFrames(path).first >= seen; }));
        } else {
            EXPECT_TRUE(StoppedBeforeStream(child));
            EXPECT_TRUE(HoldsOpenIn(child.Pid, folder));
        }
        kill(child.Pid, SIGKILL);
        const auto [output, code] = Finish(child);
        EXPECT_EQ(code, -1) << output;
        EXPECT_EQ(Names(folder), std::vector<std::string>{c.Name});
        if (!c.AudioCame) {
            EXPECT_EQ(Slurp(path), older);
            continue;
        }
        const auto [counted, held] = HeaderAndHeldFrames(path);
        EXPECT_GE(counted, seen);
        EXPECT_LE(counted, held);
        EXPECT_EQ(FramesOf(path), counted);
    }
}

// However fast the audio comes, a record killed at any moment (SIGKILL, here once its file holds
// 20 s of audio, wherever that finds the stream on a machine of any speed) leaves a WAV or AIFF
// header that counts all the file holds but for half a second at most, plain or --asio.
TEST_F(KvxTruthTest, AKilledFastRecordsHeaderCountsAllItsAudioButHalfASecond)
{
    const struct {
        const char* Name;
        bool Asio;
    } cases[] = {{"fast.wav", false}, {"fast.aiff", false}, {"fast.wav", true}};
    constexpr long long RATE = 48000;  // of the built-in headsets' microphones, 16-bit mono
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Asio ? ", ASIO" : ", plain"));
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        std::vector<std::string> args = {"record", path, "--seconds", "3600", "--fast"};
        if (c.Asio) args.push_back("--asio");
        const Child child = Spawn(args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const auto grown = [&path] {
            std::error_code ec;
            const uintmax_t size = fs::file_size(path, ec);
            return !ec && size >= static_cast<uintmax_t>(20 * RATE * 2);
        };
        while (!grown() && std::chrono::steady_clock::now() < deadline) usleep(2000);
        ASSERT_TRUE(grown());
        kill(child.Pid, SIGKILL);
        const auto [output, code] = Finish(child);
        EXPECT_EQ(code, -1) << output;
        EXPECT_EQ(Names(folder), std::vector<std::string>{c.Name});
        const auto [counted, held] = HeaderAndHeldFrames(path);
        EXPECT_GE(held, 20 * RATE);
        EXPECT_LE(counted, held);
        EXPECT_GE(counted, held - RATE / 2) << "the header counts " << counted << " of the " << held << " frames held";
        EXPECT_EQ(FramesOf(path), counted);
    }
}

// The frames a WAV or AIFF header gives (COMM's count, or the data chunk's size in frames of
// `frameBytes`), the size its audio chunk gives to its audio, and the bytes the file holds after
// that chunk's header; all -1 where there is no such chunk.
struct AudioChunk {
    long long HeaderFrames = -1;
    long long Size = -1;
    long long Held = -1;
};

AudioChunk AudioChunkOf(const std::string& path, long long frameBytes)
{
    const std::string bytes = Slurp(path);
    const auto word = [&bytes](size_t at, bool bigEndian) {
        long long v = 0;
        for (size_t i = 0; i < 4; ++i) v |= static_cast<long long>(static_cast<uint8_t>(bytes[at + i])) << (8 * (bigEndian ? 3 - i : i));
        return v;
    };
    AudioChunk chunk;
    if (bytes.rfind("RIFF", 0) == 0) {
        const size_t data = bytes.find("data", 12);
        if (data == std::string::npos || bytes.size() < data + 8) return chunk;
        chunk.Size = word(data + 4, false);
        chunk.HeaderFrames = chunk.Size / frameBytes;
        chunk.Held = static_cast<long long>(bytes.size() - data - 8);
        return chunk;
    }
    const size_t comm = bytes.find("COMM");
    const size_t ssnd = bytes.find("SSND");
    if (comm == std::string::npos || ssnd == std::string::npos || bytes.size() < ssnd + 16) return chunk;
    chunk.HeaderFrames = word(comm + 10, true);
    chunk.Size = word(ssnd + 4, true) - 8;  // after its offset and block size
    chunk.Held = static_cast<long long>(bytes.size() - ssnd - 16);
    return chunk;
}

// A file-size limit that cuts a recording in the middle of a sample leaves a file that ends with
// its last whole frame, which its header counts, and after it the chunk's pad byte where their
// bytes are odd and the limit left room for it: 16-bit mono cut inside a sample, and 24-bit mono
// (in 32 on the wire) whose whole frames come to an odd count of bytes, WAV and AIFF. No header
// counts the pad byte as audio, or in the chunk's size, and every reader, kvx's own play too,
// reads the file as whole.
TEST_F(KvxTruthTest, ARecordingCutInsideAFrameCountsItsWholeFrames)
{
    const std::string quirk = std::string(KVX_PROFILE_DIR) + "/uac2-asio-quirk.json";
    const struct {
        const char* Name;
        std::string Device;  // empty: the built-in headset
        rlim_t Limit;
        long long FrameBytes;
        bool Odd;     // the whole frames' bytes are odd
        bool Padded;  // and the limit leaves room for the pad byte after them
    } cases[] = {
        {"cut.aiff", "", 8191, 2, false, false},
        {"cut.wav", "", 8191, 2, false, false},
        {"cut24.aiff", quirk, 8195, 3, true, true},
        {"cut24.wav", quirk, 8191, 3, true, true},
        // The limit ends the file with its last whole frame (a header of 54 and 104 bytes).
        {"nopad24.aiff", quirk, 54 + 3 * 2713, 3, true, false},
        {"nopad24.wav", quirk, 104 + 3 * 2695, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path folder = FreshOut();
        const std::string path = (folder / c.Name).string();
        std::vector<std::string> args = {"record", path, "--seconds", "0.5", "--fast"};
        if (!c.Device.empty()) args.insert(args.end(), {"--device", c.Device});
        const auto [output, code] = Finish(Spawn(args, c.Limit));
        EXPECT_EQ(code, 1) << output;
        const long long frames = NumberAfter(output, ": File too large; the file holds the ");
        ASSERT_GT(frames, 0) << output;
        const AudioChunk chunk = AudioChunkOf(path, c.FrameBytes);
        EXPECT_EQ(chunk.HeaderFrames, frames);
        EXPECT_EQ((frames * c.FrameBytes) % 2 == 1, c.Odd);
        EXPECT_EQ(chunk.Held, frames * c.FrameBytes + (c.Padded ? 1 : 0));
        EXPECT_EQ(chunk.Size, frames * c.FrameBytes);
        EXPECT_EQ(FramesOf(path), frames);
        EXPECT_EQ(SoxFrames(path), frames);
        const KvxRun play = KvxFast({"play", path});
        EXPECT_EQ(play.Code, 0) << play.Err;
        EXPECT_EQ(play.Err, "");
        EXPECT_NE(play.Out.find("wire matches: " + std::to_string(frames) + " frames\n"), std::string::npos) << play.Out;
    }
}

// A write to standard output that fails fails the run, whatever the command and though all else
// went well: into a full device, or into a file past the process's file-size limit (with SIGXFSZ
// as a shell leaves it, which would end the program), one line on stderr naming it, exit 1. With
// its reader gone, every command ends as a filter does, by SIGPIPE and without a word; a record
// finishes its file first. (The recording itself is well within the limit.)
TEST_F(KvxTruthTest, AWriteToStandardOutputThatFailsFailsTheRun)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    const std::string sample = (fs::path(KVX_PROFILE_DIR).parent_path().parent_path() / "samples" /
                                "sine-440hz-48k-16bit-stereo.wav")
                                   .string();
    const std::string recording = (m_dir / "r.wav").string();
    const std::string limited = (m_dir / "out.txt").string();
    constexpr rlim_t LIMIT = 65536;
    const struct {
        std::vector<std::string> Args;
        const char* Command;  // as the line names it
    } cases[] = {
        {{"describe"}, "kvx describe"},
        {{"describe", "--text"}, "kvx describe"},
        {{"describe", "--help"}, "kvx describe"},
        {{"play", sample, "--fast"}, "kvx play"},
        {{"record", recording, "--seconds", "0.1", "--fast"}, "kvx record"},
        {{"--help"}, "kvx"},
        {{"play", "--help"}, "kvx play"},
        {{"--version"}, "kvx"},
    };
    enum class Sink { Full, PastTheLimit, ReaderGone };
    for (const auto& c : cases) {
        for (const Sink sink : {Sink::Full, Sink::PastTheLimit, Sink::ReaderGone}) {
            SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : "") +
                         (sink == Sink::Full ? ", full" : sink == Sink::PastTheLimit ? ", past the limit" : ", reader gone"));
            fs::remove(recording);
            int out = -1;
            if (sink == Sink::Full) {
                out = open("/dev/full", O_WRONLY | O_CLOEXEC);
            } else if (sink == Sink::PastTheLimit) {
                // Already as long as the limit: any write to it passes it.
                std::ofstream(limited, std::ios::binary) << std::string(LIMIT, 'x');
                out = open(limited.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            } else {
                int ends[2];
                ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                close(ends[0]);
                out = ends[1];
            }
            ASSERT_GE(out, 0);
            int err[2];
            ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(out, STDOUT_FILENO);
                dup2(err[1], STDERR_FILENO);
                signal(SIGPIPE, SIG_DFL);
                signal(SIGXFSZ, SIG_DFL);
                const rlimit limit{LIMIT, LIMIT};
                setrlimit(RLIMIT_FSIZE, &limit);
                std::vector<char*> argv{const_cast<char*>(KVX_PROGRAM)};
                for (const std::string& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execv(KVX_PROGRAM, argv.data());
                _exit(127);
            }
            close(out);
            close(err[1]);
            std::string said;
            char buffer[512];
            for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
            close(err[0]);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (sink == Sink::ReaderGone) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
                EXPECT_EQ(said, "");
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
                EXPECT_EQ(said, std::string(c.Command) + ": cannot write to standard output: " +
                                    std::strerror(sink == Sink::Full ? ENOSPC : EFBIG) + "\n");
            }
            if (c.Args[0] == "record") {
                EXPECT_EQ(FramesOf(recording), 4800);
            }
        }
    }
}

// A record of FILE removes the hidden new files that records of FILE killed while theirs had its
// hidden name left beside it, and nothing else: only names of that form, only regular files, only
// where that process no longer runs and no process holds the file.
TEST_F(KvxTruthTest, ARecordRemovesWhatKilledRecordsOfItsFileLeftBeside)
{
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const fs::path folder = FreshOut();
    const std::vector<std::string> removed = {".rec.wav.kvx-" + dead + "-0", ".rec.wav.kvx-" + dead + "-12"};
    std::vector<std::string> kept = {".rec.wav.kvx-1-0",  // a process that runs
                                     ".rec.wav.kvx-" + dead + "-1",  // held (below)
                                     ".rec.wav.kvx-" + dead + "-0.wav",
                                     ".rec.wav.kvx-" + dead,
                                     ".rec.wav.kvx-x" + dead + "-0",
                                     ".other.wav.kvx-" + dead + "-0",
                                     "rec.wav.kvx-" + dead + "-0"};
    for (const auto& names : {removed, kept}) {
        for (const std::string& name : names) std::ofstream(folder / name) << "left";
    }
    fs::create_directory(folder / (".rec.wav.kvx-" + dead + "-2"));
    kept.push_back(".rec.wav.kvx-" + dead + "-2");
    const int held = open((folder / kept[1]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const KvxRun run = KvxFast({"record", (folder / "rec.wav").string(), "--seconds", "0.01"});
    close(held);
    EXPECT_EQ(run.Code, 0) << run.Err;
    kept.push_back("rec.wav");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(folder), kept);
}

// The number of the system call the process's main thread is blocked in; -1 while it runs, -2
// where the system does not tell.
long BlockedIn(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return !in ? -2 : in >> call ? call : -1;
}

// Whether the thread (a process's id names its main thread) is blocked in one of `calls`; where
// the system does not tell the call, whether it is blocked at all.
bool BlockedInOneOf(pid_t tid, std::initializer_list<long> calls)
{
    const long call = BlockedIn(tid);
    if (call == -2) return StateOf(tid) == 'S';
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Whether the thread waits in poll for its descriptors (in ppoll, where the system has no poll).
bool WaitsInPoll(pid_t tid)
{
#ifdef SYS_poll
    return BlockedInOneOf(tid, {SYS_poll, SYS_ppoll});
#else
    return BlockedInOneOf(tid, {SYS_ppoll});
#endif
}

// Whether a play of a FIFO has taken all that the FIFO's writer gave and waits for more: nothing is
// left in the FIFO, the thread that carries the FIFO's bytes waits for more of them (holding
// none: it would not wait with bytes in hand for room in a pipe that a reader has emptied) and a
// thread waits in a read of the pipe they come by.
bool TookAllOfFifo(const Child& child, const std::string& fifo)
{
    const int probe = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int left = -1;
    const bool empty = probe >= 0 && ioctl(probe, FIONREAD, &left) == 0 && left == 0;
    if (probe >= 0) close(probe);
    const pid_t pump = ThreadNamed(child.Pid, "kvx fifo");
    return empty && pump > 0 && WaitsInPoll(pump) && WaitsForFifoData(child.Pid, child.Out);
}

// A signal that comes once a FIFO's header has (and no audio yet) stops the play as any play is
// stopped, not as one whose file gave no header: a WAV's header, read by libsndfile, or a FLAC
// stream's, read by libFLAC. It comes once the play is known to have taken the header and to wait
// for what follows, whatever the machine's speed.
TEST_F(KvxTruthTest, ASignalAfterAFifosHeaderStopsThePlay)
{
    const FlacFixture flac = EncodeFlac(16, 4800, false);
    const struct {
        const char* Name;
        std::string Header;
    } headers[] = {
        {"WAV", std::string(STREAMING_WAV_HEADER.begin(), STREAMING_WAV_HEADER.end())},
        {"FLAC", flac.Bytes.substr(0, flac.FrameAt[0])},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(h.Name);
        const std::string fifo = (m_dir / "header").string();
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const Child child = Spawn({"play", fifo, "--fast"});
        // Each state within a minute, a bound the slowest machine meets with room.
        ASSERT_TRUE(
            Within(std::chrono::seconds(60), [&] { return Catches(child.Pid, SIGTERM) && HoldsOpen(child.Pid, fifo); }));
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, h.Header.data(), h.Header.size()), static_cast<ssize_t>(h.Header.size()));
        EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return TookAllOfFifo(child, fifo); }));
        kill(child.Pid, SIGTERM);
        const auto [output, code] = Finish(child);
        close(writer);
        EXPECT_EQ(code, 128 + SIGTERM) << output;
        EXPECT_NE(output.find("stopped by SIGTERM after reading 0 frames of the file"), std::string::npos) << output;
        EXPECT_EQ(output.find("gave its header"), std::string::npos) << output;
    }
}

// The id of the process's thread of that name; -1 for none.
pid_t ThreadNamed(pid_t pid, const std::string& name)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return -1;
}

// A thread's processor time (in clock ticks) and the times it was switched to (each wake).
std::pair<long long, long long> UseOf(pid_t pid, pid_t tid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    const std::string stat = Slurp(task + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from its third field, the state
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stoll(field);  // utime, stime
    }
    std::ifstream status(task + "/status");
    long long switches = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) switches += std::stoll(line.substr(line.find(':') + 1));
    }
    return {ticks, switches};
}

// A `play` of a FIFO that no writer opens waits without waking: its own threads (the one that
// waits for the file's header and the one that waits for the FIFO) stay blocked, whatever the
// time, and a signal still ends the wait at once. (The machine's service thread, which paces the
// simulated clock, keeps its own pace.) They are watched from the moment both are known to wait,
// whatever the machine's speed: the main thread for the header (on a condition, a futex) and the
// FIFO's thread for the FIFO (in poll).
TEST_F(KvxTruthTest, AFifoNoWriterOpensIsWaitedForWithoutWaking)
{
    const std::string fifo = (m_dir / "unopened.wav").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Child child = Spawn({"play", fifo});
    pid_t pump = -1;
    // Within a minute, a bound the slowest machine meets with room.
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
        pump = ThreadNamed(child.Pid, "kvx fifo");
        return pump > 0 && Catches(child.Pid, SIGTERM) && BlockedInOneOf(child.Pid, {SYS_futex}) && WaitsInPoll(pump);
    }));
    const auto mainBefore = UseOf(child.Pid, child.Pid);
    const auto pumpBefore = UseOf(child.Pid, pump);
    // Two seconds or more (a busy machine may give the test its turn later), in which a wait that
    // wakes on a timer would wake again and again.
    sleep(2);
    const auto mainAfter = UseOf(child.Pid, child.Pid);
    const auto pumpAfter = UseOf(child.Pid, pump);
    const long long wakes = mainAfter.second - mainBefore.second + pumpAfter.second - pumpBefore.second;
    const double cpuMs = 1000.0 * static_cast<double>(mainAfter.first - mainBefore.first + pumpAfter.first - pumpBefore.first) /
                         static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LE(wakes, 3);
    EXPECT_LT(cpuMs, 50.0);
    kill(child.Pid, SIGTERM);
    const auto [output, code] = Finish(child);
    EXPECT_EQ(code, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("stopped by SIGTERM before " + fifo + " gave its header\n"), std::string::npos) << output;
}

// A FIFO whose writer pauses in the middle, played in real time (plain and ASIO): the stream waits
// for it, exact but late, and the summary puts the lateness down to the input, not to the machine.
// A pause after a FLAC stream's header, before its first frame, comes before the stream starts:
// nothing is late, neither the input nor the machine. Whatever the machine's speed, the pause is a
// second from the moment the play is known to have taken all the writer gave and to wait for more,
// and the play stops itself before its stream, so that the test knows when the stream starts.
TEST_F(KvxTruthTest, AFifoWriterThatPausesIsNamedAsWhyTheRunWasLate)
{
    const FlacFixture flac = EncodeFlac(16, 4800);
    const struct {
        const char* Name;
        FifoWriter Writer;
        bool Asio;
        std::string Verdict;
        bool Late;
    } cases[] = {
        {"a pause while the stream runs", FifoWriter::Pauses, false, "wire matches: 76800 frames\n", true},
        {"a pause while the stream runs, ASIO", FifoWriter::Pauses, true, "wire matches: 76800 frames\n", true},
        {"a pause before the first FLAC frame", FifoWriter::FlacPausesAfterHeader, false, "wire matches: 4800 frames\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string fifo = (m_dir / "paused").string();
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {"play", fifo};
        if (c.Asio) args.push_back("--asio");
        const Child child = Spawn(args, RLIM_INFINITY, nullptr, false, true);
        const pid_t writer = StartFifoWriter(fifo, c.Writer, flac);
        // The writer's pause: a second once it stopped itself and the play took all it gave (each
        // within a minute, a bound the slowest machine meets with room).
        const auto holdWriter = [&] {
            EXPECT_TRUE(Within(std::chrono::seconds(60),
                               [&] { return StateOf(writer) == 'T' && TookAllOfFifo(child, fifo); }));
            sleep(1);
            kill(writer, SIGCONT);
        };
        std::chrono::steady_clock::time_point streamed;  // when the program went on to its stream
        if (c.Late) {
            EXPECT_TRUE(StoppedBeforeStream(child));
            kill(child.Pid, SIGCONT);
            holdWriter();
        } else {
            // The FLAC header's pause comes while the program opens the file.
            holdWriter();
            EXPECT_TRUE(StoppedBeforeStream(child));
            streamed = std::chrono::steady_clock::now();
            kill(child.Pid, SIGCONT);
        }
        const auto [output, code] = Finish(child);
        const double sinceStreamMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - streamed).count();
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find(c.Verdict), std::string::npos) << output;
        if (c.Late) {
            // (A machine loaded beyond the stall may say that it lagged as well.)
            EXPECT_NE(output.find("the input stalled: a read of the file waited "), std::string::npos) << output;
        } else {
            // The second the writer paused is nobody's lag: the clock fell behind by no more than
            // the wall time since the stream began, however late a busy machine made it.
            EXPECT_EQ(output.find("the input stalled"), std::string::npos) << output;
            const long long behind = NumberAfter(output, "behind real time: max ");
            EXPECT_GE(behind, 0) << output;
            EXPECT_LE(behind, sinceStreamMs + 1) << output;
        }
    }
}

}  // namespace
}  // namespace kvxtest
