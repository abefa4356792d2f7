#include "tools/AudioFile.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/FlacCodec.h"

namespace kvx {
namespace {

// Bits of an integer encoding; 0 for one read as float.
int IntegerWidth(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_DWVW_16: return 16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

// libsndfile plays what a file holds and notes in its log where the header promises more audio
// than the file has: "data : 4800 (should be 956)" (WAV), "SSND : ..." (AIFF), "Data Size :
// ..." (AU); W64 and RF64 give only the data chunk's size beside the file's "Length". Such a
// file plays what it holds, with the note. A data size of 0xFFFFFFFF (-1 in AU's log) is a
// stream's header, written before its length was known: it promises nothing (*unstated).
bool TruncatedData(SNDFILE* sf, int format, std::string* error, bool* unstated)
{
    // Bytes of a chunk's size that are not audio: SSND's offset and block size, a W64 chunk's
    // own header.
    const int major = format & SF_FORMAT_TYPEMASK;
    char log[16384] = {};
    sf_command(sf, SFC_GET_LOG_INFO, log, sizeof log);
    unsigned long long length = 0;
    unsigned long long claimed = 0;  // a data chunk's size given without a check of its own
    for (const char* line = log; line != nullptr && *line != '\0';) {
        while (*line == ' ') ++line;
        char tag[32] = {};
        unsigned long long promised = 0, held = 0;
        const int got = std::sscanf(line, "%31[^:\n] : %llu (should be %llu)", tag, &promised, &held);
        std::string name(tag);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        const bool data = name == "data" || name == "SSND" || name == "Data Size" || name == "Data size";
        if (got >= 2 && data && (promised == 0xFFFFFFFFull || promised == ~0ull)) {
            *unstated = true;
            return false;
        }
        const unsigned long long extra = name == "SSND" ? 8 : major == SF_FORMAT_W64 && name == "data" ? 24 : 0;
        promised -= std::min(promised, extra);
        held -= std::min(held, extra);
        if (got == 3 && data && held < promised) {
            *error = "truncated data: the header gives " + std::to_string(promised) + " bytes of audio, the file holds " +
                     std::to_string(held);
            return true;
        }
        if (got >= 2 && name == "Length") length = promised;
        if (got == 2 && data) claimed = std::max(claimed, promised);
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    if (length != 0 && claimed > length) {
        *error = "truncated data: the header gives " + std::to_string(claimed) + " bytes of audio, the whole file is " +
                 std::to_string(length);
        return true;
    }
    return false;
}

// libsndfile's name of the encoding, where it is neither integer PCM nor float ("IMA ADPCM",
// "U-Law", "A-Law", "MPEG Layer III", ...); empty otherwise.
std::string EncodingName(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return {};
    default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) return info.name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", format & SF_FORMAT_SUBMASK);
    return std::string("encoding ") + hex;
}

// Every sample of a block to `BYTES`-byte containers, each clipped to [bottom, top] and shifted
// `up` bits to the container's top, little-endian; `next` gives sample i at the stream's width.
// The container's width is a template argument, so that each sample is stored whole; it returns
// the samples clipped.
template <int BYTES, typename Next>
uint64_t PutSamples(uint8_t* out, size_t count, int64_t top, int64_t bottom, int up, Next next)
{
    uint64_t clips = 0;
    for (size_t i = 0; i < count; ++i) {
        int64_t v = next(i);
        if (v > top || v < bottom) {
            ++clips;
            v = v > top ? top : bottom;
        }
        const auto word = static_cast<uint32_t>(static_cast<int32_t>(v << up));
        uint8_t* sample = out + i * BYTES;
        sample[0] = static_cast<uint8_t>(word);
        if constexpr (BYTES > 1) sample[1] = static_cast<uint8_t>(word >> 8);
        if constexpr (BYTES > 2) sample[2] = static_cast<uint8_t>(word >> 16);
        if constexpr (BYTES > 3) sample[3] = static_cast<uint8_t>(word >> 24);
    }
    return clips;
}

template <typename Next>
uint64_t PutSamples(int bytes, uint8_t* out, size_t count, int64_t top, int64_t bottom, int up, Next next)
{
    switch (bytes) {
    case 1: return PutSamples<1>(out, count, top, bottom, up, next);
    case 2: return PutSamples<2>(out, count, top, bottom, up, next);
    case 3: return PutSamples<3>(out, count, top, bottom, up, next);
    default: return PutSamples<4>(out, count, top, bottom, up, next);
    }
}

// What is wrong with a file to play, said before libsndfile tries it (its own words for these
// name its internals); empty when it is a file or a FIFO that can be read, and *fifo says which.
std::string UnreadablePath(const std::string& path, bool* fifo)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::string("no such file") : std::string("cannot be read: ") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a directory, not a sound file";
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return "is neither a regular file nor a FIFO";
    if (access(path.c_str(), R_OK) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    *fifo = S_ISFIFO(st.st_mode);
    return {};
}

// libsndfile's refusal of a file it was given, in the program's words.
std::string OpenRefusal()
{
    const std::string detail = sf_strerror(nullptr);
    switch (sf_error(nullptr)) {
    case SF_ERR_UNRECOGNISED_FORMAT: return "not a sound file in a format libsndfile reads";
    case SF_ERR_UNSUPPORTED_ENCODING: return "an encoding libsndfile does not read (" + detail + ")";
    case SF_ERR_MALFORMED_FILE: return "a malformed sound file (" + detail + ")";
    default: return "cannot be read (" + detail + ")";
    }
}

// How long a pump given a stop flag without a descriptor waits at a time before it looks at it.
constexpr int PUMP_POLL_MS = 50;

// An ID3v2 tag (metadata some programs put before audio of any format) starts with a header of
// ten bytes: "ID3", the version (two bytes, neither 0xFF), flags, and the size of what follows
// in four bytes of seven bits each; a footer of ten bytes follows where the flags say so.
constexpr size_t ID3V2_HEADER_BYTES = 10;

// Whether the first `count` bytes of `head` can start an ID3v2 tag's header.
bool MayStartId3v2(const unsigned char* head, size_t count)
{
    static constexpr char MAGIC[] = "ID3";
    for (size_t i = 0; i < count && i < ID3V2_HEADER_BYTES; ++i) {
        if (i < 3 ? head[i] != static_cast<unsigned char>(MAGIC[i]) : i < 5 ? head[i] == 0xFF : i >= 6 && head[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

// The bytes of the ID3v2 tag whose header is `head` (ID3V2_HEADER_BYTES), header and footer
// included; 0 when it is no such header.
uint64_t Id3v2Length(const unsigned char* head)
{
    if (!MayStartId3v2(head, ID3V2_HEADER_BYTES)) return 0;
    uint64_t size = 0;
    for (size_t i = 6; i < ID3V2_HEADER_BYTES; ++i) size = size << 7 | head[i];
    return ID3V2_HEADER_BYTES + size + ((head[5] & 0x10) != 0 ? ID3V2_HEADER_BYTES : 0);
}

// Where the file `fd` holds FLAC: the offset of its "fLaC", at the file's start or after the
// ID3v2 tags there (all of them, footers too, as the FIFO's pump passes them over: libFLAC's
// decoder passes over only one); -1 for a file that holds no FLAC.
off_t FlacStart(int fd)
{
    unsigned char head[ID3V2_HEADER_BYTES];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, head, sizeof head, at);
        if (got < 4) return -1;
        const uint64_t tag = got == static_cast<ssize_t>(sizeof head) ? Id3v2Length(head) : 0;
        if (tag == 0) return std::memcmp(head, "fLaC", 4) == 0 ? at : -1;
        at += static_cast<off_t>(tag);
    }
}

// Passes over the ID3v2 tags at the start of a stream read a piece at a time, so that what follows
// them says what the stream is, as in a file: a reader of a file passes over them itself.
class TagSkipper {
public:
    // Appends to *out what of `bytes` is not a tag's; a start that may be a tag's header is held
    // until it is known.
    void Pass(const char* bytes, size_t count, std::vector<char>* out)
    {
        size_t at = 0;
        while (!m_done && at < count) {
            if (m_skip != 0) {
                const auto n = static_cast<size_t>(std::min<uint64_t>(m_skip, count - at));
                m_skip -= n;
                at += n;
                continue;
            }
            const size_t n = std::min(ID3V2_HEADER_BYTES - m_head.size(), count - at);
            m_head.insert(m_head.end(), bytes + at, bytes + at + n);
            at += n;
            if (!MayStartId3v2(m_head.data(), m_head.size())) {
                Flush(out);
            } else if (m_head.size() == ID3V2_HEADER_BYTES) {
                m_skip = Id3v2Length(m_head.data()) - ID3V2_HEADER_BYTES;
                m_head.clear();
            }
        }
        out->insert(out->end(), bytes + at, bytes + count);
    }
    // At the stream's end: what was held, which was no tag.
    void Flush(std::vector<char>* out)
    {
        out->insert(out->end(), m_head.begin(), m_head.end());
        m_head.clear();
        m_done = true;
    }

private:
    std::vector<unsigned char> m_head;
    uint64_t m_skip = 0;
    bool m_done = false;
};

}  // namespace

// A FIFO's bytes, carried to the pipe libsndfile reads by a thread that blocks until there is
// something to carry or a stop: once stopped it closes its end of the pipe, and libsndfile reads
// the end of the file. ID3v2 tags at the stream's start are passed over (holding one would take
// memory its header decides); the first bytes after them, which say whether it is FLAC, are kept
// for the reader to see.
class AudioReader::FifoPump {
public:
    static constexpr size_t HEAD_BYTES = 4;

    FifoPump(int fifo, int pipe, const std::atomic<bool>* stop, int stopFd)
        : m_fifo(fifo), m_pipe(pipe), m_stop(stop), m_stopFd(stopFd), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~FifoPump()
    {
        m_quit = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = m_wake >= 0 ? write(m_wake, &one, sizeof one) : 0;
        m_thread.join();
        close(m_fifo);
        if (m_wake >= 0) close(m_wake);
    }
    FifoPump(const FifoPump&) = delete;
    FifoPump& operator=(const FifoPump&) = delete;

    // The stream's first HEAD_BYTES bytes after its tags, or fewer once the pump ended (a stop,
    // the writer gone): it waits no longer than the pump runs.
    std::string Head()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_headKnown.wait(lock, [this] { return m_headDone; });
        return m_head;
    }

private:
    void KeepHead(const char* bytes, size_t count, bool done)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_headDone) return;
        if (count != 0) m_head.append(bytes, std::min(count, HEAD_BYTES - m_head.size()));
        m_headDone = done || m_head.size() == HEAD_BYTES;
        if (m_headDone) m_headKnown.notify_all();
    }

    bool Stopped() const { return m_quit.load() || (m_stop != nullptr && m_stop->load()); }
    void Run()
    {
        pthread_setname_np(pthread_self(), "kvx fifo");
        // A reader that went away is a failed write here, not a signal for the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // It waits without end for the FIFO's bytes, room in the pipe, the reader's end or a
        // stop; only a stop flag that raises no descriptor is looked at every PUMP_POLL_MS.
        const bool blocks = m_wake >= 0 && (m_stop == nullptr || m_stopFd >= 0);
        std::vector<char> input(1 << 16);
        std::vector<char> buffer;  // what is carried to the pipe
        buffer.reserve(input.size() + ID3V2_HEADER_BYTES);
        TagSkipper tags;
        size_t have = 0, at = 0;
        bool ended = false;  // the writer closed the FIFO: what is left of buffer is the last
        while (!Stopped() && !(ended && at == have)) {
            pollfd p[3] = {};
            p[0].fd = at == have ? m_fifo : m_pipe;
            p[0].events = at == have ? POLLIN : POLLOUT;
            p[1].fd = m_wake;
            p[1].events = POLLIN;
            p[2].fd = m_stopFd;
            p[2].events = POLLIN;
            if (poll(p, 3, blocks ? -1 : PUMP_POLL_MS) <= 0 || p[0].revents == 0) continue;
            if (at == have) {
                const ssize_t n = read(m_fifo, input.data(), input.size());
                buffer.clear();
                if (n > 0) {
                    tags.Pass(input.data(), static_cast<size_t>(n), &buffer);
                } else if (n == 0 || errno != EAGAIN) {
                    tags.Flush(&buffer);  // the writer closed the FIFO: its end
                    ended = true;
                }
                have = buffer.size();
                at = 0;
                if (have != 0) KeepHead(buffer.data(), have, false);
            } else {
                const ssize_t n = write(m_pipe, buffer.data() + at, have - at);
                if (n > 0) {
                    at += static_cast<size_t>(n);
                } else if (errno != EAGAIN) {
                    break;
                }
            }
        }
        close(m_pipe);
        KeepHead(nullptr, 0, true);
    }

    const int m_fifo;
    const int m_pipe;
    const std::atomic<bool>* m_stop;
    const int m_stopFd;
    const int m_wake;  // written when the pump is to quit
    std::atomic<bool> m_quit{false};
    std::mutex m_lock;
    std::condition_variable m_headKnown;
    std::string m_head;
    bool m_headDone = false;
    std::thread m_thread;
};


std::vector<uint8_t> ConvertToPcm(const AudioFile& file, int bits, int container, uint64_t* clipped)
{
    uint64_t clips = 0;
    const int bytes = container / 8;
    const size_t count = file.Width != 0 ? file.Samples.size() : file.Floats.size();
    std::vector<uint8_t> out(count * static_cast<size_t>(bytes));
    const int64_t top = (int64_t{1} << (bits - 1)) - 1;
    const int64_t bottom = -(int64_t{1} << (bits - 1));
    const int shift = 32 - bits;  // from left-justified 32 bits to `bits`
    const int up = container - bits;  // the valid bits sit at the top of the container
    if (file.Width != 0) {
        const int32_t* samples = file.Samples.data();
        if (shift > 0) {
            const int64_t half = int64_t{1} << (shift - 1);
            clips = PutSamples(bytes, out.data(), count, top, bottom, up,
                               [samples, half, shift](size_t i) { return (int64_t{samples[i]} + half) >> shift; });
        } else {
            clips = PutSamples(bytes, out.data(), count, top, bottom, up, [samples](size_t i) { return int64_t{samples[i]}; });
        }
    } else {
        const double* floats = file.Floats.data();
        const double scale = static_cast<double>(int64_t{1} << (bits - 1));
        const double limit = static_cast<double>(int64_t{1} << bits);
        clips = PutSamples(bytes, out.data(), count, top, bottom, up, [floats, scale, limit](size_t i) {
            // Held to twice full scale first: far beyond it (or NaN) llround has no defined result.
            const double x = floats[i] * scale;
            return std::isnan(x) ? int64_t{0} : static_cast<int64_t>(std::llround(std::clamp(x, -limit, limit)));
        });
    }
    if (clipped != nullptr) *clipped += clips;
    return out;
}

AudioReader::AudioReader() = default;

AudioReader::~AudioReader()
{
    // The pump first: it writes to the pipe libsndfile or the FLAC stream reads.
    m_pump.reset();
    m_flac.reset();
    if (m_flacFd >= 0) close(m_flacFd);
    if (m_file != nullptr) sf_close(m_file);
}

bool AudioReader::OpenFlac(int fd, SF_INFO* sf, std::string* error)
{
    m_flacFd = fd;
    m_flac = std::make_unique<FlacStreamReader>();
    int bits = 0;
    uint64_t total = 0;
    if (!m_flac->Open(fd, &sf->samplerate, &sf->channels, &bits, &total, error)) return false;
    sf->format = SF_FORMAT_FLAC | (bits == 8    ? SF_FORMAT_PCM_S8
                                   : bits == 16 ? SF_FORMAT_PCM_16
                                   : bits == 24 ? SF_FORMAT_PCM_24
                                                : SF_FORMAT_PCM_32);
    // A header written before the length was known gives none: libsndfile's count for that.
    sf->frames = total != 0 ? static_cast<sf_count_t>(total) : SF_COUNT_MAX;
    return true;
}

bool AudioReader::Open(const std::string& path, AudioFile* info, std::string* error, const std::atomic<bool>* stop,
                       int stopFd)
{
    bool isFifo = false;
    *error = UnreadablePath(path, &isFifo);
    if (!error->empty()) return false;
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    SF_INFO sf{};
    if (isFifo) {
        // Opened without waiting for a writer; the pump waits for one, as long as it is not stopped.
        const int fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int ends[2] = {-1, -1};
        if (fifo < 0 || pipe2(ends, O_CLOEXEC) != 0) {
            *error = std::string("cannot open the FIFO: ") + std::strerror(errno);
            if (fifo >= 0) close(fifo);
            return false;
        }
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        m_pump = std::make_unique<FifoPump>(fifo, ends[1], stop, stopFd);
        if (m_pump->Head() == "fLaC") {
            // libsndfile's FLAC decoder seeks, and loses sync on a pipe: the stream decoder needs
            // no seek.
            if (!OpenFlac(ends[0], &sf, error)) {
                if (stopped()) *error = "stopped before the file gave its header";
                return false;
            }
        } else {
            m_file = sf_open_fd(ends[0], SFM_READ, &sf, SF_TRUE);
        }
    } else {
        // FLAC as from a FIFO, through the same decoder: libsndfile's stops at the count its
        // header gives, refuses widths other than 8, 16 and 24 bits and passes over frames it
        // cannot decode without a word.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t flac = fd >= 0 ? FlacStart(fd) : -1;
        if (flac >= 0 && lseek(fd, flac, SEEK_SET) == flac) {
            if (!OpenFlac(fd, &sf, error)) return false;
        } else {
            if (fd >= 0) close(fd);
            m_file = sf_open(path.c_str(), SFM_READ, &sf);
        }
    }
    if (m_file == nullptr && m_flac == nullptr) {
        m_pump.reset();
        *error = stopped() ? "stopped before the file gave its header" : OpenRefusal();
        return false;
    }
    info->Rate = sf.samplerate;
    info->Channels = sf.channels;
    info->Frames = sf.frames > 0 ? static_cast<uint64_t>(sf.frames) : 0;
    info->Width = IntegerWidth(sf.format);
    info->SampleBits = m_flac != nullptr ? m_flac->SampleBits() : info->Width;
    info->Encoding = EncodingName(sf.format);
    // An MPEG decoder's count is an estimate from the stream's own header that counts the
    // encoder's delay and padding (within two MPEG frames of 1152 samples): a file that decodes
    // that much fewer is whole, one that decodes less is short.
    m_claimSlack = (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG ? 2 * 1152 : 0;
    m_channels = sf.channels;
    m_width = info->Width;
    if (sf.channels <= 0 || sf.samplerate <= 0) {
        *error = "the file has no channels or no sample rate";
        return false;
    }
    // A header that gives no length (a FLAC stream's, a streaming WAV or AU header's) claims
    // nothing. Through a pipe, whose length libsndfile cannot know, a header whose length it does
    // not read (W64's, a streaming one's) gets a count made from that unknown length instead: more
    // frames than any file holds.
    bool unstated = sf.frames == SF_COUNT_MAX;
    std::string truncated;
    if (m_file != nullptr && TruncatedData(m_file, sf.format, &truncated, &unstated)) m_truncated = truncated;
    if (isFifo && info->Frames > (uint64_t{1} << 59) / static_cast<uint64_t>(sf.channels)) unstated = true;
    m_claimed = unstated ? 0 : info->Frames;
    // A count libsndfile could not take from the file (a pipe's, a FLAC stream's) is none.
    if (unstated && (isFifo || sf.frames == SF_COUNT_MAX)) info->Frames = 0;
    // The first block is read now: a header may claim frames the file does not hold.
    if (info->Frames == 0 && !unstated) {
        *error = "the file holds no audio frames";
        return false;
    }
    if (Read(FIRST_BLOCK_FRAMES, &m_first) == 0 && !stopped()) {
        // The header promises audio that libsndfile could not decode (a stream whose frames
        // do not match its header, say): say so rather than call it empty.
        std::string why = m_flac != nullptr ? m_flac->Error() : sf_strerror(m_file);
        if (why == "No Error.") why.clear();
        if (m_flac != nullptr && m_flac->HeaderAtOdds()) {
            // Both values, said as they are: the header's or the frames', neither is the stream's.
            *error = why;
        } else if (unstated && why.empty()) {
            *error = "the file holds no audio frames";
        } else {
            *error = "its header gives " + (unstated ? std::string("audio") : std::to_string(sf.frames) + " frames") + " of " +
                     std::to_string(sf.channels) + " ch, but none could be decoded" + (why.empty() ? std::string() : " (" + why + ")");
        }
        return false;
    }
    // (A stop that came after the header leaves what was read before it, perhaps nothing: the
    // play stops as any play does.)
    m_firstAt = 0;
    return true;
}

size_t AudioReader::Read(size_t frames, AudioFile* block)
{
    if (m_firstAt < m_first.Frames) {
        // What Open read first, handed out before the rest.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, m_first.Frames - m_firstAt));
        const size_t from = static_cast<size_t>(m_firstAt) * m_channels, count = n * static_cast<size_t>(m_channels);
        block->Channels = m_channels;
        block->Width = m_width;
        block->Frames = n;
        if (m_width != 0) {
            block->Samples.assign(m_first.Samples.begin() + static_cast<ptrdiff_t>(from),
                                  m_first.Samples.begin() + static_cast<ptrdiff_t>(from + count));
        } else {
            block->Floats.assign(m_first.Floats.begin() + static_cast<ptrdiff_t>(from),
                                 m_first.Floats.begin() + static_cast<ptrdiff_t>(from + count));
        }
        m_firstAt += n;
        return n;
    }
    block->Channels = m_channels;
    block->Width = m_width;
    const size_t count = frames * static_cast<size_t>(m_channels);
    sf_count_t got = 0;
    if (m_flac != nullptr) {
        got = static_cast<sf_count_t>(m_flac->Read(frames, &block->Samples));
    } else if (m_width != 0) {
        block->Samples.resize(count);
        got = sf_readf_int(m_file, block->Samples.data(), static_cast<sf_count_t>(frames));
        block->Samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * m_channels);
    } else {
        block->Floats.resize(count);
        got = sf_readf_double(m_file, block->Floats.data(), static_cast<sf_count_t>(frames));
        block->Floats.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * m_channels);
    }
    const size_t read = got > 0 ? static_cast<size_t>(got) : 0;
    m_read += read;
    m_firstAt = m_first.Frames;
    block->Frames = read;
    return read;
}

std::string AudioReader::Shortfall() const
{
    if (const std::string damage = Damage(); !damage.empty()) {
        // The length follows from audio lost on the way, but for a stream whose bytes ran out.
        uint64_t reached = 0;
        if (m_flac == nullptr || !m_flac->EndsShort(&reached)) return {};
        return "the file ends after " + std::to_string(reached) + " of the " + std::to_string(m_claimed) +
               " frames its header gives: the other " + std::to_string(m_claimed - reached) + " were not played";
    }
    if (m_read + m_claimSlack < m_claimed) {
        return "the file ends after " + std::to_string(m_read) + " of the " + std::to_string(m_claimed) +
               " frames its header gives (" + (m_truncated.empty() ? std::string("read stopped there") : m_truncated) +
               "); played what it holds";
    }
    if (!m_truncated.empty()) return m_truncated + "; played what it holds";
    if (m_flac != nullptr && m_claimed != 0 && m_read > m_claimed) {
        return "the file holds " + std::to_string(m_read) + " frames, more than the " + std::to_string(m_claimed) +
               " its header gives; played them all";
    }
    if (const uint64_t trailing = m_flac != nullptr ? m_flac->TrailingBytes() : 0; trailing != 0) {
        return "the file holds " + std::to_string(trailing) + (trailing == 1 ? " byte" : " bytes") +
               " that are no FLAC frame after the last of " +
               (m_claimed != 0 ? "the " + std::to_string(m_read) + " frames its header gives" : "its " + std::to_string(m_read) + " frames") +
               ": passed over them";
    }
    return {};
}

std::string AudioReader::Damage() const { return m_flac != nullptr ? m_flac->Damage() : std::string(); }

int FormatForExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
    std::string ext = path.substr(dot + 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == "wav") return SF_FORMAT_WAV;
    if (ext == "flac") return SF_FORMAT_FLAC;
    if (ext == "aiff" || ext == "aif") return SF_FORMAT_AIFF;
    return 0;
}

namespace {

// A failed write in the program's words.
std::string WriteErrorText(int why)
{
    return why == EPIPE ? std::string("the FIFO's reader closed it") : std::string(std::strerror(why));
}

// A WAV or AIFF header is brought up to date as the recording goes on once this much wall time
// has passed since it last was, and at the latest once this much audio has been written since:
// however fast the audio comes, a kill leaves no more of it uncounted.
constexpr std::chrono::milliseconds HEADER_INTERVAL{500};

// All of `bytes` at `offset`: 0, or the errno of the write that failed (EIO for one that took
// nothing); *put gets what was written.
int WriteAll(int fd, const uint8_t* bytes, size_t count, uint64_t offset, size_t* put)
{
    *put = 0;
    while (*put < count) {
        const ssize_t n = pwrite(fd, bytes + *put, count - *put, static_cast<off_t>(offset + *put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        *put += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

AudioWriter::AudioWriter(uint64_t sizeFieldMax) : m_sizeFieldMax(sizeFieldMax) {}

AudioWriter::~AudioWriter()
{
    // Finished, without telling: what was told of may be gone by now.
    m_taken = nullptr;
    std::string ignored;
    Close(&ignored);
}

bool AudioWriter::Open(const std::string& path, int fd, int majorFormat, uint32_t rate, int channels, int bits, int container,
                       std::string* error, Taken taken)
{
    const auto refuse = [fd, error](const std::string& why) {
        if (fd >= 0) close(fd);
        *error = why;
        return false;
    };
    if (majorFormat == SF_FORMAT_FLAC) {
        if (bits > 24) return refuse("FLAC holds at most 24-bit samples; record " + std::to_string(bits) + "-bit audio to .wav or .aiff");
        // The valid bits, widened to the next width FLAC holds.
        m_flacBits = bits <= 8 ? 8 : bits <= 16 ? 16 : 24;
    } else {
        m_pcm = std::make_unique<PcmFileFormat>(majorFormat == SF_FORMAT_WAV, rate, channels, bits, m_sizeFieldMax);
        if (const std::string why = m_pcm->Refusal(); !why.empty()) {
            m_pcm.reset();
            return refuse(why);
        }
    }
    m_taken = std::move(taken);
    m_channels = channels;
    m_container = container;
    m_headerEveryFrames = std::max<uint64_t>(uint64_t{rate} * HEADER_INTERVAL.count() / 1000, 1);
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_pcm.reset();
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    m_fd = fifo ? -1 : fd;
    if (m_pcm == nullptr) {
        // Through libFLAC's encoder, which says where each frame ends: a write that fails leaves a
        // file of whole frames, not one cut inside a frame.
        m_flac = std::make_unique<FlacWriter>();
        if (!m_flac->Open(fd, fifo, rate, channels, m_flacBits, error)) {
            m_flac.reset();
            m_fd = -1;
            return false;
        }
        return true;
    }
    if (fifo) {
        // Only FLAC goes into a FIFO: any other header is finished at the end.
        close(fd);
        m_pcm.reset();
        *error = "only FLAC is written into a FIFO";
        return false;
    }
    // The header now: a recording stopped before its first frame still leaves a valid file.
    if (!UpdateHeader()) {
        *error = std::strerror(errno);
        close(fd);
        m_fd = -1;
        m_pcm.reset();
        return false;
    }
    return true;
}

bool AudioWriter::UpdateHeader(bool padded)
{
    // In one write over the last header, after the audio it counts: a kill at any moment leaves
    // one header or the other, neither counting more than the file holds.
    const std::vector<uint8_t> header = m_pcm->Header(m_frames, padded);
    size_t put = 0;
    const int why = WriteAll(m_fd, header.data(), header.size(), 0, &put);
    m_headerAt = std::chrono::steady_clock::now();
    m_counted = m_frames;
    errno = why;
    return why == 0;
}

void AudioWriter::CutToWholeFrames()
{
    // A write cut short in the middle of a frame (a file-size limit, a full disk) left part of it
    // in the file: the file ends with its last whole frame.
    const uint64_t end = m_pcm->HeaderBytes() + m_frames * m_pcm->FrameBytes();
    struct stat st {};
    if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > end) {
        [[maybe_unused]] const int cut = ftruncate(m_fd, static_cast<off_t>(end));
    }
}

void AudioWriter::TakeFlacFrames()
{
    const uint64_t frames = m_flac->FramesWritten() - m_frames;
    if (frames == 0) return;
    const auto bytes = static_cast<size_t>(frames) * static_cast<size_t>(m_channels * m_container / 8);
    if (m_taken) m_taken(m_unwritten.data(), bytes);
    m_unwritten.erase(m_unwritten.begin(), m_unwritten.begin() + static_cast<ptrdiff_t>(bytes));
    m_frames += frames;
}

bool AudioWriter::Write(const uint8_t* pcm, size_t bytes, std::string* error)
{
    const std::lock_guard<std::mutex> turn(m_lock);
    const size_t frameBytes = static_cast<size_t>(m_channels * m_container / 8);
    const size_t frames = bytes / frameBytes;
    if (m_flac != nullptr) {
        // FLAC takes the valid bits right-justified, at the width it was opened with.
        const size_t count = frames * static_cast<size_t>(m_channels);
        const int down = m_container - m_flacBits;
        m_samples.resize(count);
        for (size_t i = 0; i < count; ++i) m_samples[i] = PcmSample(pcm, i, m_container) >> down;
        m_unwritten.insert(m_unwritten.end(), pcm, pcm + frames * frameBytes);
        const bool written = m_flac->Write(m_samples.data(), frames);
        TakeFlacFrames();
        if (!written) *error = WriteErrorText(m_flac->Errno());
        return written;
    }
    // An AIFF file's sizes end it where they end, as a full disk would.
    const uint64_t most = m_pcm->MostFrames();
    const auto fit = static_cast<size_t>(std::min<uint64_t>(frames, most - std::min(most, m_frames)));
    // The header counts the audio from the first write on, and keeps up with it: written in pieces
    // that leave at most HEADER_INTERVAL of audio past the header's count, which is brought up to
    // date once they reach that, so that a kill at any moment, however fast the audio comes, leaves
    // a file that says what it holds but for the last half second at most.
    const size_t fileFrameBytes = m_pcm->FrameBytes();
    for (size_t done = 0; done < fit;) {
        const uint64_t room = m_headerEveryFrames - (m_frames - m_counted);
        const auto piece = static_cast<size_t>(std::min<uint64_t>(fit - done, room));
        m_bytes.resize(piece * fileFrameBytes);
        m_pcm->Encode(pcm + done * frameBytes, piece * static_cast<size_t>(m_channels), m_container, m_bytes.data());
        size_t put = 0;
        const int why = WriteAll(m_fd, m_bytes.data(), m_bytes.size(), m_pcm->HeaderBytes() + m_frames * fileFrameBytes, &put);
        const uint64_t took = put / fileFrameBytes;
        m_frames += took;
        if (m_taken && took != 0) m_taken(pcm + done * frameBytes, static_cast<size_t>(took) * frameBytes);
        if (why != 0) {
            *error = WriteErrorText(why);
            CutToWholeFrames();
            return false;
        }
        done += piece;
        if (m_frames - m_counted >= m_headerEveryFrames) UpdateHeader();
    }
    if (fit < frames) {
        *error = "an AIFF file's 32-bit sizes end at " + std::to_string(m_sizeFieldMax) + " bytes (.wav and .flac hold more)";
        UpdateHeader();
        return false;
    }
    if (m_headerAt == std::chrono::steady_clock::time_point{} ||
        std::chrono::steady_clock::now() - m_headerAt >= HEADER_INTERVAL) {
        UpdateHeader();
    }
    return true;
}

bool AudioWriter::Close(std::string* error)
{
    const std::lock_guard<std::mutex> turn(m_lock);
    const int fd = m_fd;
    if (m_flac != nullptr) {
        m_fd = -1;
        // What the encoder held is written now, and taken.
        const bool finished = m_flac->Close();
        TakeFlacFrames();
        if (!finished) *error = WriteErrorText(m_flac->Errno());
        m_flac.reset();
        return finished;
    }
    if (m_pcm == nullptr || fd < 0) return true;
    // A chunk of odd size is followed by a pad byte, which the header counts only where the file
    // took it (a full disk or a file-size limit may leave no room for it).
    const uint64_t audio = m_frames * m_pcm->FrameBytes();
    size_t padded = 0;
    if (audio % 2 == 1) {
        const uint8_t pad = 0;
        WriteAll(fd, &pad, 1, m_pcm->HeaderBytes() + audio, &padded);
    }
    const bool finished = UpdateHeader(padded != 0);
    m_fd = -1;
    m_pcm.reset();
    if (close(fd) != 0 || !finished) {
        *error = "cannot finish the file";
        return false;
    }
    return true;
}

bool AudioWriter::MoveTo(int fd, std::string* error)
{
    const std::lock_guard<std::mutex> turn(m_lock);
    if (m_fd < 0) {
        close(fd);
        *error = "the recording is not held to be moved";
        return false;
    }
    // What was written over the file's start, and the writer's descriptor (its number, which the
    // encoder holds) made the file's, at the offset it was at.
    std::string why;
    const off_t at = lseek(m_fd, 0, SEEK_CUR);
    const bool ok = at >= 0 && CopyContents(m_fd, fd, &why) && lseek(fd, at, SEEK_SET) == at &&
                    dup3(fd, m_fd, O_CLOEXEC) == m_fd;
    if (!ok) *error = why.empty() ? std::strerror(errno) : why;
    close(fd);
    return ok;
}

bool CopyContents(int from, int to, std::string* error)
{
    struct stat held {};
    errno = 0;
    bool ok = fstat(from, &held) == 0;
    std::vector<char> buffer(1 << 16);
    for (off_t done = 0; ok && done < held.st_size;) {
        const ssize_t n = pread(from, buffer.data(), static_cast<size_t>(std::min<off_t>(held.st_size - done, 1 << 16)), done);
        ssize_t put = 0;
        for (ssize_t w = 0; n > 0 && put < n; put += w) {
            w = pwrite(to, buffer.data() + put, static_cast<size_t>(n - put), done + put);
            if (w <= 0) break;
        }
        ok = n > 0 && put == n;
        done += n;
    }
    ok = ok && ftruncate(to, held.st_size) == 0;
    if (!ok) *error = std::strerror(errno != 0 ? errno : EIO);
    return ok;
}

std::vector<uint8_t> FlipSignBits(const uint8_t* pcm, size_t bytes)
{
    std::vector<uint8_t> flipped(pcm, pcm + bytes);
    for (uint8_t& b : flipped) b ^= 0x80;
    return flipped;
}

int32_t PcmSample(const uint8_t* pcm, size_t index, int container)
{
    const int bytes = container / 8;
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b) v |= static_cast<uint32_t>(pcm[index * bytes + b]) << (8 * b);
    const int unused = 32 - container;
    return static_cast<int32_t>(v << unused) >> unused;
}


}  // namespace kvx
