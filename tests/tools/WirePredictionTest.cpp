// The wire check on devices with processing nodes is true both ways: the prediction of what the
// wire carries matches a correct transport exactly, and a transport that drops, repeats,
// reorders or alters a sample, a fold with a wrong weight or a swap undone inside the driver,
// still fails.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <new>
#include <string>
#include <vector>

#include "adapter/EntityInterfaces.h"
#include "adapter/StreamEngineHost.h"
#include "dsp/EffectHooks.h"
#include "dsp/EffectHooksHost.h"
#include "stream/UsbStreamEndpoint.h"
#include "tests/tools/KvxRun.h"
#include "tools/PlayHost.h"
#include "tools/StreamCommand.h"
#include "tools/StreamSession.h"
#include "tools/WirePrediction.h"
#include "topology/ChannelSwapNode.h"
#include "topology/EffectEntities.h"

namespace {

using kvxtest::Kvx;
using kvxtest::KvxRun;

// Interleaved 16-bit frames: a different tone in each of the first `active` channels (all of them
// by default) and silence in the rest, loud enough that the effects chip's fold of eight channels
// has its limiter working.
std::vector<uint8_t> Tones(uint32_t channels, uint32_t frames, double amplitude, uint32_t active = 8)
{
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < frames; ++n) {
        for (uint32_t c = 0; c < channels; ++c) {
            const double tone = c < active ? amplitude * 32767 * std::sin(0.05 * n * (c + 1)) : 0.0;
            const auto v = static_cast<int16_t>(std::lround(tone));
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    return bytes;
}

kvx::DeviceProcessing EffectsChip()
{
    kvx::DeviceProcessing processing;
    processing.EffectsChip = true;
    kvx::DeviceProcessing::Effect spatial;
    spatial.Spatial = true;
    processing.Effects = {spatial, kvx::DeviceProcessing::Effect{}};
    return processing;
}

kvx::DeviceProcessing ChannelSwap()
{
    kvx::DeviceProcessing processing;
    processing.ChannelSwap = true;
    return processing;
}

// The wire of a correct transport: the prediction after `lead` frames of silence, then silence.
std::vector<uint8_t> PredictedWire(const kvx::WireModel& prototype, const std::vector<uint8_t>& data, uint32_t lead)
{
    std::unique_ptr<kvx::WireModel> model = prototype.Fresh();
    std::vector<uint8_t> wire;
    const std::vector<uint8_t> silence(size_t{lead} * model->DeviceBlockAlign(), 0);
    model->Push(silence.data(), silence.size(), &wire);
    model->Push(data.data(), data.size(), &wire);
    const std::vector<uint8_t> after(size_t{model->FlushFrames() + 4800} * model->DeviceBlockAlign(), 0);
    model->Push(after.data(), after.size(), &wire);
    return wire;
}

bool Check(std::unique_ptr<kvx::WireModel> model, const std::vector<uint8_t>& data, const std::vector<uint8_t>& wire,
           uint32_t wireBlockAlign, std::string* report)
{
    kvx::PredictedWireChecker checker(std::move(model), wireBlockAlign, 0);
    // The wire arrives in 1 ms packets while the data is still coming, as in a stream.
    const size_t half = data.size() / 2 / 16 * 16;
    checker.Data(data.data(), half);
    for (size_t at = 0; at < wire.size(); at += 48 * wireBlockAlign) {
        checker.Wire(wire.data() + at, std::min<size_t>(48 * wireBlockAlign, wire.size() - at));
        if (at == 96 * wireBlockAlign) checker.Data(data.data() + half, data.size() - half);
    }
    checker.EndData();
    return checker.Finish(report);
}

// A model that counts the frames it and every model made from it run.
class CountingModel : public kvx::WireModel {
public:
    CountingModel(std::unique_ptr<kvx::WireModel> model, uint64_t* frames) : m_model(std::move(model)), m_frames(frames) {}
    std::unique_ptr<kvx::WireModel> Fresh() const override { return std::make_unique<CountingModel>(m_model->Fresh(), m_frames); }
    void Push(const uint8_t* frames, size_t bytes, std::vector<uint8_t>* wire) override
    {
        *m_frames += bytes / m_model->DeviceBlockAlign();
        m_model->Push(frames, bytes, wire);
    }
    uint32_t DeviceBlockAlign() const override { return m_model->DeviceBlockAlign(); }
    bool Positional() const override { return m_model->Positional(); }
    uint64_t FlushFrames() const override { return m_model->FlushFrames(); }
    uint64_t TailFrames() const override { return m_model->TailFrames(); }
    uint64_t SilencePeriod() const override { return m_model->SilencePeriod(); }

private:
    std::unique_ptr<kvx::WireModel> m_model;
    uint64_t* m_frames;
};

// A correct transport matches wherever the data starts in the stream; every fault of the
// transport is caught, however small. The search for where the data starts runs its models only
// until they sound, and what follows the data only as far as the wire carries it: the models of
// a whole check run over little more than the stream.
TEST(WirePredictionTest, TheCheckPassesTheTransportAndCatchesEachFaultOfIt)
{
    const host::AudioFormat device{48000, 8, 16, 16};
    struct Device {
        const char* name;
        kvx::DeviceProcessing processing;
        uint32_t wireBlockAlign;
    };
    const Device devices[] = {{"effects chip", EffectsChip(), 4}, {"channel swap", ChannelSwap(), 16}};
    enum class Fault { None, Drop, Repeat, Reorder, Alter };
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {{"correct", Fault::None},
                          {"one frame dropped", Fault::Drop},
                          {"one frame repeated", Fault::Repeat},
                          {"two frames reordered", Fault::Reorder},
                          {"one sample 1 LSB off", Fault::Alter}};
    const std::vector<uint8_t> data = Tones(8, 9600, 0.3);
    for (const Device& d : devices) {
        const std::unique_ptr<kvx::WireModel> prototype = kvx::WireModel::Make(d.processing, device, 8);
        ASSERT_NE(prototype, nullptr);
        for (const uint32_t lead : {1440u, 1517u}) {
            const std::vector<uint8_t> good = PredictedWire(*prototype, data, lead);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(d.name) + ", lead " + std::to_string(lead) + ": " + c.name);
                std::vector<uint8_t> wire = good;
                const size_t frame = d.wireBlockAlign;
                const size_t at = (lead + 5000) * frame;
                switch (c.fault) {
                case Fault::None: break;
                case Fault::Drop: wire.erase(wire.begin() + at, wire.begin() + at + frame); break;
                case Fault::Repeat: wire.insert(wire.begin() + at, good.begin() + at, good.begin() + at + frame); break;
                case Fault::Reorder:
                    std::swap_ranges(wire.begin() + at, wire.begin() + at + frame, wire.begin() + at + frame);
                    break;
                case Fault::Alter: wire[at] ^= 1; break;
                }
                std::string report;
                uint64_t run = 0;
                const bool matches =
                    Check(std::make_unique<CountingModel>(prototype->Fresh(), &run), data, wire, d.wireBlockAlign, &report);
                EXPECT_EQ(matches, c.fault == Fault::None) << report;
                if (c.fault == Fault::None) {
                    EXPECT_EQ(report, "wire matches: 9600 frames");
                }
                EXPECT_LT(run, wire.size() / frame + 4800);
            }
        }
    }
}

// On the effects chip, whatever the stream, the check holds a bounded amount, and its end (which
// a stopped play waits for) runs the models over a bounded part of the stream: silence without
// end on both sides, data that sounds on a wire that never does, a wire that sounds where the
// data does not. Placed during the stream, the check's end runs no model where the wire carried
// nothing after the data; silence placed only at the end costs one search over a stand-in of it
// (two half-seconds of the chip's memory and less than a transfer) and its ring-out.
TEST(WirePredictionTest, TheCheckHoldsABoundedAmountWhateverTheStream)
{
    constexpr uint32_t CHUNK = 4096;                         // frames
    constexpr uint64_t TOTAL = uint64_t{2} << 20;            // frames on each side: 44 s, 32 MB of data
    constexpr size_t BOUND = size_t{16} << 20;               // bytes held
    const host::AudioFormat device{48000, 8, 16, 16};
    const std::vector<uint8_t> silence(size_t{CHUNK} * 16, 0);
    const std::vector<uint8_t> tones = Tones(8, CHUNK, 0.3);
    const std::vector<uint8_t> silentWire(size_t{CHUNK} * 4, 0);
    std::vector<uint8_t> wire(size_t{CHUNK} * 4);
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(i % 251 + 1);
    const struct {
        const char* Name;
        const std::vector<uint8_t>& Data;  // every chunk of each side
        const std::vector<uint8_t>& Wire;
        bool Matches;
        std::string Report;
        uint64_t EndFrames;  // the most frames its end runs the models over
    } cases[] = {
        {"silence without end", silence, silentWire, true, "wire matches: 2097152 frames", 4 * 24000},
        {"a wire that never sounds", tones, silentWire, false,
         "wire differs at frame 769 of the stream (the file from frame 0 on): expected b0 21 11 26, got 00 00 00 00", 0},
        {"a wire that sounds where the data does not", silence, wire, false,
         "wire differs at frame 0 of the stream (the file from frame 0 on): expected 00 00 00 00, got 01 02 03 04", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        uint64_t frames = 0;
        kvx::PredictedWireChecker checker(
            std::make_unique<CountingModel>(kvx::WireModel::Make(EffectsChip(), device, 8), &frames), 4, 0);
        size_t most = 0;
        // The data runs a chunk ahead of the wire, as a stream's does.
        checker.Data(c.Data.data(), c.Data.size());
        for (uint64_t at = CHUNK; at < TOTAL; at += CHUNK) {
            checker.Data(c.Data.data(), c.Data.size());
            checker.Wire(c.Wire.data(), c.Wire.size());
            most = std::max(most, checker.HeldBytes());
        }
        checker.Wire(c.Wire.data(), c.Wire.size());
        EXPECT_LT(most, BOUND);
        const uint64_t before = frames;
        checker.EndData();
        std::string report;
        EXPECT_EQ(checker.Finish(&report), c.Matches);
        EXPECT_LE(frames - before, c.EndFrames);
        EXPECT_EQ(report, c.Report);
    }
}

// Data after more silence than a lead search runs over is still placed exactly, wherever the
// stream puts it and whatever the effects do.
TEST(WirePredictionTest, DataAfterALongSilenceIsPlacedExactly)
{
    const host::AudioFormat device{48000, 8, 16, 16};
    std::vector<uint8_t> data(size_t{20 * 48000 + 77} * 16, 0);
    const std::vector<uint8_t> tones = Tones(8, 9600, 0.3);
    data.insert(data.end(), tones.begin(), tones.end());
    kvx::DeviceProcessing spatial = EffectsChip();
    spatial.Effects[0].Enabled = true;
    const struct {
        const char* Name;
        kvx::DeviceProcessing Processing;
        uint32_t Lead;
    } cases[] = {{"fold, lead 720", EffectsChip(), 720}, {"spatial effect, lead 1517", spatial, 1517}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::unique_ptr<kvx::WireModel> prototype = kvx::WireModel::Make(c.Processing, device, 8);
        ASSERT_NE(prototype, nullptr);
        std::string report;
        EXPECT_TRUE(Check(prototype->Fresh(), data, PredictedWire(*prototype, data, c.Lead), 4, &report)) << report;
        EXPECT_EQ(report, "wire matches: 969677 frames");
    }
}

// What the prediction changes is what the devices' rules change: the swap trades the back and
// side pairs; the effects chip sends the plain fold of eight channels, 256 samples later for each
// of its three limiters, and turns a lone -1 of a 16-bit stream into 0 (the spatial effect's
// 1e-12 on every sample, then the conversion toward zero).
TEST(WirePredictionTest, ThePredictionFollowsTheDevicesRules)
{
    const host::AudioFormat device{48000, 8, 16, 16};
    std::vector<uint8_t> frame(16);
    for (int c = 0; c < 8; ++c) frame[2 * c] = static_cast<uint8_t>(c + 1);
    std::vector<uint8_t> wire;
    kvx::WireModel::Make(ChannelSwap(), device, 8)->Push(frame.data(), frame.size(), &wire);
    EXPECT_EQ(wire, (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 7, 0, 8, 0, 5, 0, 6, 0}));

    // One frame of 100 in each channel and -1 in the front pair of the next; the fold is then
    // made twice (each effect entity folds its own input) and limited three times.
    std::vector<uint8_t> data(size_t{2048} * 16, 0);
    for (int c = 0; c < 8; ++c) data[2 * c] = 100;
    data[16] = data[17] = data[18] = data[19] = 0xFF;
    wire.clear();
    kvx::WireModel::Make(EffectsChip(), device, 8)->Push(data.data(), data.size(), &wire);
    ASSERT_EQ(wire.size(), size_t{2048} * 4);
    const auto sample = [&wire](size_t f, int c) { return static_cast<int16_t>(wire[4 * f + 2 * c] | wire[4 * f + 2 * c + 1] << 8); };
    for (size_t f = 0; f < 2048; ++f) {
        if (f == 768) continue;
        EXPECT_EQ(sample(f, 0), 0) << f;
        EXPECT_EQ(sample(f, 1), 0) << f;
    }
    // 100 + 0.707 * 100 + 100 + 100 + 100 = 470.7, and the second fold adds 0.707 * 100 + 300 again.
    EXPECT_EQ(sample(768, 0), 841);
    EXPECT_EQ(sample(768, 1), 841);
}

// Faults inside the driver: the effects chip's fold with a wrong weight, and a second channel swap
// on the V3 chip that undoes the first; and one on the way, a packet the bus fails. Each play fails,
// and plays without them match.
const EffectHooks* g_driverHooks = nullptr;

void ProcessWithCentreTwice(EffectEntityState* pState, const WaveFormatRecord* pFormat, PVOID pData, LONG lFrames)
{
    g_driverHooks->ProcessEffectEntity(pState, pFormat, pData, lFrames);
    if (pFormat->Format.nChannels != 8 || pState->Control != 0x8C) return;
    auto* const* channels = static_cast<float* const*>(pData);
    for (LONG i = 0; i < lFrames; ++i) {
        channels[0][i] += 0.707f * channels[2][i];
        channels[1][i] += 0.707f * channels[2][i];
    }
}

class WireFaultTest : public kvxtest::KvxFileTest {
protected:
    void TearDown() override
    {
        kvx::SetPlayStartHook({});
        InstallEffectHooks(nullptr);
        KvxFileTest::TearDown();
    }
    KvxRun Play(const char* profile, int channels)
    {
        const std::string file = Write("tones.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, 0.2);
        return Kvx({"play", file, "--device", std::string(KVX_PROFILE_DIR) + "/" + profile, "--fast"});
    }
};

TEST_F(WireFaultTest, AFoldWithAWrongWeightIsCaught)
{
    const KvxRun right = Play("v6-effects-headset.json", 8);
    EXPECT_EQ(right.Code, 0) << right.Out << right.Err;
    EXPECT_NE(right.Out.find("wire matches: 9600 frames\ncompared after the device's fold to stereo and limiter"),
              std::string::npos)
        << right.Out;

    g_driverHooks = GetEffectHooks();
    EffectHooks broken = *g_driverHooks;
    broken.ProcessEffectEntity = ProcessWithCentreTwice;
    InstallEffectHooks(&broken);
    const KvxRun wrong = Play("v6-effects-headset.json", 8);
    InstallEffectHooks(nullptr);
    EXPECT_EQ(wrong.Code, 1) << wrong.Out << wrong.Err;
    EXPECT_NE(wrong.Out.find("wire differs at frame "), std::string::npos) << wrong.Out;
}

TEST_F(WireFaultTest, ASwapUndoneIsCaught)
{
    const KvxRun right = Play("v3-sound-card.json", 8);
    EXPECT_EQ(right.Code, 0) << right.Out << right.Err;
    EXPECT_NE(right.Out.find("wire matches: 9600 frames\ncompared after the channel swap"), std::string::npos) << right.Out;

    kvx::SetPlayStartHook([](kvx::StreamSession& session) {
        UsbStreamEndpoint* endpoint = session.FirstEndpoint(false);
        ASSERT_NE(endpoint, nullptr);
        auto* node = new (NonPagedPoolNx, MakePoolTag("KVXt")) ChannelSwapNode(nullptr);
        ASSERT_NE(node, nullptr);
        IProcessingNode* processing = node;
        processing->AddRef();
        EXPECT_EQ(endpoint->AddNode(processing), STATUS_SUCCESS);
        processing->Release();
    });
    const KvxRun wrong = Play("v3-sound-card.json", 8);
    EXPECT_EQ(wrong.Code, 1) << wrong.Out << wrong.Err;
    EXPECT_NE(wrong.Out.find("wire differs at frame "), std::string::npos) << wrong.Out;
}

// A lone -1 of a 16-bit stream reaches the effects chip's wire as 0 (the spatial effect's 1e-12,
// then the conversion toward zero), -2 and +1 as they are: each constant file matches.
TEST_F(WireFaultTest, TheEffectsChipsRoundingOfTheSmallestSamplesIsPredicted)
{
    for (const int value : {-1, 1, -2}) {
        SCOPED_TRACE(value);
        const std::string path = (m_dir / "constant.wav").string();
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        const std::vector<short> samples(9600 * 2, static_cast<short>(value));
        EXPECT_EQ(sf_writef_short(sf, samples.data(), 9600), 9600);
        sf_close(sf);
        const KvxRun run =
            Kvx({"play", path, "--device", std::string(KVX_PROFILE_DIR) + "/v6-effects-headset.json", "--fast"});
        EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
        EXPECT_NE(run.Out.find("wire matches: 9600 frames"), std::string::npos) << run.Out;
    }
}

TEST_F(WireFaultTest, APacketLostOnTheWayIsCaught)
{
    kvx::SetPlayStartHook([](kvx::StreamSession& session) {
        sim::IsoFault fault;
        fault.Endpoint = 0x01;
        fault.FromFrame = session.Bus().Frame() + 150;
        session.Device().AddIsoFault(fault);
    });
    const KvxRun lost = Play("v6-effects-headset.json", 8);
    EXPECT_EQ(lost.Code, 1) << lost.Out << lost.Err;
    // The failed packet's 1 ms arrives as silence.
    EXPECT_NE(lost.Out.find("wire differs at frame "), std::string::npos) << lost.Out;
    EXPECT_NE(lost.Out.find(", got 00 00 00 00\n"), std::string::npos) << lost.Out;
}

// A switch of an effect during the stream: the chunk that takes it over fades channels 0 and 1,
// 2 ms of the old set down and 2 ms of the new one up, and that chunk is the first the endpoint
// processes after the switch (its first frame a transfer's first, its frames the transfer's: a
// switch off of six or eight channels leaves channels 2 to 7 on the processed set for that chunk,
// which the endpoint's limiter links to channels 0 and 1). The wire matches the prediction with the
// fade at exactly one transfer boundary, and no other.
class WireFadeTest : public kvxtest::KvxFileTest {
protected:
    // The wave stream's transfers are 5 ms: 240 frames at 48 kHz.
    static constexpr uint32_t TRANSFER_FRAMES = 240;
    struct Case {
        bool spatial;      // the effect switched (else the headphone effect)
        bool from;         // its enable at the start; the switch turns it over
        bool otherOn;      // the other effect's enable, kept
        double amplitude;  // of each tone
        uint32_t active;   // channels with a tone, of eight
        double switchAt;   // the share of the data the engine has written when the switch comes
    };
    static std::string Name(const Case& c)
    {
        std::ostringstream name;
        name << (c.spatial ? "spatial " : "headphone ") << (c.from ? "on->off" : "off->on") << ", other "
             << (c.otherOn ? "on" : "off") << ", amplitude " << c.amplitude << ", " << c.active
             << " active channels, switch at " << c.switchAt;
        return name.str();
    }

    void TearDown() override
    {
        m_session.End(&m_leak);
        KvxFileTest::TearDown();
    }

    // Plays `frames` of tones with the switch in the middle and returns every transfer boundary
    // at which the prediction of that switch matches the wire; checks that the wire differs from
    // the prediction without a switch.
    std::vector<uint64_t> SwitchPoints(const Case& c, uint32_t frames)
    {
        std::vector<uint64_t> matches;
        kvx::StreamOptions options;
        options.Profile = std::string(KVX_PROFILE_DIR) + "/v6-effects-headset.json";
        options.Fast = true;
        std::ostringstream err;
        EXPECT_EQ(kvx::StartForCommand("play", options, m_session, err), 0) << err.str();
        UsbStreamEndpoint* endpoint = m_session.FirstEndpoint(false);
        EXPECT_NE(endpoint, nullptr);
        if (endpoint == nullptr) return matches;
        IProcessingEntity* effect = nullptr;
        IProcessingEntity* other = nullptr;
        for (ULONG n = 0; IProcessingNode* node = StreamEngineNodeForHost(endpoint, n); ++n) {
            PVOID raw = nullptr;
            if (!NT_SUCCESS(node->QueryInterface(IID_IProcessingEntity, &raw))) continue;
            auto* entity = static_cast<IProcessingEntity*>(raw);
            GUID guid{};
            entity->GetNodeGuid(&guid);
            IProcessingEntity*& slot = IsEqualGUID(guid, SPATIAL_EFFECT_NODE_GUID) == c.spatial ? effect : other;
            if (slot == nullptr) {
                slot = entity;
            } else {
                entity->Release();
            }
        }
        EXPECT_NE(effect, nullptr);
        EXPECT_NE(other, nullptr);
        if (effect == nullptr || other == nullptr) return matches;
        EXPECT_EQ(effect->SetEnable(c.from ? 1 : 0), STATUS_SUCCESS);
        EXPECT_EQ(other->SetEnable(c.otherOn ? 1 : 0), STATUS_SUCCESS);
        other->Release();
        const kvx::DeviceProcessing before = kvx::ReadDeviceProcessing(endpoint);

        const host::AudioFormat format{48000, 8, 16, 16};
        const std::vector<uint8_t> data = Tones(8, frames, c.amplitude, c.active);
        std::vector<uint8_t> wire;
        std::mutex wireLock;
        kvx::AttachSinks(m_session.Device(), format);
        for (uint8_t ep : kvx::SinkEndpoints(m_session.Device())) {
            m_session.Device().SetWireTap(ep, [&](uint32_t, uint32_t, const uint8_t* bytes, uint32_t length) {
                std::lock_guard<std::mutex> guard(wireLock);
                wire.insert(wire.end(), bytes, bytes + length);
            });
        }
        // The switch once the engine has written that share of the data (the stream has then
        // played some of it: the engine writes its buffer ahead).
        size_t written = 0;
        bool switched = false;
        NTSTATUS switchStatus = STATUS_SUCCESS;
        {
            host::AudioEngine engine(m_session.Fdo());
            EXPECT_EQ(engine.Open(false), STATUS_SUCCESS);
            host::RenderSource source = [&](uint8_t* out, size_t bytes) -> size_t {
                if (!switched && static_cast<double>(written) >= static_cast<double>(data.size()) * c.switchAt) {
                    switchStatus = effect->SetEnable(c.from ? 0 : 1);
                    switched = true;
                }
                const size_t n = std::min(bytes / 16 * 16, data.size() - written);
                std::memcpy(out, data.data() + written, n);
                written += n;
                return n;
            };
            EXPECT_EQ(engine.StartRender(format, source), STATUS_SUCCESS);
            EXPECT_EQ(engine.Wait(), host::EngineEnd::Finished);
        }
        for (uint8_t ep : kvx::SinkEndpoints(m_session.Device())) m_session.Device().SetWireTap(ep, {});
        effect->Release();
        EXPECT_TRUE(switched);
        EXPECT_EQ(switchStatus, STATUS_SUCCESS);

        for (uint64_t at = 0; at < wire.size() / 4; at += TRANSFER_FRAMES) {
            kvx::DeviceProcessing processing = before;
            processing.TransferFrames = TRANSFER_FRAMES;
            for (kvx::DeviceProcessing::Effect& e : processing.Effects) {
                if (e.Spatial != c.spatial) continue;
                e.SwitchAt = static_cast<int64_t>(at);
                e.SwitchTo = !c.from;
            }
            std::string report;
            if (Check(kvx::WireModel::Make(processing, format, 8), data, wire, 4, &report)) matches.push_back(at);
        }
        std::string report;
        EXPECT_FALSE(Check(kvx::WireModel::Make(before, format, 8), data, wire, 4, &report)) << report;
        m_session.End(&m_leak);
        EXPECT_EQ(m_leak, "");
        return matches;
    }

    kvx::StreamSession m_session;
    std::string m_leak;
};

TEST_F(WireFadeTest, ASwitchMidPlayPutsTheFadeAtTheFirstChunkAfterIt)
{
    for (const Case& c : {Case{true, false, false, 0.15, 8, 2.0 / 3}, Case{true, true, false, 0.15, 8, 2.0 / 3},
                          Case{false, false, false, 0.15, 8, 2.0 / 3}, Case{false, true, false, 0.15, 8, 2.0 / 3}}) {
        SCOPED_TRACE(Name(c));
        const std::vector<uint64_t> matches = SwitchPoints(c, 14400);
        EXPECT_EQ(matches.size(), 1u) << ::testing::PrintToString(matches);
    }
}

// Switches at random: either effect either way, the other effect on or off, quiet to loud tones
// in two, six or eight of the eight channels, at any time while the wire carries the tones.
TEST_F(WireFadeTest, EverySwitchMatchesAtExactlyOneBoundary)
{
    std::mt19937 random(51);
    std::uniform_real_distribution<double> amplitude(0.05, 0.95);
    // The engine writes about 100 ms ahead of the stream: a switch at 60 to 90 % of the data
    // written comes while the wire carries it (the wire's first sound, which places the data,
    // comes before the switch).
    std::uniform_real_distribution<double> share(0.6, 0.9);
    const uint32_t actives[] = {2, 6, 8};
    for (int n = 0; n < 12; ++n) {
        Case c{};
        c.spatial = random() % 2 == 0;
        c.from = random() % 2 == 0;
        c.otherOn = random() % 2 == 0;
        c.amplitude = amplitude(random);
        c.active = actives[random() % 3];
        c.switchAt = share(random);
        SCOPED_TRACE(Name(c));
        const std::vector<uint64_t> matches = SwitchPoints(c, 14400);
        EXPECT_EQ(matches.size(), 1u) << ::testing::PrintToString(matches);
    }
}

}  // namespace
