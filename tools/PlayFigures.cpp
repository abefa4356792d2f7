/*
 * Adds up the wire tap's bytes per USB frame and, when the frame changes or figures are read,
 * feeds them to two meters: the latency meter gets only the bytes up to the stream's end, in whole
 * endpoint frames, and the write-to-wire meter gets all of them in stream bytes. Driver fills and
 * engine writes pass straight to their meter. One mutex guards every call.
 */
#include "tools/PlayFigures.h"

#include <algorithm>

namespace kvx {

PlayFigures::PlayFigures(uint32_t wireBlockAlign, uint32_t deviceBlockAlign, uint64_t streamBytesPerSecond,
                         uint64_t wireBytesPerSecond)
    : m_wireBlockAlign(wireBlockAlign != 0 ? wireBlockAlign : 1),
      m_deviceBlockAlign(deviceBlockAlign),
      m_streamRate(streamBytesPerSecond),
      m_wireRate(wireBytesPerSecond != 0 ? wireBytesPerSecond : 1),
      m_latency(deviceBlockAlign)
{
}

void PlayFigures::Wire(uint32_t frame, uint32_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_haveRun && m_run.Frame == frame) {
        m_run.Bytes += length;
        return;
    }
    FlushRunLocked();
    m_run = {frame, length};
    m_haveRun = true;
}

// One USB frame's bytes, whole: the driver fills the endpoint's frames, of which the wire
// carries the first channels; the engine writes stream bytes.
void PlayFigures::FlushRunLocked()
{
    if (!m_haveRun) return;
    // Capped at what is left before m_latencyEnd: with the end at 1000 and 900 given, a 300-byte
    // frame measures 100, and later frames measure 0.
    const uint64_t measured = std::min<uint64_t>(m_run.Bytes, m_latencyEnd - std::min(m_latencyEnd, m_latencyWire));
    m_latencyWire += measured;
    if (measured != 0) {
        // Whole wire frames in endpoint bytes: 100 wire bytes at align 4 are 25 frames, so 200
        // bytes at endpoint align 8.
        m_latency.Wire({m_run.Frame, static_cast<uint32_t>(measured / m_wireBlockAlign * m_deviceBlockAlign)});
    }
    m_writeToWire.Wire({m_run.Frame, static_cast<uint32_t>(m_run.Bytes * m_streamRate / m_wireRate)});
    m_haveRun = false;
}

void PlayFigures::Fill(const host::FrameRun& run)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_latency.Fill(run);
}

void PlayFigures::Write(const host::WriteMark& mark)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_writeToWire.Write(mark);
}

void PlayFigures::Lead(uint64_t wireBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_writeToWire.SetLead(wireBytes * m_streamRate / m_wireRate);
}

void PlayFigures::EndAt(uint64_t streamBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_streamRate == 0) return;
    // Whole wire frames (the product in 128 bits: an hour of 128 channels at 192 kHz passes 2^64).
    const auto wireBytes = static_cast<uint64_t>(static_cast<unsigned __int128>(streamBytes) * m_wireRate / m_streamRate);
    m_latencyEnd = wireBytes / m_wireBlockAlign * m_wireBlockAlign;
}

host::LatencyFigures PlayFigures::Latency()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Flushed first so that the last frame's bytes are counted.
    FlushRunLocked();
    return m_latency.Figures();
}

host::WriteToWire PlayFigures::WriteToWire()
{
    std::lock_guard<std::mutex> guard(m_lock);
    FlushRunLocked();
    return m_writeToWire.Figures();
}

}  // namespace kvx
