// Host side: the engine's latency figures. A byte stream is described twice, as runs of bytes
// with the USB frame they belong to: once where the driver copied them out of the cyclic buffer
// (the render fills seen on the endpoint's callback object) and once where they went out on the
// wire. Sample n's latency is the frame of its packet minus the frame of its fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace host {

struct FrameRun {
    uint32_t Frame;  // USB frame (32 bits, wrapping)
    uint32_t Bytes;
};

struct LatencyFigures {
    uint64_t Samples = 0;  // sample frames present in both descriptions
    uint32_t MaxFrames = 0;
    double MeanFrames = 0;
};

// The same figures as running ones: fills and wire runs are added as they happen, and only the
// stretch of one description that the other has not reached yet is held (the transfer ring's
// worth), so a stream of any length is measured in the same memory.
class LatencyMeter {
public:
    explicit LatencyMeter(uint32_t blockAlign) : m_blockAlign(blockAlign) {}
    void Fill(const FrameRun& run);
    void Wire(const FrameRun& run);
    LatencyFigures Figures() const;

private:
    void Walk();

    uint32_t m_blockAlign;
    std::deque<FrameRun> m_fills;
    std::deque<FrameRun> m_wire;
    uint64_t m_fillUsed = 0;  // bytes of the front fill already walked
    uint64_t m_wireUsed = 0;
    uint64_t m_bytes = 0;
    double m_sum = 0;
    LatencyFigures m_figures;
};

// Over the sample frames (`blockAlign` bytes each) both descriptions hold, in order.
LatencyFigures MeasureLatency(const std::vector<FrameRun>& fills, const std::vector<FrameRun>& wire, uint32_t blockAlign);

// One write of the engine: the time it was made (ms) and the client bytes written up to its end.
struct WriteMark {
    double TimeMs;
    uint64_t EndOffset;
};

struct WriteToWire {
    uint64_t Writes = 0;  // writes whose first byte reached the wire
    double MaxMs = 0;
    double MeanMs = 0;
};

// From the engine's write to the start of the frame whose packet carries the write's first byte,
// as a running figure: writes and wire runs added as they happen, the lead once known.
// Until then only the last `heldMs` of both are kept, by the write's time and the run's frame:
// a byte goes out no earlier than it was written, so the runs kept hold every kept write's first
// byte, and a stream that never places its lead (silence) is measured in the same memory however
// long it runs. Writes older than that when the lead is found are not counted.
class WriteToWireMeter {
public:
    explicit WriteToWireMeter(double heldMs = 60000) : m_heldMs(heldMs) {}
    void Write(const WriteMark& mark);
    void Wire(const FrameRun& run);
    void SetLead(uint64_t lead);
    WriteToWire Figures() const;
    // Writes and wire runs held now.
    size_t Held() const { return m_writes.size() + m_wire.size(); }

private:
    void Trim();
    void Walk();

    double m_heldMs;
    double m_nowMs = 0;  // the latest write time or wire frame seen
    bool m_hasLead = false;
    uint64_t m_lead = 0;
    std::deque<WriteMark> m_writes;  // not yet placed on the wire
    uint64_t m_writeStart = 0;       // client offset of the front write's first byte
    std::deque<FrameRun> m_wire;     // from wire offset m_wireStart on
    uint64_t m_wireStart = 0;
    double m_sum = 0;
    WriteToWire m_result;
};

// The same over whole descriptions; client byte k is wire byte `lead` + k, and frame f starts at f ms.
WriteToWire MeasureWriteToWire(const std::vector<WriteMark>& writes, const std::vector<FrameRun>& wire, uint64_t lead);

}  // namespace host
