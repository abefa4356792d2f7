// Audio files of `kvx play` and `kvx record`: any file libsndfile reads (WAV, RF64, AIFF, Ogg
// Vorbis, ...), read a block at a time, and WAV, FLAC and AIFF files written as the audio arrives
// (WAV and AIFF by kvx itself, PcmFileFormat.h). FLAC read (from a file or a FIFO alike) and FLAC
// written go through libFLAC (FlacCodec.h).
//
// Width conversion, without dither:
//   integer files are read as 32-bit integers (exact: the sample in the top bits); narrowing to
//   the endpoint's width rounds to nearest, halves up, and clips at positive full scale;
//   widening is exact;
//   float files (float, double, lossy codecs) are read as doubles: x * 2^(bits-1), rounded to
//   nearest (halves away from zero) and clipped to [-2^(bits-1), 2^(bits-1) - 1].
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/PcmFileFormat.h"

struct sf_private_tag;  // libsndfile's SNDFILE
struct SF_INFO;

namespace kvx {

class FlacStreamReader;
class FlacWriter;

struct AudioFile {
    int Rate = 0;
    int Channels = 0;
    uint64_t Frames = 0;  // as the header or the file gives them; 0 for a stream whose header gives none
    int Width = 0;  // bits of an integer file; 0 for a float file
    int SampleBits = 0;  // its samples' own bits: Width, or fewer that Width widens (a FLAC of 4, 12 or 20 bits)
    std::string Encoding;  // libsndfile's name where the file is neither PCM nor float ("U-Law", "IMA ADPCM")
    std::vector<int32_t> Samples;  // integer files: left-justified 32-bit, interleaved
    std::vector<double> Floats;    // float files: interleaved, full scale 1.0
};

// Reads a file a block at a time, never holding more than the block asked for, whatever its
// header claims. A file that ends before its header says plays what it holds: Shortfall() then
// says so; a header that gives no length (a stream's) claims nothing. Audio the file holds but
// that could not be decoded is said by Damage(). A FIFO is read through a pump that blocks until
// there is something to carry, and that a raised stop flag ends at once (with the descriptor a
// stop makes readable; else within a fraction of a second): a writer that has not come, or has
// stopped writing, cannot hold the reader. FLAC, from a file or a FIFO, ID3v2 tags before it or
// not, is decoded as a stream, which needs no seek.
class AudioReader {
public:
    AudioReader();
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // False with a one-line *error; *info gets rate, channels, width and the frames the header
    // claims (no samples). `stop`, when given, must outlive the reader, and `stopFd` with it (a
    // descriptor that turns readable when the flag is raised). A stop that comes once the header
    // did is no error: the reader then gives what it read before the stop.
    bool Open(const std::string& path, AudioFile* info, std::string* error, const std::atomic<bool>* stop = nullptr,
              int stopFd = -1);
    // Up to `frames` frames into block's Samples or Floats (resized to what was read); 0 at the end
    // (and once the stop flag is raised, for a FIFO).
    size_t Read(size_t frames, AudioFile* block);
    uint64_t FramesRead() const { return m_read; }
    // Empty, or a line saying the file's length is not what its header gives: it ended before
    // (played what it holds), or a FLAC stream holds more frames than its header gives or data
    // after its last one. Beside Damage(), only a FLAC stream's bytes that ran out are said.
    std::string Shortfall() const;
    // Empty, or a line saying what of the audio the file holds could not be played (FLAC frames
    // that did not decode, a second stream): the file was not played whole.
    std::string Damage() const;

private:
    class FifoPump;

    // Decodes FLAC from `fd` (the pump's pipe or the file), which the reader then owns.
    bool OpenFlac(int fd, ::SF_INFO* sf, std::string* error);

    std::unique_ptr<FifoPump> m_pump;  // a FIFO's, which libsndfile or the FLAC stream reads through
    int m_flacFd = -1;                  // what the FLAC stream reads: the pump's pipe or the file
    std::unique_ptr<FlacStreamReader> m_flac;
    struct ::sf_private_tag* m_file = nullptr;
    int m_channels = 0;
    int m_width = 0;
    uint64_t m_claimed = 0;
    uint64_t m_claimSlack = 0;  // frames a decoder's estimate of the count may run over the file's
    uint64_t m_read = 0;
    std::string m_truncated;  // libsndfile's note of a data chunk shorter than its header
    static constexpr size_t FIRST_BLOCK_FRAMES = 4096;
    AudioFile m_first;  // the block Open read, handed out first
    uint64_t m_firstAt = ~uint64_t{0};
};

// The container formats `kvx record` writes, by the file's extension: ".wav", ".flac", ".aiff"
// or ".aif" (any case); 0 for another (libsndfile's SF_FORMAT_* major format otherwise).
int FormatForExtension(const std::string& path);

// Writes interleaved little-endian PCM as it arrives into a file of a major format from
// FormatForExtension: WAV or AIFF (PcmFileFormat.h: PCM of the valid bits packed in the fewest whole
// bytes that hold them, 24 in 32 as packed 24-bit samples; a WAV file has WAVE_FORMAT_EXTENSIBLE
// beyond 2 channels or 16 bits or where the valid bits do not fill those bytes, which its header
// then gives, and becomes RF64 once it passes 4 GiB) or FLAC (up to 24 bits). Into a FIFO only FLAC,
// written as a stream: what the encoder would go back and rewrite at its end (the counts and
// checksum of its header) cannot be sent again, so the header keeps the values a stream's has
// (unknown). A write that fails (a full disk) leaves a file that holds the frames it took and says
// so in its header, FLAC too (a WAV or AIFF file cut back to its last whole frame); so does an AIFF
// file that reaches the most its 32-bit sizes give, which ends there as at a full disk. A header
// never counts a chunk's pad byte as audio, and gives one only where the file holds it. A WAV or
// AIFF header gives the frames written from the first write on, brought up to date every half
// second of the wall clock and, at the latest, every half second of audio written, so a file whose
// writer is killed at any moment counts all it holds but for half a second at most, however fast
// the audio came: the header is written in one piece over the last, after the audio it counts.
// Write runs on the stream's thread, MoveTo on another: they take turns.
class AudioWriter {
public:
    // Told the PCM of the frames the file took, whole frames in order, as it takes them (a FLAC
    // file takes a frame once the encoded frame holding it is written whole, which may be as late
    // as Close).
    using Taken = std::function<void(const uint8_t* pcm, size_t bytes)>;

    // `sizeFieldMax`: the most a WAV or AIFF header's size fields give (a test gives less, to reach
    // it without writing gigabytes).
    explicit AudioWriter(uint64_t sizeFieldMax = PcmFileFormat::SIZE_FIELD_MAX);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // False with a one-line *error, e.g. a width the format does not hold. With fd >= 0 the
    // file is that descriptor (a FIFO's, or a file's, perhaps one to be moved by MoveTo), which
    // the writer then owns; else it makes the file at `path`.
    bool Open(const std::string& path, int fd, int majorFormat, uint32_t rate, int channels, int bits, int container,
              std::string* error, Taken taken = {});
    // False with a one-line *error when the file cannot take the frames (it took those it says).
    bool Write(const uint8_t* pcm, size_t bytes, std::string* error);
    // Finishes the file (its header then gives the frames written).
    bool Close(std::string* error);
    // The frames the file took.
    uint64_t FramesWritten() const { return m_frames; }
    // What the file given to Open as a descriptor holds goes into `fd` (a file, cut to what it is
    // given; the writer then owns it), which the writer writes from here on. False with a one-line
    // *error (the writer goes on where it was).
    bool MoveTo(int fd, std::string* error);

private:
    void TakeFlacFrames();
    // Writes the header for the frames written so far (and the pad byte after them where `padded`).
    bool UpdateHeader(bool padded = false);
    void CutToWholeFrames();

    std::mutex m_lock;  // Write's and MoveTo's turns
    const uint64_t m_sizeFieldMax;
    std::unique_ptr<FlacWriter> m_flac;
    std::unique_ptr<PcmFileFormat> m_pcm;  // a WAV or AIFF file's
    int m_fd = -1;  // the file (not a FIFO), until closed
    std::chrono::steady_clock::time_point m_headerAt{};  // when the header last gave the frames written
    uint64_t m_counted = 0;            // the frames it gave then
    uint64_t m_headerEveryFrames = 1;  // the audio after which it is brought up to date at the latest
    Taken m_taken;
    int m_channels = 0;
    int m_container = 0;
    int m_flacBits = 0;
    uint64_t m_frames = 0;
    std::vector<int32_t> m_samples;    // FLAC: the samples for the encoder
    std::vector<uint8_t> m_bytes;      // WAV or AIFF: the samples as the file holds them
    std::vector<uint8_t> m_unwritten;  // FLAC: the PCM the encoder holds, not yet in the file
};

// What `from` holds, byte for byte, over the start of `to`, which is cut to that length; offsets of
// neither move. False with a one-line *error.
bool CopyContents(int from, int to, std::string* error);

// The file's samples as little-endian PCM of `bits` valid bits in `container` bits, as above.
// Samples clipped on the way (beyond full scale) are added to *clipped where given.
std::vector<uint8_t> ConvertToPcm(const AudioFile& file, int bits, int container, uint64_t* clipped = nullptr);


// 8-bit PCM between its signed form and the unsigned one streams carry (silence 0x80): each
// byte's sign bit flipped.
std::vector<uint8_t> FlipSignBits(const uint8_t* pcm, size_t bytes);

// Sample `index` of little-endian PCM, sign-extended from `container` bits.
int32_t PcmSample(const uint8_t* pcm, size_t index, int container);

}  // namespace kvx
