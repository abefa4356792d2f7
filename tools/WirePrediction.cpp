#include "tools/WirePrediction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "adapter/EntityInterfaces.h"
#include "adapter/FloatingPointMode.h"
#include "adapter/StreamEngineHost.h"
#include "dsp/PeakLimiter.h"
#include "dsp/SpatialProcessor8.h"
#include "globaltopo/common/JQZ/HeadphoneEngine.h"
#include "topology/ChannelSwapNode.h"
#include "topology/EffectEntities.h"

namespace kvx {
namespace {

constexpr int MAX_CHANNELS = 8;
// The largest chunk the stream engine hands its nodes and the endpoint's limiter.
constexpr uint32_t CHUNK_FRAMES = 512;
// The spatial effect's offset on every input sample, and the effect paths' make-up gains.
constexpr float SPATIAL_OFFSET = 1e-12f;
constexpr float SPATIAL_GAIN = 2.8183f;
constexpr float HEADPHONE_GAIN = 2.0f;
constexpr float CENTRE = 0.707f;
// The headphone engine as the entity sets it up: first format, angles and CTC angle.
constexpr int32_t ENGINE_ANGLE = 3;
constexpr int32_t ENGINE_CTC_ANGLE = 0;
constexpr ULONG PREDICTION_TAG = MakePoolTag("KVXp");
// Silence is pushed through a model this many frames at a time; a model run only until its first
// sound, this many frames of anything.
constexpr uint64_t SILENCE_BLOCK_FRAMES = 4096;
constexpr uint64_t PROBE_PIECE_FRAMES = CHUNK_FRAMES;
// The check's bounds, in flush lengths of the model (its memory): the most of the data's leading
// silence a lead search runs over (a longer one is stood in for by one of the same phase), and
// the most of the data or the wire kept past its first sound before the model is placed without
// the other's.
constexpr uint64_t SETTLED_FLUSHES = 2;
constexpr uint64_t HELD_FLUSHES = 4;

// ---- PCM and float, as the stream engine converts them ----

int32_t ReadSample(const uint8_t* p, uint32_t bytes)
{
    switch (bytes) {
    case 2: return static_cast<int16_t>(p[0] | p[1] << 8);
    case 3: return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                        static_cast<uint32_t>(p[2]) << 24) >> 8;
    case 4: return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    default: return 0;
    }
}

void WriteSample(uint8_t* p, uint32_t bytes, int32_t v)
{
    for (uint32_t b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
}

// Full scale is +-1.0: 16 bits times 2^-15, packed 24 bits divided by 2^23, 32 bits as the nearest
// float times 2^-31.
float ToFloat(int32_t v, uint32_t bytes)
{
    switch (bytes) {
    case 2: return static_cast<float>(v) * (1.0f / 32768.0f);
    case 3: return static_cast<float>(v) / 8388608.0f;
    default: return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
}

// Back: 16 and 32 bits toward zero, packed 24 bits to nearest (ties to even), each saturated.
int32_t FromFloat(float f, uint32_t bytes)
{
    if (std::isnan(f)) return 0;
    switch (bytes) {
    case 2: {
        const float v = std::trunc(f * 32768.0f);
        return v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int32_t>(v);
    }
    case 3: {
        const float v = std::nearbyint(f * 8388608.0f);
        return v >= 8388607.0f ? 8388607 : v <= -8388608.0f ? -8388608 : static_cast<int32_t>(v);
    }
    default: {
        const double v = std::trunc(static_cast<double>(f) * 2147483648.0);
        return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
    }
    }
}

// The first `keep` channels of each frame.
void KeepChannels(const uint8_t* frames, size_t count, uint32_t sample, uint32_t channels, uint32_t keep,
                  std::vector<uint8_t>* out)
{
    const size_t frame = size_t{sample} * channels;
    const size_t kept = size_t{sample} * std::min(keep, channels);
    if (kept == frame) {
        // Every channel: the frames as they are, in one copy.
        out->insert(out->end(), frames, frames + count * frame);
        return;
    }
    const size_t at = out->size();
    out->resize(at + count * kept);
    uint8_t* o = out->data() + at;
    for (size_t f = 0; f < count; ++f) std::memcpy(o + f * kept, frames + f * frame, kept);
}

// ---- the models ----

// A device whose nodes leave the samples alone: the stream's frames, of which the wire carries the
// first channels (an alternate setting may have fewer than the endpoint).
class PlainModel : public WireModel {
public:
    PlainModel(const host::AudioFormat& device, uint16_t wireChannels) : m_device(device), m_wire(wireChannels) {}
    std::unique_ptr<WireModel> Fresh() const override { return std::make_unique<PlainModel>(m_device, m_wire); }
    uint32_t DeviceBlockAlign() const override { return m_device.BlockAlign(); }
    void Push(const uint8_t* frames, size_t bytes, std::vector<uint8_t>* wire) override
    {
        const uint32_t sample = m_device.Container / 8;
        KeepChannels(frames, bytes / m_device.BlockAlign(), sample, m_device.Channels, m_wire, wire);
    }

private:
    host::AudioFormat m_device;
    uint16_t m_wire;
};

// The V3 chip's swap node on 8-channel PCM: output channels 4 and 5 carry input channels 6 and 7,
// and the reverse. The stream engine carries the samples through float and back, which 32-bit
// containers feel (a float holds 24 significant bits).
class SwapModel : public WireModel {
public:
    SwapModel(const host::AudioFormat& device, uint16_t wireChannels) : m_device(device), m_wire(wireChannels) {}
    std::unique_ptr<WireModel> Fresh() const override { return std::make_unique<SwapModel>(m_device, m_wire); }
    uint32_t DeviceBlockAlign() const override { return m_device.BlockAlign(); }
    void Push(const uint8_t* frames, size_t bytes, std::vector<uint8_t>* wire) override
    {
        const uint32_t sample = m_device.Container / 8;
        const uint32_t channels = m_device.Channels;
        const size_t count = bytes / m_device.BlockAlign();
        std::vector<uint8_t> out(frames, frames + count * m_device.BlockAlign());
        static constexpr std::array<uint32_t, MAX_CHANNELS> FROM = {0, 1, 2, 3, 6, 7, 4, 5};
        for (size_t f = 0; f < count; ++f) {
            const uint8_t* in = frames + f * m_device.BlockAlign();
            uint8_t* o = out.data() + f * m_device.BlockAlign();
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t from = channels == MAX_CHANNELS ? FROM[c] : c;
                int32_t v = ReadSample(in + size_t{from} * sample, sample);
                if (sample == 4) v = FromFloat(ToFloat(v, sample), sample);
                WriteSample(o + size_t{c} * sample, sample, v);
            }
        }
        KeepChannels(out.data(), count, sample, channels, m_wire, wire);
    }
    std::string What() const override
    {
        return m_device.Channels == MAX_CHANNELS ? "compared after the channel swap (back and side pairs traded)" : "";
    }

private:
    host::AudioFormat m_device;
    uint16_t m_wire;
};

// A limiter as its owners set it up.
struct LimiterDeleter {
    void operator()(PeakLimiter* p) const { DestroyPeakLimiter(p, PREDICTION_TAG); }
};
using Limiter = std::unique_ptr<PeakLimiter, LimiterDeleter>;

Limiter MakeLimiter(float gain, const host::AudioFormat& device)
{
    Limiter limiter(CreatePeakLimiter(PREDICTION_TAG, gain));
    if (limiter) {
        WaveFormatRecord format{};
        format.Format.wFormatTag = WAVE_FORMAT_PCM;
        format.Format.nChannels = device.Channels;
        format.Format.nSamplesPerSec = device.Rate;
        format.Format.wBitsPerSample = device.Container;
        format.Format.nBlockAlign = static_cast<WORD>(device.BlockAlign());
        limiter->SetFormat(&format);
    }
    return limiter;
}

// One effect entity's processing of a chunk: a dry set (the plain fold to stereo, limited at unity)
// and a processed set (the effect, limited with make-up gain); the enable chooses the set written
// back, and a change of it fades channels 0 and 1: 2 ms of the old set out, 2 ms of the new in
// (a fade begun in one chunk goes on in the next with the set that chunk chose).
class EffectModel {
public:
    EffectModel(const DeviceProcessing::Effect& effect, const host::AudioFormat& device)
        : m_effect(effect), m_device(device), m_enabled(effect.Enabled)
    {
        m_dryLimiter = MakeLimiter(1.0f, device);
        m_effectLimiter = MakeLimiter(effect.Spatial ? SPATIAL_GAIN : HEADPHONE_GAIN, device);
        if (effect.Spatial) {
            void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SpatialProcessor8), PREDICTION_TAG);
            if (block != nullptr) {
                std::memset(block, 0, sizeof(SpatialProcessor8));
                m_spatial = new (block) SpatialProcessor8;
                m_spatial->Init();
                m_spatial->SetFormat(static_cast<int32_t>(device.Rate), device.Channels - 1);
            }
        } else {
            m_engine = CreateHeadphoneEngine();
            if (m_engine != nullptr) {
                WAVEFORMATEX first{WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 44100 * 4, 4, 16, 0};
                m_engine->SetFormat(&first);
                m_engine->SetEnable(1);
                m_engine->SetCtcMode(0);
                m_engine->SetHeadphoneAngle(ENGINE_ANGLE);
                m_engine->SetSpeakerAngle(ENGINE_ANGLE);
                m_engine->SetCtcAngle(ENGINE_CTC_ANGLE);
                if (effect.AngleVariant != m_engine->GetSpeakerAngleVariant()) {
                    m_engine->SetSpeakerAngleVariant(effect.AngleVariant != 0 ? 1 : 0);
                }
                if (effect.AngleVariant != m_engine->GetHeadphoneAngleVariant()) {
                    m_engine->SetHeadphoneAngleVariant(effect.AngleVariant != 0 ? 1 : 0);
                }
                if (effect.Room != m_engine->GetHeadphoneRoom()) m_engine->SetHeadphoneRoom(effect.Room);
                const WORD align = static_cast<WORD>(uint32_t{device.Container} * device.Channels / 8);
                WAVEFORMATEX stream{WAVE_FORMAT_IEEE_FLOAT, device.Channels, device.Rate, device.Rate * align, align,
                                    device.Container, 0};
                m_engine->SetFormat(&stream);
            }
        }
        for (int c = 0; c < MAX_CHANNELS; ++c) {
            m_dryPointers[c] = m_dry[c].data();
            m_effectPointers[c] = m_processed[c].data();
        }
    }
    ~EffectModel()
    {
        if (m_spatial != nullptr) {
            m_spatial->~SpatialProcessor8();
            ExFreePoolWithTag(m_spatial, PREDICTION_TAG);
        }
        if (m_engine != nullptr) DestroyHeadphoneEngine(m_engine);
    }
    EffectModel(const EffectModel&) = delete;
    EffectModel& operator=(const EffectModel&) = delete;

    bool Complete() const { return m_dryLimiter && m_effectLimiter && (m_spatial != nullptr || m_engine != nullptr); }

    // Frames at stream frame `at` of a chunk the endpoint processes at once: its first frames
    // when `starts`, its last when `ends` (a chunk may come in pieces). The chunk's first piece
    // takes a switch over and chooses the set written back for the whole chunk.
    void Process(float* const* x, uint32_t frames, uint64_t at, bool starts, bool ends)
    {
        const uint32_t n = m_device.Channels;
        if (starts) StartChunk(at);
        if (m_effect.Spatial) {
            for (uint32_t c = 0; c < n; ++c) {
                for (uint32_t i = 0; i < frames; ++i) x[c][i] += SPATIAL_OFFSET;
            }
        }
        for (uint32_t c = 0; c < n; ++c) {
            std::copy_n(x[c], frames, m_dryPointers[c]);
            std::copy_n(x[c], frames, m_effectPointers[c]);
        }
        Fold(frames);
        m_dryLimiter->Process(m_dryPointers.data(), static_cast<int32_t>(frames));
        if (m_spatial != nullptr) {
            m_spatial->Process(m_effectPointers.data(), m_effectPointers.data(), static_cast<int32_t>(frames));
        } else {
            m_engine->Process(m_effectPointers.data(), static_cast<int32_t>(frames));
        }
        m_effectLimiter->Process(m_effectPointers.data(), static_cast<int32_t>(frames));
        float* const* out = m_chunkProcessed ? m_effectPointers.data() : m_dryPointers.data();
        if (m_chunkFades) RunFade(out, frames);
        for (uint32_t c = 0; c < n; ++c) std::copy_n(out[c], frames, x[c]);
        // A fade that has run its course ends with the chunk it ended in.
        if (ends && m_chunkFades && m_fadePosition >= 2 * FadeWidth()) m_fade = Fade::None;
    }

private:
    enum class Fade { None, In, Out };

    // W = 2 ms of samples; a fade runs over 2W.
    uint32_t FadeWidth() const { return 2 * (m_device.Rate / 1000); }

    // A chunk's start: a switch the stream has reached is taken over (a change of the enable
    // fades), and the set written back is chosen: the spatial effect renders only 6 and 8
    // channels; a fade goes on with the set the chunk that began it chose; the chunk that takes
    // a switch off of 6 to 8 channels over writes the processed set (its channels 0 and 1 fading
    // to the dry set), and two channels, which either set may carry, follow the enable the same way.
    void StartChunk(uint64_t at)
    {
        const uint32_t n = m_device.Channels;
        bool changed = false;
        if (!m_switchTaken && m_effect.SwitchAt >= 0 && at >= static_cast<uint64_t>(m_effect.SwitchAt)) {
            m_switchTaken = true;
            if (m_enabled != m_effect.SwitchTo) {
                m_enabled = m_effect.SwitchTo;
                m_fade = m_enabled ? Fade::In : Fade::Out;
                m_fadePosition = 0;
                changed = true;
            }
        }
        if (m_effect.Spatial && n != 6 && n != 8) {
            m_chunkProcessed = false;
        } else if (m_fade != Fade::None && !changed) {
            m_chunkProcessed = m_fadeOnProcessed;
        } else if (n >= 6 || n == 2) {
            m_chunkProcessed = m_enabled || changed;
        } else {
            m_chunkProcessed = m_enabled;
        }
        if (changed) m_fadeOnProcessed = m_chunkProcessed;
        m_chunkFades = m_fade != Fade::None;
    }

    // The plain fold to two channels, channels 2 and up keeping their input.
    void Fold(uint32_t frames)
    {
        float* const* d = m_dryPointers.data();
        for (uint32_t i = 0; i < frames; ++i) {
            switch (m_device.Channels) {
            case 8: {
                const float l = d[0][i] + CENTRE * d[2][i] + d[3][i] + d[4][i] + d[6][i];
                const float r = d[1][i] + CENTRE * d[2][i] + d[3][i] + d[5][i] + d[7][i];
                d[0][i] = l;
                d[1][i] = r;
                break;
            }
            case 6: {
                const float l = d[0][i] + CENTRE * d[2][i] + d[3][i] + d[4][i];
                const float r = d[1][i] + CENTRE * d[2][i] + d[3][i] + d[5][i];
                d[0][i] = l;
                d[1][i] = r;
                break;
            }
            case 4: {
                const float l = d[0][i] - d[2][i] - 0.0f * d[3][i];
                const float r = d[1][i] + 0.0f * d[2][i] + d[3][i];
                d[0][i] = l;
                d[1][i] = r;
                break;
            }
            default: return;
            }
        }
    }

    // Ramps over W - 1 steps: in: the dry set down, then the output up; out: the output down,
    // then the dry set up, then the dry set.
    void RunFade(float* const* out, uint32_t frames)
    {
        const uint32_t w = FadeWidth();
        const float d = static_cast<float>(w - 1);
        const uint32_t channels = std::min<uint32_t>(m_device.Channels, 2);
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < frames; ++i) {
                const uint32_t g = m_fadePosition + i;
                const float dry = m_dryPointers[c][i];
                if (m_fade == Fade::In) {
                    if (g < w) {
                        out[c][i] = (1.0f - static_cast<float>(g) / d) * dry;
                    } else if (g < 2 * w) {
                        out[c][i] = (static_cast<float>(g - w) / d) * out[c][i];
                    }
                } else if (g < w) {
                    out[c][i] = (1.0f - static_cast<float>(g) / d) * out[c][i];
                } else if (g < 2 * w) {
                    out[c][i] = (static_cast<float>(g - w) / d) * dry;
                } else {
                    out[c][i] = dry;
                }
            }
        }
        m_fadePosition += frames;
    }

    DeviceProcessing::Effect m_effect;
    host::AudioFormat m_device;
    bool m_enabled;
    Fade m_fade = Fade::None;
    bool m_fadeOnProcessed = false;
    uint32_t m_fadePosition = 0;
    bool m_switchTaken = false;
    bool m_chunkProcessed = false;  // the set the current chunk writes back
    bool m_chunkFades = false;      // whether the current chunk fades
    Limiter m_dryLimiter;
    Limiter m_effectLimiter;
    SpatialProcessor8* m_spatial = nullptr;
    HeadphoneEngine* m_engine = nullptr;
    std::array<std::array<float, CHUNK_FRAMES>, MAX_CHANNELS> m_dry{};
    std::array<std::array<float, CHUNK_FRAMES>, MAX_CHANNELS> m_processed{};
    std::array<float*, MAX_CHANNELS> m_dryPointers{};
    std::array<float*, MAX_CHANNELS> m_effectPointers{};
};

// The effects chip: PCM to float, each effect entity in the stream's order, float to PCM; then the
// endpoint's own limiter (float and back again) and each frame's first two channels.
class EffectsChipModel : public WireModel {
public:
    EffectsChipModel(const DeviceProcessing& processing, const host::AudioFormat& device)
        : m_processing(processing), m_device(device)
    {
        for (const DeviceProcessing::Effect& e : processing.Effects) m_effects.push_back(std::make_unique<EffectModel>(e, device));
        m_limiter = MakeLimiter(1.0f, device);
        for (int c = 0; c < MAX_CHANNELS; ++c) m_pointers[c] = m_channels[c].data();
    }
    bool Complete() const
    {
        return m_limiter && std::all_of(m_effects.begin(), m_effects.end(), [](const auto& e) { return e->Complete(); });
    }
    std::unique_ptr<WireModel> Fresh() const override { return std::make_unique<EffectsChipModel>(m_processing, m_device); }
    uint32_t DeviceBlockAlign() const override { return m_device.BlockAlign(); }
    bool Positional() const override { return true; }
    // Three limiters of 256 samples, the headphone engine's block and filters, and room to spare.
    uint64_t FlushFrames() const override { return m_device.Rate / 2; }
    // The limiters' and the effects' blocks divide a chunk, and the chunks start again with every
    // transfer; a switch comes only once.
    uint64_t SilencePeriod() const override
    {
        const bool switches = std::any_of(m_processing.Effects.begin(), m_processing.Effects.end(),
                                          [](const DeviceProcessing::Effect& e) { return e.SwitchAt >= 0; });
        return switches ? 0 : std::lcm<uint64_t>(CHUNK_FRAMES, std::max<uint32_t>(m_processing.TransferFrames, 1));
    }
    uint64_t TailFrames() const override
    {
        const bool any = std::any_of(m_processing.Effects.begin(), m_processing.Effects.end(),
                                     [](const DeviceProcessing::Effect& e) { return e.Enabled || e.SwitchTo; });
        return any ? m_device.Rate * 4 : 0;
    }
    std::string What() const override
    {
        bool spatial = false, headphone = false;
        for (const DeviceProcessing::Effect& e : m_processing.Effects) {
            const bool on = e.Enabled || (e.SwitchAt >= 0 && e.SwitchTo);
            (e.Spatial ? spatial : headphone) |= on;
        }
        if (spatial && headphone) return "compared after the device's spatial room and headphone effects, their fades and limiter";
        if (spatial) return "compared after the device's spatial room effect, its fades and limiter";
        if (headphone) return "compared after the device's headphone effect, its fades and limiter";
        return "compared after the device's fold to stereo and limiter";
    }
    void Push(const uint8_t* frames, size_t bytes, std::vector<uint8_t>* wire) override
    {
        const FloatingPointMode mode;
        const uint32_t sample = m_device.Container / 8;
        const uint32_t n = m_device.Channels;
        const uint32_t align = m_device.BlockAlign();
        size_t count = bytes / align;
        std::vector<uint8_t> out(count * align);
        size_t done = 0;
        while (done < count) {
            // The engine's chunk: a transfer's frames from its start, at most 512 at once; the
            // data may end inside one.
            const uint64_t transfer = std::max<uint64_t>(m_processing.TransferFrames, 1);
            const uint64_t transferStart = m_at / transfer * transfer;
            const uint64_t chunkStart = transferStart + (m_at - transferStart) / CHUNK_FRAMES * CHUNK_FRAMES;
            const uint64_t chunkEnd = std::min(chunkStart + CHUNK_FRAMES, transferStart + transfer);
            const uint64_t chunk = std::min<uint64_t>(count - done, chunkEnd - m_at);
            const uint8_t* in = frames + done * align;
            uint8_t* o = out.data() + done * align;
            const auto f = static_cast<uint32_t>(chunk);
            Load(in, f, sample, n);
            for (auto& e : m_effects) e->Process(m_pointers.data(), f, m_at, m_at == chunkStart, m_at + chunk == chunkEnd);
            Store(o, f, sample, n);
            // The endpoint's limiter on the PCM the nodes left.
            Load(o, f, sample, n);
            m_limiter->Process(m_pointers.data(), static_cast<int32_t>(f));
            Store(o, f, sample, n);
            done += chunk;
            m_at += chunk;
        }
        KeepChannels(out.data(), count, sample, n, 2, wire);
    }

private:
    void Load(const uint8_t* in, uint32_t frames, uint32_t sample, uint32_t n)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < n; ++c) {
                m_channels[c][i] = ToFloat(ReadSample(in + (size_t{i} * n + c) * sample, sample), sample);
            }
        }
    }
    void Store(uint8_t* out, uint32_t frames, uint32_t sample, uint32_t n)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < n; ++c) {
                WriteSample(out + (size_t{i} * n + c) * sample, sample, FromFloat(m_channels[c][i], sample));
            }
        }
    }

    DeviceProcessing m_processing;
    host::AudioFormat m_device;
    std::vector<std::unique_ptr<EffectModel>> m_effects;
    Limiter m_limiter;
    uint64_t m_at = 0;
    std::array<std::array<float, CHUNK_FRAMES>, MAX_CHANNELS> m_channels{};
    std::array<float*, MAX_CHANNELS> m_pointers{};
};

size_t FirstSound(const uint8_t* bytes, size_t size)
{
    return static_cast<size_t>(std::find_if(bytes, bytes + size, [](uint8_t b) { return b != 0; }) - bytes);
}

size_t FirstSound(const std::vector<uint8_t>& bytes) { return FirstSound(bytes.data(), bytes.size()); }

void PushSilence(WireModel* model, uint64_t frames, std::vector<uint8_t>* wire)
{
    const std::vector<uint8_t> silence(static_cast<size_t>(std::min(frames, SILENCE_BLOCK_FRAMES)) * model->DeviceBlockAlign(), 0);
    for (uint64_t done = 0; done < frames; done += SILENCE_BLOCK_FRAMES) {
        model->Push(silence.data(), static_cast<size_t>(std::min(frames - done, SILENCE_BLOCK_FRAMES)) * model->DeviceBlockAlign(), wire);
    }
}

// A fresh model run piece by piece only until its wire first sounds: where it does is all a
// search for the data's place needs of it, and the model's memory of silence after that sound
// (half a second on the effects chip) would cost many times the rest.
class FirstSoundRun {
public:
    explicit FirstSoundRun(const WireModel& prototype) : m_model(prototype.Fresh()) {}
    void Push(const uint8_t* frames, size_t bytes)
    {
        const size_t piece = size_t{PROBE_PIECE_FRAMES} * m_model->DeviceBlockAlign();
        for (size_t at = 0; at < bytes && !m_sounded; at += piece) {
            m_piece.clear();
            m_model->Push(frames + at, std::min(piece, bytes - at), &m_piece);
            const size_t first = FirstSound(m_piece);
            m_first += first;
            m_sounded = first < m_piece.size();
        }
    }
    void PushSilence(uint64_t frames)
    {
        const std::vector<uint8_t> silence(size_t{PROBE_PIECE_FRAMES} * m_model->DeviceBlockAlign(), 0);
        for (uint64_t done = 0; done < frames && !m_sounded; done += PROBE_PIECE_FRAMES) {
            Push(silence.data(), static_cast<size_t>(std::min<uint64_t>(frames - done, PROBE_PIECE_FRAMES)) * m_model->DeviceBlockAlign());
        }
    }
    bool Sounded() const { return m_sounded; }
    // The wire bytes before its first sound: all of it while it has not sounded.
    size_t First() const { return m_first; }

private:
    std::unique_ptr<WireModel> m_model;
    std::vector<uint8_t> m_piece;
    size_t m_first = 0;
    bool m_sounded = false;
};

}  // namespace

DeviceProcessing ReadDeviceProcessing(StreamEngine* endpoint)
{
    DeviceProcessing processing;
    if (endpoint == nullptr) return processing;
    for (ULONG n = 0; IProcessingNode* node = StreamEngineNodeForHost(endpoint, n); ++n) {
        PVOID raw = nullptr;
        if (NT_SUCCESS(node->QueryInterface(IID_IProcessingEntity, &raw))) {
            auto* entity = static_cast<IProcessingEntity*>(raw);
            GUID guid{};
            UCHAR enable = 0;
            if (NT_SUCCESS(entity->GetNodeGuid(&guid)) && NT_SUCCESS(entity->GetEnable(&enable))) {
                DeviceProcessing::Effect effect;
                effect.Spatial = IsEqualGUID(guid, SPATIAL_EFFECT_NODE_GUID);
                effect.Enabled = enable != 0;
                LONG values[2] = {1, 0};
                if (!effect.Spatial && NT_SUCCESS(entity->GetParameters(0, 2, values))) {
                    effect.Room = values[0];
                    effect.AngleVariant = values[1];
                }
                if (effect.Spatial || IsEqualGUID(guid, HEADPHONE_EFFECT_NODE_GUID)) {
                    processing.Effects.push_back(effect);
                    processing.EffectsChip = true;
                }
            }
            entity->Release();
            continue;
        }
        // A swap node trades the pointers of an 8-channel chunk of no frames; the rules place at most one.
        WaveFormatRecord format = {};
        format.Format.wFormatTag = WAVE_FORMAT_PCM;
        format.Format.nChannels = MAX_CHANNELS;
        float samples[MAX_CHANNELS] = {};
        float* channels[MAX_CHANNELS];
        for (int c = 0; c < MAX_CHANNELS; ++c) channels[c] = &samples[c];
        node->Process(&format, channels, 0);
        if (channels[4] == &samples[6] && channels[5] == &samples[7]) processing.ChannelSwap = true;
    }
    return processing;
}

std::unique_ptr<WireModel> WireModel::Make(const DeviceProcessing& processing, const host::AudioFormat& device,
                                           uint16_t wireChannels)
{
    if (processing.EffectsChip) {
        if (device.Channels < 2 || device.Channels > MAX_CHANNELS || device.Channels % 2 != 0) return nullptr;
        auto model = std::make_unique<EffectsChipModel>(processing, device);
        if (!model->Complete()) return nullptr;
        return model;
    }
    if (processing.ChannelSwap) return std::make_unique<SwapModel>(device, wireChannels);
    return std::make_unique<PlainModel>(device, wireChannels);
}

// ---- the check ----

PredictedWireChecker::PredictedWireChecker(std::unique_ptr<WireModel> model, uint32_t wireBlockAlign,
                                           uint64_t tailFrames)
    : m_prototype(std::move(model)), m_wireBlockAlign(wireBlockAlign),
      m_checker(wireBlockAlign, tailFrames + (m_prototype ? m_prototype->TailFrames() : 0))
{
    m_model = m_prototype->Fresh();
    if (!m_prototype->Positional()) {
        m_modelPlaced = true;
        m_placed = true;
    }
}

// The data's side (Data, Trailing, EndData, Finish) runs on one thread and keeps the model to
// itself; the lock guards only what the wire's side shares with it, so a packet never waits
// for the effect processors.
void PredictedWireChecker::Feed(const uint8_t* frames, size_t bytes)
{
    std::vector<uint8_t> wire;
    m_model->Push(frames, bytes, &wire);
    m_fedBytes += wire.size();
    m_checker.Data(wire.data(), wire.size());
}

// The prediction of what follows the data (the trailing frames, then the silence that brings the
// model's delayed output out), run as far as `bytes` of wire or to its end. The wire carries it
// only as long as the stream runs on after the data, mostly far less than the model's memory, so
// it is run only as far as the wire is compared.
void PredictedWireChecker::RunFlush(size_t bytes)
{
    if (!m_trailingRun) {
        m_trailingRun = true;
        m_model->Push(m_trailing.data(), m_trailing.size(), &m_flush);
    }
    const uint64_t total = m_model->FlushFrames();
    while (m_flush.size() < bytes && m_flushFrames < total) {
        const uint64_t frames = std::min(total - m_flushFrames, SILENCE_BLOCK_FRAMES);
        PushSilence(m_model.get(), frames, &m_flush);
        m_flushFrames += frames;
    }
}

void PredictedWireChecker::Data(const uint8_t* frames, size_t bytes)
{
    const uint32_t align = m_prototype->DeviceBlockAlign();
    m_dataFrames += bytes / align;
    if (m_modelPlaced) {
        Feed(frames, bytes);
        return;
    }
    size_t silent = 0;
    if (m_heldData.empty()) {
        // The data's leading silence goes through the model as it comes: the stream's lead is
        // silence too, and the same before it as after.
        silent = FirstSound(frames, bytes) / align * align;
        m_silentFrames += silent / align;
        Feed(frames, silent);
    }
    m_heldData.insert(m_heldData.end(), frames + silent, frames + bytes);
    Place(false);
    if (m_modelPlaced) return;
    size_t heldWire = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        heldWire = m_heldWire.size();
    }
    // Data far past its first sound on a silent wire, or a wire far past its first sound with no
    // sound predicted: the model is placed as the data's end would place it, and the wire compared
    // with it from there.
    const uint64_t bound = HELD_FLUSHES * m_prototype->FlushFrames();
    if (m_heldData.size() / align > bound || heldWire / m_wireBlockAlign > bound) Place(true);
}

// The data's leading silence as a lead search runs it: all of it while it is short; past the
// model's settling, as much again as brings the model to the same phase of its blocks.
uint64_t PredictedWireChecker::ProbeSilence() const
{
    const uint64_t settled = SETTLED_FLUSHES * m_prototype->FlushFrames();
    const uint64_t period = m_prototype->SilencePeriod();
    if (period == 0 || m_silentFrames <= settled) return m_silentFrames;
    return settled + (m_silentFrames - settled) % period;
}

// Where a fresh model's prediction first sounds (wire bytes from its start), run over `lead`
// frames of silence, the data's leading silence and the data so far; once the data has ended, also
// over what follows it (the trailing frames, then the silence that brings the model's delayed
// output out), where data that ends before the model's delay has passed first sounds. None while
// it does not sound.
std::optional<size_t> PredictedWireChecker::ProbeFirstSound(int64_t lead) const
{
    FirstSoundRun run(*m_prototype);
    run.PushSilence(static_cast<uint64_t>(lead) + ProbeSilence());
    run.Push(m_heldData.data(), m_heldData.size());
    if (m_ended) {
        run.Push(m_trailing.data(), m_trailing.size());
        run.PushSilence(m_prototype->FlushFrames());
    }
    if (!run.Sounded()) return std::nullopt;
    return run.First();
}

// Frames from a frame of clear sound (an eighth of full scale in every sample) entering a fresh
// model to its first sound on the wire: the device's delay.
int64_t PredictedWireChecker::Delay() const
{
    FirstSoundRun run(*m_prototype);
    const std::vector<uint8_t> clear(m_prototype->DeviceBlockAlign(), 0x10);
    run.Push(clear.data(), clear.size());
    run.PushSilence(m_prototype->FlushFrames());
    return static_cast<int64_t>(run.First() / m_wireBlockAlign);
}

// The stream's silent lead is the one whose prediction sounds first where the wire does: a fresh
// model is run over that much silence and the data so far, and the lead moved by the difference
// until they agree, from the wire's first sound less the device's delay (a model placed at the
// stream's very start meets the data with its limiters' first blocks, which may round the
// faintest data away). Nothing is placed before the wire sounds, unless `final`. The search runs
// on the stand-in for a long leading silence, the wire's first sound moved with it; the model
// that has run over the whole of it then takes the lead and the data.
void PredictedWireChecker::Place(bool final)
{
    uint64_t wireZeros = 0;
    bool wireSounded = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        wireZeros = m_wireZeros;
        wireSounded = m_wireSounded;
    }
    if (!wireSounded && !final) return;
    const uint32_t align = m_wireBlockAlign;
    const auto standIn = static_cast<int64_t>(m_silentFrames - ProbeSilence());
    const int64_t wireLead = std::max<int64_t>(0, static_cast<int64_t>(wireZeros / align) - standIn);
    int64_t lead = wireSounded ? std::max<int64_t>(0, wireLead - Delay()) : 0;
    for (int attempt = 0;; ++attempt) {
        const std::optional<size_t> first = ProbeFirstSound(lead);
        if (!first) {
            if (!final) return;  // nothing predicted to sound yet: more data first
            break;
        }
        if (!wireSounded) break;
        const int64_t shift = wireLead - static_cast<int64_t>(*first / align);
        const int64_t next = std::max<int64_t>(0, lead + shift);
        if (shift == 0 || next == lead || attempt == 5) break;
        lead = next;
    }
    m_streamLead = static_cast<uint64_t>(lead);
    std::vector<uint8_t> wire;
    PushSilence(m_model.get(), m_streamLead, &wire);
    m_model->Push(m_heldData.data(), m_heldData.size(), &wire);
    m_fedBytes += wire.size();
    m_checker.Data(wire.data(), wire.size());
    m_heldData.clear();
    m_heldData.shrink_to_fit();
    m_modelPlaced = true;
    static const std::array<uint8_t, 1 << 16> zeros{};
    std::lock_guard<std::mutex> guard(m_lock);
    for (uint64_t done = 0; done < m_wireZeros; done += zeros.size()) {
        m_checker.Wire(zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), m_wireZeros - done)));
    }
    m_checker.Wire(m_heldWire.data(), m_heldWire.size());
    m_heldWire.clear();
    m_heldWire.shrink_to_fit();
    // Only once the held wire is in the check: a packet that sees it goes there directly.
    m_placed.store(true, std::memory_order_release);
}

void PredictedWireChecker::EndData()
{
    m_ended = true;
    if (!m_modelPlaced) Place(false);
}

void PredictedWireChecker::Trailing(const uint8_t* frames, size_t bytes)
{
    m_trailing.insert(m_trailing.end(), frames, frames + bytes);
}

void PredictedWireChecker::Wire(const uint8_t* data, size_t bytes)
{
    // Once placed, the wire goes to the check as it comes, under the check's own lock only.
    if (m_placed.load(std::memory_order_acquire)) {
        m_checker.Wire(data, bytes);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_placed.load(std::memory_order_relaxed)) {
        m_checker.Wire(data, bytes);
        return;
    }
    size_t from = 0;
    if (!m_wireSounded) {
        from = FirstSound(data, bytes);
        m_wireZeros += from;
        m_wireSounded = from < bytes;
    }
    // Placed by the data's side: the wire arrives at DISPATCH_LEVEL, where the models' effect
    // processors can neither be made nor wait for.
    m_heldWire.insert(m_heldWire.end(), data + from, data + bytes);
}

bool PredictedWireChecker::Finish(std::string* report)
{
    m_ended = true;
    // A wire that never sounded is compared with the prediction from a lead of 0.
    if (!m_modelPlaced) Place(true);
    // Placed by now: the check has had every wire byte.
    const uint64_t wireBytes = m_checker.WireBytes();
    // The flush as far as the wire carried it past the data. Data that has not sounded yet sounds
    // first in the flush, and only that sound places it on the wire: the flush is given up to it
    // first.
    const auto carried = [&] {
        const uint64_t lead = m_checker.Lead();
        const uint64_t bytes = wireBytes > lead + m_fedBytes ? wireBytes - lead - m_fedBytes : 0;
        return static_cast<size_t>(bytes / m_wireBlockAlign * m_wireBlockAlign);
    };
    size_t fed = 0;
    const auto feedFlush = [&](size_t upTo) {
        const size_t wanted = std::min(carried(), upTo);
        RunFlush(wanted);
        const size_t flush = std::min(wanted, m_flush.size());
        if (flush > fed) m_checker.Data(m_flush.data() + fed, flush - fed);
        fed = std::max(fed, flush);
    };
    if (!m_checker.LeadKnown()) {
        RunFlush(carried());
        feedFlush(FirstSound(m_flush) / m_wireBlockAlign * m_wireBlockAlign + m_wireBlockAlign);
    }
    feedFlush(SIZE_MAX);
    m_checker.EndData();
    const bool matches = m_checker.Finish(report);
    // The count is the data's, without the flush; a positional prediction starts with the stream's
    // lead, so a place in it is the stream's.
    if (matches) {
        *report = WireMatchesText(m_dataFrames);
    } else if (m_prototype->Positional()) {
        const size_t at = report->find(" of the file");
        if (at != std::string::npos) {
            report->replace(at, 12, " of the stream (the file from frame " + std::to_string(m_streamLead) + " on)");
        }
    }
    return matches;
}

uint64_t PredictedWireChecker::Lead() { return m_checker.Lead() + m_streamLead * m_wireBlockAlign; }

bool PredictedWireChecker::LeadKnown()
{
    return m_placed.load(std::memory_order_acquire) && m_checker.LeadKnown();
}

size_t PredictedWireChecker::HeldBytes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heldData.size() + m_heldWire.size() + m_checker.HeldBytes();
}

}  // namespace kvx
