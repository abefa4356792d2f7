#include "host/AudioEngineLatency.h"

#include <algorithm>
#include <limits>

namespace host {

void LatencyMeter::Fill(const FrameRun& run)
{
    if (run.Bytes == 0) return;
    m_fills.push_back(run);
    Walk();
}

void LatencyMeter::Wire(const FrameRun& run)
{
    if (run.Bytes == 0) return;
    m_wire.push_back(run);
    Walk();
}

// Walks both byte streams together; each stretch where neither run changes has one latency.
void LatencyMeter::Walk()
{
    if (m_blockAlign == 0) return;
    while (!m_fills.empty() && !m_wire.empty()) {
        const FrameRun& fill = m_fills.front();
        const FrameRun& wire = m_wire.front();
        const uint64_t n = std::min(fill.Bytes - m_fillUsed, wire.Bytes - m_wireUsed);
        // Frames are 32-bit counters that wrap; a byte on the wire before its fill was seen (the
        // two descriptions out of step) counts as no latency, not as four billion frames.
        const auto ahead = static_cast<int32_t>(wire.Frame - fill.Frame);
        const uint32_t frames = ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
        // A sample is counted at its first byte.
        const uint64_t first = (m_bytes + m_blockAlign - 1) / m_blockAlign;
        const uint64_t end = (m_bytes + n + m_blockAlign - 1) / m_blockAlign;
        if (end > first) {
            m_figures.MaxFrames = std::max(m_figures.MaxFrames, frames);
            m_sum += static_cast<double>(frames) * static_cast<double>(end - first);
            m_figures.Samples += end - first;
        }
        m_bytes += n;
        m_fillUsed += n;
        m_wireUsed += n;
        if (m_fillUsed == fill.Bytes) {
            m_fills.pop_front();
            m_fillUsed = 0;
        }
        if (m_wireUsed == wire.Bytes) {
            m_wire.pop_front();
            m_wireUsed = 0;
        }
    }
}

LatencyFigures LatencyMeter::Figures() const
{
    LatencyFigures figures = m_figures;
    figures.MeanFrames = figures.Samples != 0 ? m_sum / static_cast<double>(figures.Samples) : 0;
    return figures;
}

LatencyFigures MeasureLatency(const std::vector<FrameRun>& fills, const std::vector<FrameRun>& wire, uint32_t blockAlign)
{
    LatencyMeter meter(blockAlign);
    for (const FrameRun& run : fills) meter.Fill(run);
    for (const FrameRun& run : wire) meter.Wire(run);
    return meter.Figures();
}

void WriteToWireMeter::Write(const WriteMark& mark)
{
    m_writes.push_back(mark);
    m_nowMs = std::max(m_nowMs, mark.TimeMs);
    Trim();
    Walk();
}

void WriteToWireMeter::Wire(const FrameRun& run)
{
    if (run.Bytes == 0) return;
    m_wire.push_back(run);
    m_nowMs = std::max(m_nowMs, static_cast<double>(run.Frame));
    Trim();
    Walk();
}

// Before the lead is known: what is older than the held stretch goes, on both sides alike.
void WriteToWireMeter::Trim()
{
    if (m_hasLead) return;
    const double oldest = m_nowMs - m_heldMs;
    while (!m_writes.empty() && m_writes.front().TimeMs < oldest) {
        m_writeStart = m_writes.front().EndOffset;
        m_writes.pop_front();
    }
    while (!m_wire.empty() && static_cast<double>(m_wire.front().Frame) < oldest) {
        m_wireStart += m_wire.front().Bytes;
        m_wire.pop_front();
    }
}

void WriteToWireMeter::SetLead(uint64_t lead)
{
    if (m_hasLead) return;
    m_hasLead = true;
    m_lead = lead;
    Walk();
}

// Each write, from its time to the start of the frame whose packet carries its first byte.
void WriteToWireMeter::Walk()
{
    if (!m_hasLead) return;
    while (!m_writes.empty()) {
        const uint64_t target = m_lead + m_writeStart;
        while (!m_wire.empty() && m_wireStart + m_wire.front().Bytes <= target) {
            m_wireStart += m_wire.front().Bytes;
            m_wire.pop_front();
        }
        if (m_wire.empty()) return;  // not on the wire yet
        const WriteMark mark = m_writes.front();
        m_writes.pop_front();
        m_writeStart = mark.EndOffset;
        if (target < m_wireStart) continue;  // among runs dropped before the lead was known
        const double ms = static_cast<double>(m_wire.front().Frame) - mark.TimeMs;
        m_result.MaxMs = m_result.Writes == 0 ? ms : std::max(m_result.MaxMs, ms);
        m_sum += ms;
        ++m_result.Writes;
    }
}

WriteToWire WriteToWireMeter::Figures() const
{
    WriteToWire result = m_result;
    result.MeanMs = result.Writes != 0 ? m_sum / static_cast<double>(result.Writes) : 0;
    return result;
}

WriteToWire MeasureWriteToWire(const std::vector<WriteMark>& writes, const std::vector<FrameRun>& wire, uint64_t lead)
{
    WriteToWireMeter meter(std::numeric_limits<double>::infinity());
    for (const FrameRun& run : wire) meter.Wire(run);
    meter.SetLead(lead);
    for (const WriteMark& mark : writes) meter.Write(mark);
    return meter.Figures();
}

}  // namespace host
