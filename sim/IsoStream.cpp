/*
 * Records what an OUT endpoint carried, models a device FIFO that plays it, and generates IN
 * packets of known audio. WireLog folds every packet's bytes into a running hash even when it
 * keeps neither frames nor bytes. IsoSink::Packet first drains the FIFO up to the packet's time
 * and then adds the bytes; Drain derives the frames due from a base time and played count, which
 * SetPpm and restarts reset. IsoSource::NextPacket sends the gap between frames due and bytes
 * already produced, taken from the deterministic StreamBytes so any offset can be reproduced and
 * compared.
 */
#include "sim/IsoStream.h"

#include <algorithm>
#include <cmath>

namespace sim {

// ---- the wire ----

uint64_t HashBytes(const uint8_t* data, size_t length, uint64_t hash)
{
    for (size_t i = 0; i < length; ++i) {
        // FNV-1a step: xor in the byte, then multiply by the 64-bit prime, wrapping modulo 2^64.
        hash = (hash ^ data[i]) * 0x100000001B3ull;
    }
    return hash;
}

void WireLog::Packet(uint32_t frame, uint32_t microframe, const uint8_t* data, uint32_t length)
{
    if (m_keepFrames) {
        m_frames.push_back({frame, microframe, true, length});
    }
    if (m_keepBytes) {
        m_bytes.insert(m_bytes.end(), data, data + length);
    }
    m_byteCount += length;
    // Updated whatever the keep flags say, so two runs can be compared by Hash with the bytes
    // dropped.
    m_hash = HashBytes(data, length, m_hash);
    m_packets++;
}

void WireLog::Gap(uint32_t first, uint32_t frames)
{
    // The flag is in the loop condition: with frames off nothing is appended, yet m_empty still
    // counts the gap.
    for (uint32_t i = 0; i < frames && m_keepFrames; ++i) {
        m_frames.push_back({first + i, 0, false, 0});
    }
    m_empty += frames;
}

std::optional<size_t> FirstDifference(const Bytes& a, const Bytes& b)
{
    const size_t n = std::min(a.size(), b.size());
    // Only the common prefix is compared, so the shorter stream is never read past its end.
    const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin());
    const auto at = static_cast<size_t>(mismatch.first - a.begin());
    if (at < n) {
        return at;
    }
    // Same prefix, different lengths: the difference is where the shorter ends, e.g. 3 for streams
    // of 3 and 5 bytes.
    if (a.size() != b.size()) {
        return n;
    }
    return std::nullopt;
}

std::vector<uint32_t> EmptyFrameNumbers(const std::vector<WireFrame>& frames)
{
    std::vector<uint32_t> out;
    for (const WireFrame& f : frames) {
        if (!f.Present) {
            out.push_back(f.Frame);
        }
    }
    return out;
}

// ---- the sink ----

IsoSink::IsoSink(SinkConfig config, double ppm) : m_config(config), m_ppm(ppm)
{
    // A zero frame size would divide by zero in Drain and Packet.
    if (m_config.FrameBytes == 0) {
        m_config.FrameBytes = 1;
    }
    if (m_config.CapacityFrames == 0) {
        // Rate / 50 is 20 ms, e.g. 960 frames at 48000.
        m_config.CapacityFrames = m_config.Rate / 50;
    }
    if (m_config.StartFrames == 0) {
        // Rate / 500 is 2 ms, e.g. 96 frames at 48000.
        m_config.StartFrames = m_config.Rate / 500;
    }
    // A start level above the capacity could never be reached, so playing would never start.
    m_config.StartFrames = std::min(m_config.StartFrames, m_config.CapacityFrames);
    m_state.Rate = m_config.Rate;
}

double IsoSink::PlayRate(double timeMs) const
{
    switch (m_config.Sync) {
    case SinkSync::Synchronous: return m_config.Rate;
    case SinkSync::Asynchronous: return m_config.Rate * (1.0 + m_ppm * 1e-6);
    case SinkSync::Adaptive: {
        // The rate the data arrives at since playing started; the nominal one until there is some.
        const double elapsed = timeMs - m_startTime;
        if (elapsed < 1.0 || m_arrivedSinceStart == 0) {
            return m_config.Rate;
        }
        // Bytes over frame size give frames, scaled per second: 4800 bytes of 4-byte frames in 25
        // ms is 48000.
        return static_cast<double>(m_arrivedSinceStart) / m_config.FrameBytes * 1000.0 / elapsed;
    }
    }
    return m_config.Rate;
}

void IsoSink::SetPpm(double ppm, double nowMs)
{
    // Drains at the old rate up to now and rebases, so the new ppm applies only from now on; only
    // the asynchronous rate depends on ppm.
    if (m_state.Playing && !m_state.Rebuffering && m_config.Sync == SinkSync::Asynchronous) {
        Drain(nowMs);
        m_baseTime = nowMs;
        m_basePlayed = m_state.PlayedFrames;
    }
    m_ppm = ppm;
}

void IsoSink::Drain(double timeMs)
{
    const double rate = PlayRate(timeMs);
    m_state.Rate = rate;
    // Computed from the base rather than stepwise, so rounding does not build up; the 1e-9 keeps
    // floor from losing a frame to a value just below an integer. At 48000, 1.5 ms after the base,
    // 72 frames are due.
    const auto target = m_basePlayed + static_cast<uint64_t>(std::floor(rate * (timeMs - m_baseTime) / 1000.0 + 1e-9));
    if (target <= m_state.PlayedFrames) {
        return;
    }
    const uint64_t want = target - m_state.PlayedFrames;
    const uint64_t available = m_state.FillBytes / m_config.FrameBytes;
    // On an underrun PlayedFrames still moves to target, so the silent frames count as played.
    if (want > available) {
        m_state.Underruns++;
        m_state.MissingFrames += want - available;
        m_state.Rebuffering = true;
    }
    m_state.FillBytes -= std::min(want, available) * m_config.FrameBytes;
    m_state.PlayedFrames = target;
    // The low water mark is where the device has drained it, just before the next packet: the
    // fill after a packet never shows how far it sank (or that it ran dry) in between.
    const auto fill = static_cast<int64_t>(m_state.FillBytes / m_config.FrameBytes);
    m_state.MinFillFrames = std::min(m_state.MinFillFrames, fill);
}

void IsoSink::Packet(double timeMs, uint32_t bytes)
{
    // Draining before the bytes are added puts the low water mark just before this packet arrives.
    const bool playing = m_state.Playing && !m_state.Rebuffering;
    if (playing) {
        m_arrivedSinceStart += bytes;
        if (m_config.Sync == SinkSync::Adaptive) {
            // The recovered rate covers the run since playing started, so the base stays there.
            m_baseTime = m_startTime;
            m_basePlayed = m_startPlayed;
        }
        Drain(timeMs);
    }
    m_state.ReceivedBytes += bytes;
    const uint64_t capacity = static_cast<uint64_t>(m_config.CapacityFrames) * m_config.FrameBytes;
    // FillBytes is clamped to capacity below, so this cannot wrap.
    const uint64_t room = capacity - m_state.FillBytes;
    if (bytes > room) {
        m_state.Overruns++;
        m_state.DroppedBytes += bytes - room;
        m_state.FillBytes = capacity;
    } else {
        m_state.FillBytes += bytes;
    }
    const auto fill = static_cast<int64_t>(m_state.FillBytes / m_config.FrameBytes);
    // Nothing drains while not playing; reaching the start level restarts all clocks and the
    // recovered rate from this packet.
    if (!m_state.Playing || m_state.Rebuffering) {
        if (fill >= m_config.StartFrames) {
            // Min and max are only reset at the first start, so a rebuffer keeps the earlier
            // extremes.
            if (!m_state.Playing) {
                m_state.MinFillFrames = m_state.MaxFillFrames = fill;
            }
            m_state.Playing = true;
            m_state.Rebuffering = false;
            m_startTime = m_baseTime = timeMs;
            m_startPlayed = m_basePlayed = m_state.PlayedFrames;
            m_arrivedSinceStart = 0;
        }
        return;
    }
    m_state.MaxFillFrames = std::max(m_state.MaxFillFrames, fill);
}

// ---- the source ----

int32_t IsoSource::Sample(uint64_t n, uint32_t channel, uint32_t bytesPerSample)
{
    // A ramp per channel, offset between channels: every sample is known and easy to locate.
    const auto v = static_cast<int32_t>((n * 7 + channel * 1000) % 65536) - 32768;
    // Scales the 16-bit ramp: 256 for 3-byte samples, 65536 for 4 bytes and above.
    return bytesPerSample > 2 ? v * (1 << (8 * (std::min<uint32_t>(bytesPerSample, 4) - 2))) : v;
}

Bytes IsoSource::StreamBytes(const AudioSource& format, uint64_t first, size_t n)
{
    Bytes out(n);
    const uint64_t bps = std::max<uint32_t>(format.BytesPerSample, 1);
    const uint64_t frameBytes = std::max<uint64_t>(format.Channels * bps, 1);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t b = first + i;
        // The offset within the frame gives the channel (within / bps) and the byte of the sample
        // (within % bps), low byte first; e.g. in 16-bit stereo, byte 6 is frame 1, channel 1, low
        // byte.
        const uint64_t within = b % frameBytes;
        const auto v = static_cast<uint32_t>(Sample(b / frameBytes, static_cast<uint32_t>(within / bps),
                                                    static_cast<uint32_t>(bps)));
        const uint64_t shift = 8 * (within % bps);
        // Bytes beyond the fourth of a wider sample are its sign extension.
        out[i] = shift < 32 ? static_cast<uint8_t>(v >> shift) : static_cast<uint8_t>(v >> 31 ? 0xFF : 0);
    }
    return out;
}

IsoSource::IsoSource(AudioSource format, double packetsPerSecond, double ppm)
    : m_format(format), m_packetsPerSecond(packetsPerSecond), m_ppm(ppm)
{
}

void IsoSource::SetPpm(double ppm)
{
    // Counted from the last clock change, so that no rounding error accumulates.
    m_baseFrames += static_cast<uint64_t>(std::floor(static_cast<long double>(m_sinceBase) * m_format.Rate *
                                                         (1.0L + m_ppm * 1e-6L) / m_packetsPerSecond + 1e-9L));
    m_sinceBase = 0;
    m_ppm = ppm;
}

uint32_t IsoSource::NextPacket(uint8_t* data, uint32_t length, uint32_t* reported)
{
    const uint64_t index = m_index++;
    m_sinceBase++;
    const uint64_t frameBytes = static_cast<uint64_t>(m_format.Channels) * m_format.BytesPerSample;
    *reported = 0;
    if (frameBytes == 0) {
        return 0;
    }
    // At 48000 frames/s, 1000 packets/s and 0 ppm, three packets since the base make 144 frames
    // due.
    const auto dueFrames = m_baseFrames + static_cast<uint64_t>(std::floor(
                                              static_cast<long double>(m_sinceBase) * m_format.Rate *
                                                  (1.0L + m_ppm * 1e-6L) / m_packetsPerSecond + 1e-9L));
    const uint64_t dueBytes = dueFrames * frameBytes;
    uint64_t send = dueBytes > m_produced ? dueBytes - m_produced : 0;
    if (send > length) {
        // Capped at whole frames that fit; the rest stays due, since m_produced grows only by what
        // is sent.
        send = length - length % frameBytes;  // the rest follows in the next packets
    }
    uint64_t claim = 0;
    // Every entry matching this index applies, in script order.
    for (const ScriptedPacket& s : m_script) {
        if (s.Index != index) {
            continue;
        }
        switch (s.What) {
        case ScriptedPacket::Kind::Empty: send = 0; break;
        case ScriptedPacket::Kind::Short: send -= std::min<uint64_t>(send, s.Bytes); break;
        case ScriptedPacket::Kind::OddLength:
            send -= std::min<uint64_t>(send, s.Bytes != 0 ? s.Bytes : std::max<uint64_t>(frameBytes / 2, 1));
            break;
        // An oversize packet fills all of `length`, not frame-aligned, and reports more than that.
        case ScriptedPacket::Kind::Oversize: claim = length + std::max<uint32_t>(s.Bytes, 1); send = length; break;
        }
    }
    const Bytes bytes = StreamBytes(m_format, m_produced, static_cast<size_t>(send));
    std::copy(bytes.begin(), bytes.end(), data);
    m_produced += send;
    *reported = static_cast<uint32_t>(claim != 0 ? claim : send);
    return static_cast<uint32_t>(send);
}

}  // namespace sim
