#include "tools/PlayFigures.h"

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
    m_latency.Wire({m_run.Frame, m_run.Bytes / m_wireBlockAlign * m_deviceBlockAlign});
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

host::LatencyFigures PlayFigures::Latency()
{
    std::lock_guard<std::mutex> guard(m_lock);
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
