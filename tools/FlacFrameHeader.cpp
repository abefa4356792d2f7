#include "tools/FlacFrameHeader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kvx {
namespace {

// CRC-8 of the frame header: polynomial x^8 + x^2 + x + 1, starting from 0.
uint8_t Crc8(const uint8_t* bytes, size_t count)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The rates codes 1 to 11 give.
constexpr uint32_t CODED_RATES[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
// The widths codes 0 to 7 give (0: the stream header's; 3 is reserved).
constexpr unsigned CODED_BITS[8] = {0, 8, 12, 0, 16, 20, 24, 32};

}  // namespace

bool ParseFlacFrameHeader(const uint8_t* b, size_t count, FlacFrameHeader* header)
{
    // Sync (14 bits), a reserved 0, the blocking bit; block size and rate codes; channels, width
    // and a reserved 0.
    if (count < 5 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return false;
    const unsigned blockCode = b[2] >> 4, rateCode = b[2] & 0x0F;
    const unsigned channelCode = b[3] >> 4, bitsCode = (b[3] >> 1) & 0x07;
    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || bitsCode == 3 || (b[3] & 1) != 0) return false;
    FlacFrameHeader h;
    h.Variable = (b[1] & 1) != 0;
    // The number, coded as UTF-8 codes a character, extended: up to 31 bits in 6 bytes for a frame
    // number, 36 in 7 for a sample number.
    size_t at = 4;
    const uint8_t lead = b[at++];
    size_t more = 0;
    uint64_t number = 0;
    if ((lead & 0x80) == 0) {
        number = lead;
    } else if (lead == 0xFE) {
        more = 6;
    } else {
        while (more < 6 && (lead & (0x40 >> more)) != 0) ++more;
        if (more == 0 || more == 6) return false;  // a continuation byte, or 0xFF
        number = lead & (0x3Fu >> more);
    }
    if (more > (h.Variable ? 6u : 5u) || at + more > count) return false;
    for (size_t i = 0; i < more; ++i, ++at) {
        if ((b[at] & 0xC0) != 0x80) return false;
        number = number << 6 | (b[at] & 0x3F);
    }
    h.Number = number;
    // The block size and rate given after the number.
    if (blockCode == 1) {
        h.Block = 192;
    } else if (blockCode <= 5) {
        h.Block = 576u << (blockCode - 2);
    } else if (blockCode <= 7) {
        const size_t n = blockCode == 6 ? 1 : 2;
        if (at + n > count) return false;
        h.Block = (n == 1 ? b[at] : static_cast<uint32_t>(b[at]) << 8 | b[at + 1]) + 1u;
        at += n;
    } else {
        h.Block = 256u << (blockCode - 8);
    }
    if (rateCode >= 12) {
        const size_t n = rateCode == 12 ? 1 : 2;
        if (at + n > count) return false;
        const uint32_t v = n == 1 ? b[at] : static_cast<uint32_t>(b[at]) << 8 | b[at + 1];
        h.Rate = rateCode == 12 ? v * 1000 : rateCode == 13 ? v : v * 10;
        at += n;
    } else {
        h.Rate = CODED_RATES[rateCode];
    }
    h.Channels = channelCode <= 7 ? channelCode + 1 : 2;
    h.Bits = CODED_BITS[bitsCode];
    if (at >= count || Crc8(b, at) != b[at]) return false;
    *header = h;
    return true;
}

void FlacHeaderScan::Take(const uint8_t* bytes, size_t count)
{
    m_pending.insert(m_pending.end(), bytes, bytes + count);
    ScanPending(false);
}

void FlacHeaderScan::Finish() { ScanPending(true); }

void FlacHeaderScan::DropBefore(uint64_t offset)
{
    while (!m_headers.empty() && m_headers.front().At < offset) m_headers.pop_front();
    while (!m_markers.empty() && m_markers.front() < offset) m_markers.pop_front();
}

bool FlacHeaderScan::StreamMarkerIn(uint64_t from, uint64_t to) const
{
    return std::any_of(m_markers.begin(), m_markers.end(), [&](uint64_t at) { return at >= from && at < to; });
}

void FlacHeaderScan::ScanPending(bool final)
{
    // Every start that has a whole header's bytes after it (all of them at the end).
    const size_t size = m_pending.size();
    const size_t last = final ? size : size >= FLAC_FRAME_HEADER_MAX_BYTES ? size - FLAC_FRAME_HEADER_MAX_BYTES + 1 : 0;
    static constexpr uint8_t MARKER[] = {'f', 'L', 'a', 'C'};
    for (auto m = m_pending.begin();; ++m) {
        m = std::search(m, m_pending.end(), std::begin(MARKER), std::end(MARKER));
        const auto at = static_cast<size_t>(m - m_pending.begin());
        if (m == m_pending.end() || at >= last) break;
        if (m_markers.size() == MAX_HEADERS) m_markers.pop_front();
        m_markers.push_back(m_pendingAt + at);
    }
    size_t at = 0;
    while (at < last) {
        const void* found = std::memchr(m_pending.data() + at, 0xFF, last - at);
        if (found == nullptr) {
            at = last;
            break;
        }
        at = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_pending.data());
        FlacFrameHeader header;
        if (ParseFlacFrameHeader(m_pending.data() + at, size - at, &header)) {
            header.At = m_pendingAt + at;
            if (m_headers.size() == MAX_HEADERS) m_headers.pop_front();
            m_headers.push_back(header);
        }
        ++at;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(at));
    m_pendingAt += at;
}

}  // namespace kvx
