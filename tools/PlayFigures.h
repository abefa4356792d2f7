// The latency figures of `kvx play` as running ones: the wire's packets, the driver's fills and
// the engine's writes are measured as they happen and not kept, so a play of any length runs in
// the same memory.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/AudioEngineLatency.h"

namespace kvx {

class PlayFigures {
public:
    // Byte counts in three units: the wire's frames (`wireBlockAlign` bytes, the channels of the
    // device's alternate setting), the endpoint's (the driver fills whole endpoint frames) and
    // the stream's (the engine writes stream bytes, at `streamBytesPerSecond`).
    PlayFigures(uint32_t wireBlockAlign, uint32_t deviceBlockAlign, uint64_t streamBytesPerSecond,
                uint64_t wireBytesPerSecond);

    // From the device's wire tap: `length` bytes in USB frame `frame` (several calls may share one).
    void Wire(uint32_t frame, uint32_t length);
    void Fill(const host::FrameRun& run);
    void Write(const host::WriteMark& mark);
    // The wire offset (wire bytes) where the stream's data starts, once the wire check knows it.
    void Lead(uint64_t wireBytes);
    // Where the stream ends (stream bytes): the engine's play-out, its data and a cyclic buffer
    // after it. The driver-copy latency is measured on the wire up to there: how many transfers
    // the stop still lets out after it depends on whether a completion or the stop reaches the
    // driver first, and would make the count differ by a transfer from run to run.
    void EndAt(uint64_t streamBytes);

    // After the stream: the driver's copy to the wire, and the engine's write to the wire.
    host::LatencyFigures Latency();
    host::WriteToWire WriteToWire();

private:
    void FlushRunLocked();

    const uint32_t m_wireBlockAlign;
    const uint32_t m_deviceBlockAlign;
    const uint64_t m_streamRate;
    const uint64_t m_wireRate;
    std::mutex m_lock;  // a leaf: nothing else is taken under it
    bool m_haveRun = false;
    host::FrameRun m_run{};  // the USB frame being added up, not measured yet
    uint64_t m_latencyWire = 0;  // wire bytes given to the latency meter
    uint64_t m_latencyEnd = UINT64_MAX;  // and where it stops (wire bytes)
    host::LatencyMeter m_latency;
    host::WriteToWireMeter m_writeToWire;
};

}  // namespace kvx
