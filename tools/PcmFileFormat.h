// The layout of a WAV or AIFF file of PCM as `kvx record` writes it: its header for the audio it
// holds so far, and its samples' bytes. A WAV file keeps room after its RIFF header for the ds64
// chunk of RF64 (a JUNK chunk until then) and becomes RF64 in place, its audio where it was, once
// its sizes pass what their 32-bit fields give. An AIFF file has no such form: it holds no more
// audio than its sizes give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx {

class PcmFileFormat {
public:
    // The most a header's 32-bit size field gives (0xFFFFFFFF stands for "see ds64" in RF64, and
    // for "unknown" in a stream's WAV header).
    static constexpr uint64_t SIZE_FIELD_MAX = 0xFFFFFFFE;

    // WAV (`wav`) or AIFF of `channels` channels of `bits` valid bits (1 to 32) at `rate`, packed in
    // the fewest whole bytes that hold them; `sizeFieldMax` is what its size fields give at most (a
    // test gives less, to reach it without writing gigabytes).
    PcmFileFormat(bool wav, uint32_t rate, int channels, int bits, uint64_t sizeFieldMax = SIZE_FIELD_MAX);

    // Why the format cannot hold such audio, in one line; empty where it can.
    std::string Refusal() const;
    // The header's bytes, the same for any length: where the audio starts.
    size_t HeaderBytes() const;
    // Bytes of a frame in the file.
    size_t FrameBytes() const { return m_frameBytes; }
    // The most frames the file holds, with the pad byte after them where their bytes are odd (no
    // limit for WAV, which becomes RF64).
    uint64_t MostFrames() const;
    // The header for `frames` frames of audio, and a pad byte after them where `padded` (a chunk
    // of odd size is followed by one, which the chunk's size does not count).
    std::vector<uint8_t> Header(uint64_t frames, bool padded) const;
    // `samples` samples of little-endian PCM whose valid bits are at the top of `container`-bit
    // containers, as the file holds them (`out` takes FrameBytes() per frame): WAV little-endian,
    // 8 bits unsigned; AIFF big-endian, signed.
    void Encode(const uint8_t* pcm, size_t samples, int container, uint8_t* out) const;

private:
    bool Extensible() const;

    bool m_wav;
    uint32_t m_rate;
    int m_channels;
    int m_bits;
    size_t m_sampleBytes;
    size_t m_frameBytes;
    uint64_t m_sizeFieldMax;
};

}  // namespace kvx
