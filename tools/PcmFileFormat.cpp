#include "tools/PcmFileFormat.h"

#include <cstring>

namespace kvx {
namespace {

// The body of a ds64 chunk without a table: the RIFF size, the data size and the frames, each in
// 64 bits, and the table's length. A WAV file under RF64's sizes keeps it as a JUNK chunk.
constexpr uint32_t DS64_BYTES = 28;
// AIFF: the COMM chunk's body, and the offset and block size that start the SSND chunk's.
constexpr uint32_t COMM_BYTES = 18;
constexpr uint32_t SSND_LEAD_BYTES = 8;
// FORM's size before the audio: "AIFF", COMM with its chunk header, SSND's chunk header and lead.
constexpr uint64_t AIFF_FORM_LEAD = 4 + 8 + COMM_BYTES + 8 + SSND_LEAD_BYTES;
// WAVE_FORMAT_EXTENSIBLE's sub-format for integer PCM.
constexpr uint8_t PCM_SUBFORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A header's bytes, in the byte order of its format.
class Chunks {
public:
    explicit Chunks(bool littleEndian) : m_little(littleEndian) {}
    Chunks& Id(const char* id)
    {
        m_bytes.insert(m_bytes.end(), id, id + 4);
        return *this;
    }
    Chunks& Put(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i) {
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * (m_little ? i : bytes - 1 - i))));
        }
        return *this;
    }
    Chunks& Zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Chunks& Raw(const uint8_t* bytes, size_t n)
    {
        m_bytes.insert(m_bytes.end(), bytes, bytes + n);
        return *this;
    }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    bool m_little;
    std::vector<uint8_t> m_bytes;
};

// The channel mask a WAVE_FORMAT_EXTENSIBLE header has always given for these channel counts
// (mono centre, stereo, quad, 5.1, 7.1), none for others.
uint32_t ChannelMask(int channels)
{
    switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0xFF;
    default: return 0;
    }
}

}  // namespace

PcmFileFormat::PcmFileFormat(bool wav, uint32_t rate, int channels, int bits, uint64_t sizeFieldMax)
    : m_wav(wav),
      m_rate(rate),
      m_channels(channels),
      m_bits(bits),
      m_sampleBytes(static_cast<size_t>(bits + 7) / 8),
      m_frameBytes(m_sampleBytes * static_cast<size_t>(channels)),
      m_sizeFieldMax(sizeFieldMax)
{
}

bool PcmFileFormat::Extensible() const
{
    // Valid bits short of the sample's width (20 in 24) are said only by WAVE_FORMAT_EXTENSIBLE.
    return m_channels > 2 || m_bits > 16 || static_cast<size_t>(m_bits) < m_sampleBytes * 8;
}

std::string PcmFileFormat::Refusal() const
{
    const uint64_t byteRate = uint64_t{m_rate} * m_frameBytes;
    if (m_wav && m_frameBytes > 0xFFFF) {
        return "a WAV header holds frames of at most 65535 bytes, not " + std::to_string(m_frameBytes);
    }
    if (m_wav && byteRate > 0xFFFFFFFF) {
        return "a WAV header holds at most 4294967295 bytes a second, not " + std::to_string(byteRate) + " (" +
               std::to_string(m_rate) + " Hz of " + std::to_string(m_frameBytes) + "-byte frames)";
    }
    if (!m_wav && m_channels > 0x7FFF) return "an AIFF header holds at most 32767 ch, not " + std::to_string(m_channels);
    return {};
}

size_t PcmFileFormat::HeaderBytes() const
{
    if (!m_wav) return static_cast<size_t>(8 + AIFF_FORM_LEAD);
    return 12 + 8 + DS64_BYTES + 8 + (Extensible() ? 40 : 16) + 8;
}

uint64_t PcmFileFormat::MostFrames() const
{
    if (m_wav) return UINT64_MAX;
    // FORM's size counts the pad byte after audio of odd size.
    const uint64_t room = m_sizeFieldMax > AIFF_FORM_LEAD ? m_sizeFieldMax - AIFF_FORM_LEAD : 0;
    uint64_t frames = room / m_frameBytes;
    if (frames * m_frameBytes % 2 == 1 && frames * m_frameBytes + 1 > room) --frames;
    return frames;
}

std::vector<uint8_t> PcmFileFormat::Header(uint64_t frames, bool padded) const
{
    const uint64_t audio = frames * m_frameBytes;
    const uint64_t pad = padded ? 1 : 0;
    if (!m_wav) {
        // The rate as an 80-bit extended float: a biased exponent, then the integer's bits from
        // the top of a 64-bit mantissa whose leading 1 is explicit.
        int top = 63;
        while (top > 0 && (uint64_t{m_rate} >> top) == 0) --top;
        const uint64_t exponent = m_rate == 0 ? 0 : 16383 + static_cast<uint64_t>(top);
        const uint64_t mantissa = uint64_t{m_rate} << (63 - top);
        return Chunks(false)
            .Id("FORM").Put(AIFF_FORM_LEAD + audio + pad, 4).Id("AIFF")
            .Id("COMM").Put(COMM_BYTES, 4).Put(static_cast<uint64_t>(m_channels), 2).Put(frames, 4)
            .Put(static_cast<uint64_t>(m_bits), 2).Put(exponent, 2).Put(mantissa, 8)
            .Id("SSND").Put(SSND_LEAD_BYTES + audio, 4).Put(0, 4).Put(0, 4)
            .Take();
    }
    const bool extensible = Extensible();
    const uint64_t riff = HeaderBytes() - 8 + audio + pad;
    const bool rf64 = riff > m_sizeFieldMax;
    Chunks header(true);
    header.Id(rf64 ? "RF64" : "RIFF").Put(rf64 ? 0xFFFFFFFF : riff, 4).Id("WAVE");
    if (rf64) {
        header.Id("ds64").Put(DS64_BYTES, 4).Put(riff, 8).Put(audio, 8).Put(frames, 8).Put(0, 4);
    } else {
        header.Id("JUNK").Put(DS64_BYTES, 4).Zeros(DS64_BYTES);
    }
    const auto channels = static_cast<uint64_t>(m_channels);
    header.Id("fmt ").Put(extensible ? 40 : 16, 4).Put(extensible ? 0xFFFE : 1, 2).Put(channels, 2).Put(m_rate, 4)
        .Put(uint64_t{m_rate} * m_frameBytes, 4).Put(m_frameBytes, 2).Put(m_sampleBytes * 8, 2);
    if (extensible) {
        header.Put(22, 2).Put(static_cast<uint64_t>(m_bits), 2).Put(ChannelMask(m_channels), 4).Raw(PCM_SUBFORMAT, 16);
    }
    header.Id("data").Put(rf64 ? 0xFFFFFFFF : audio, 4);
    return header.Take();
}

void PcmFileFormat::Encode(const uint8_t* pcm, size_t samples, int container, uint8_t* out) const
{
    // The file's sample is the container's top bytes, where the valid bits are.
    const size_t in = static_cast<size_t>(container) / 8;
    const size_t width = m_sampleBytes;
    const uint8_t* top = pcm + (in - width);
    for (size_t i = 0; i < samples; ++i, top += in, out += width) {
        if (m_wav) {
            std::memcpy(out, top, width);
            if (width == 1) out[0] ^= 0x80;
        } else {
            for (size_t b = 0; b < width; ++b) out[b] = top[width - 1 - b];
        }
    }
}

}  // namespace kvx
