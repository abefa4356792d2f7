// FLAC frame headers read from a stream's bytes, by kvx itself: what libFLAC does not give or gives
// ambiguously. Its decoder hands a frame's number out as a sample number whether the frame carried
// a frame number (fixed blocking) or a sample number (variable blocking), and converts it only
// where the header's least and largest block sizes are equal, though in a fixed-blocking stream
// they are bounds only; and it says nothing of frames it did not reach, so whether a stream that
// ended early was cut or damaged is told from what follows its last frame decoded: a valid frame
// header there is a frame the decoder did not play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kvx {

struct FlacFrameHeader {
    uint64_t At = 0;         // the offset of its sync code in the stream
    bool Variable = false;   // variable blocking: Number is the first sample's number, else the frame's
    uint64_t Number = 0;
    uint32_t Block = 0;      // frames of audio it holds
    uint32_t Rate = 0;       // 0: the stream header's
    unsigned Channels = 0;
    unsigned Bits = 0;       // 0: the stream header's
};

// The longest frame header: sync and codes (4 bytes), a sample number of 7, a block size of 2, a
// rate of 2 and the CRC-8.
constexpr size_t FLAC_FRAME_HEADER_MAX_BYTES = 16;

// Whether `bytes` (`count` of them) start a valid frame header: the sync code, no reserved value
// in any field, a number coded as the format codes it, and a CRC-8 that matches. At is left 0.
bool ParseFlacFrameHeader(const uint8_t* bytes, size_t count, FlacFrameHeader* header);

// The valid frame headers of a stream, found in its bytes as they are read (a piece at a time,
// from any offset on), and the stream markers ("fLaC", which starts a stream's header) among them.
// Those before a mark that moves on (the end of the last frame decoded) are dropped, and at most
// MAX_HEADERS of each are held, the latest: enough for every frame the decoder's read ahead holds,
// and for "some header follows" however many frames it did not reach.
class FlacHeaderScan {
public:
    static constexpr size_t MAX_HEADERS = size_t{1} << 16;

    // The stream's next bytes.
    void Take(const uint8_t* bytes, size_t count);
    // The stream has ended: headers in its last bytes, which no further bytes complete, are found.
    void Finish();
    // Headers and markers that start before `offset` are no longer wanted.
    void DropBefore(uint64_t offset);
    // In the order of their offsets.
    const std::deque<FlacFrameHeader>& Headers() const { return m_headers; }
    // Whether a stream marker starts at an offset from `from` up to `to` (not included).
    bool StreamMarkerIn(uint64_t from, uint64_t to) const;

private:
    void ScanPending(bool final);

    std::vector<uint8_t> m_pending;  // bytes not yet looked at as a header's start, and those after them
    uint64_t m_pendingAt = 0;        // the offset of m_pending[0]
    std::deque<FlacFrameHeader> m_headers;
    std::deque<uint64_t> m_markers;  // the offsets of stream markers
};

}  // namespace kvx
