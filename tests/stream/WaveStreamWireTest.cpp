// The wave stream on a UAC1 endpoint over a simulated device: what the engine leaves in the cyclic
// buffer reaches the wire in order after the initial queue's silence, and the position ends at
// the bytes the endpoint reported moved.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "platform/portcls/PortClsHost.h"
#include "platform/portcls/PortClsInternal.h"
#include "stream/WaveMiniport.h"
#include "stream/WaveStream.h"
#include "tests/adapter/EntityDoubles.h"
#include "tests/dsp/FormatAdapterFixture.h"
#include "tests/stream/StreamFixture.h"

namespace kvxtest {
namespace {

// The KSDATAFORMAT header and the extensible format, as a stream or a pin is opened with.
std::vector<uint8_t> WireDataFormat(const WaveFormatRecord& format)
{
    std::vector<uint8_t> bytes(sizeof(KSDATAFORMAT) + sizeof format);
    KSDATAFORMAT header{};
    header.FormatSize = static_cast<ULONG>(bytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = format.SubFormat;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &format, sizeof format);
    return bytes;
}

class WaveStreamWireTest : public StreamFixture {
protected:
    void TearDown() override
    {
        if (m_stream != nullptr) static_cast<IMiniportWaveCyclicStream*>(m_stream)->Release();
        if (m_dma != nullptr) m_dma->Release();
        if (m_group != nullptr) m_group->Release();
        if (m_miniport != nullptr) static_cast<IMiniportWaveCyclic*>(m_miniport)->Release();
        if (m_port != nullptr) m_port->Release();
        if (m_hal != nullptr) m_hal->NonDelegatingRelease();
        StreamFixture::TearDown();
        EXPECT_EQ(platform::PoolLiveCount(WAVE_BUFFER_TAG), 0u);
    }

    // A wave miniport over `endpoint` and a stream in `format`.
    void Open(UsbStreamEndpoint* endpoint, const WaveFormatRecord& format)
    {
        // The miniport finds the endpoint in a registry of its own; the endpoint streams through
        // the device.
        m_hal = TestHal::New();
        m_hal->m_Configure = [endpoint](TestHal* hal) { return hal->AddEndpoint(endpoint); };
        ASSERT_EQ(m_hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        PVOID raw = nullptr;
        ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &raw), STATUS_SUCCESS);
        port->Release();
        m_port = static_cast<PPORTWAVECYCLIC>(raw);
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateMiniportWaveCyclic(&unknown, GUID_NULL, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, &raw), STATUS_SUCCESS);
        unknown->Release();
        m_miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWaveCyclic*>(raw));
        ASSERT_EQ(m_miniport->Init(m_hal->GetNonDelegatingUnknown(), nullptr, m_port), STATUS_SUCCESS);
        std::vector<uint8_t> bytes = WireDataFormat(format);
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        ASSERT_EQ(m_miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, endpoint->IsCapture(),
                                        reinterpret_cast<PKSDATAFORMAT>(bytes.data()), &m_dma, &m_group),
                  STATUS_SUCCESS);
        m_stream = static_cast<WaveStream*>(stream);
        platform::LockSetName(m_stream->GetLock(), "WaveStreamLock");
        platform::LockOrderDeclare("EndpointSubmitLock", "WaveStreamLock");
        platform::LockOrderDeclare("EndpointRingLock", "WaveStreamLock");
    }

    void Play(ULONG rate)
    {
        UsbStreamEndpoint* endpoint = Render({PcmFormat(48000), PcmFormat(44100)});
        Open(endpoint, PcmFormat(rate));
        auto* block = static_cast<PUCHAR>(m_stream->SystemAddress());
        const ULONG size = m_stream->AllocatedBufferSize();
        for (ULONG i = 0; i < size; ++i) block[i] = ClientDouble::Pattern(i);
        Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        platform::RunFor(std::chrono::milliseconds(30));
        Walk({KSSTATE_PAUSE});
        ULONG position = 0;
        m_stream->GetPosition(&position);
        const std::vector<uint8_t> wire = WireBytes(0x01);
        const ULONG lead = (rate + 999) / 1000 * 4 * 15;
        ASSERT_GT(wire.size(), lead + 4000);
        ASSERT_LT(wire.size(), lead + size);
        for (size_t k = 0; k < wire.size(); ++k) {
            const uint8_t expected = block[(size - lead + k) % size];
            ASSERT_EQ(wire[k], expected) << "wire byte " << k;
        }
        EXPECT_EQ(position, wire.size() % size);
        Walk({KSSTATE_ACQUIRE, KSSTATE_STOP});
    }

    // A stream in a format the 48 kHz stereo 16-bit device lacks: the wire holds the initial
    // queue's silence, then exactly a fresh adapter's one-call conversion of the ring's audio (the
    // engine's data: the ring over and over), and the position never goes back.
    void PlayConverted(const WaveFormatRecord& format)
    {
        const WaveFormatRecord device = PcmFormat(48000);
        UsbStreamEndpoint* endpoint = Render({device});
        Open(endpoint, format);
        auto* block = static_cast<PUCHAR>(m_stream->SystemAddress());
        const ULONG size = m_stream->AllocatedBufferSize();
        const ULONG channels = format.Format.nChannels;
        for (ULONG i = 0; i < size / 2; ++i) {
            const double t = static_cast<double>(i / channels) / format.Format.nSamplesPerSec;
            const auto v = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * (440.0 + 220.0 * (i % channels)) * t) +
                                                static_cast<double>(i * 7919 % 257) - 128.0);
            std::memcpy(block + 2 * i, &v, 2);
        }
        Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        EXPECT_TRUE(m_stream->IsAdapterMode());
        ULONG last = 0;
        for (int ms = 0; ms < 30; ++ms) {
            platform::RunFor(std::chrono::milliseconds(1));
            ULONG position = 0;
            m_stream->GetPosition(&position);
            EXPECT_LT((position + size - last) % size, size / 2) << "went back at " << ms << " ms";
            last = position;
        }
        Walk({KSSTATE_PAUSE});
        const std::vector<uint8_t> wire = WireBytes(0x01);
        const ULONG lead = 48 * 4 * 15;
        ASSERT_GT(wire.size(), lead + 4000);
        for (ULONG k = 0; k < lead; ++k) ASSERT_EQ(wire[k], 0) << "initial queue byte " << k;
        std::vector<UCHAR> engine;
        for (int lap = 0; lap < 4; ++lap) engine.insert(engine.end(), block, block + size);
        const ULONG frames = static_cast<ULONG>((wire.size() - lead) / 4);
        const std::vector<UCHAR> expected = OneCallConversion(format, device, engine, frames);
        ASSERT_EQ(expected.size(), static_cast<size_t>(frames) * 4);
        for (ULONG k = 0; k < expected.size(); ++k) ASSERT_EQ(wire[lead + k], expected[k]) << "converted byte " << k;
        Walk({KSSTATE_ACQUIRE, KSSTATE_STOP});
    }

    // A pin of a WaveCyclic port over `endpoint`, opened in `format` as the audio engine opens
    // one; ClosePin closes it and lets the port go.
    platform::PcWavePin* OpenPin(UsbStreamEndpoint* endpoint, const WaveFormatRecord& format)
    {
        m_hal = TestHal::New();
        m_hal->m_Configure = [endpoint](TestHal* hal) { return hal->AddEndpoint(endpoint); };
        EXPECT_EQ(m_hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcNewPort(&m_pinPort, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        PUNKNOWN miniport = nullptr;
        EXPECT_EQ(CreateMiniportWaveCyclic(&miniport, GUID_NULL, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
        EXPECT_EQ(m_pinPort->Init(m_fdo, nullptr, miniport, m_hal->GetNonDelegatingUnknown(), nullptr), STATUS_SUCCESS);
        miniport->Release();
        std::vector<uint8_t> bytes = WireDataFormat(format);
        platform::PcWavePin* pin = nullptr;
        EXPECT_EQ(platform::PcCreateWavePin(m_pinPort, 0, bytes.data(), static_cast<ULONG>(bytes.size()), &pin),
                  STATUS_SUCCESS);
        if (pin != nullptr) {
            platform::LockSetName(static_cast<WaveStream*>(platform::PcWavePinStream(pin))->GetLock(), "WaveStreamLock");
            platform::LockOrderDeclare("EndpointSubmitLock", "WaveStreamLock");
        }
        return pin;
    }
    void ClosePin(platform::PcWavePin* pin)
    {
        platform::PcWavePinClose(pin);
        PVOID raw = nullptr;
        ASSERT_EQ(m_pinPort->QueryInterface(platform::IID_IPcSubdevice, &raw), STATUS_SUCCESS);
        static_cast<platform::IPcSubdevice*>(raw)->ReleaseChildren();
        static_cast<platform::IPcSubdevice*>(raw)->Release();
        m_pinPort->Release();
        m_pinPort = nullptr;
    }

    void Walk(std::initializer_list<KSSTATE> states)
    {
        for (KSSTATE s : states) ASSERT_EQ(m_stream->SetState(s), STATUS_SUCCESS);
    }

    TestHal* m_hal = nullptr;
    PPORTWAVECYCLIC m_port = nullptr;
    WaveMiniport* m_miniport = nullptr;
    WaveStream* m_stream = nullptr;
    PDMACHANNEL m_dma = nullptr;
    PSERVICEGROUP m_group = nullptr;
    PPORT m_pinPort = nullptr;
};

// The initial queue (three 5 ms transfers, frames per ms rounded up) comes from the ring's tail,
// then the ring from its start; the position at PAUSE is where the reported bytes end.
TEST_F(WaveStreamWireTest, At48kHzTheCyclicBufferFollowsTheInitialQueue) { Play(48000); }
TEST_F(WaveStreamWireTest, At44100HzNoFrameOfTheCyclicBufferIsSkipped) { Play(44100); }

TEST_F(WaveStreamWireTest, A96kHzStreamIsConvertedTo48kHz) { PlayConverted(PcmFormat(96000)); }
TEST_F(WaveStreamWireTest, A192kHzStreamIsConvertedTo48kHz) { PlayConverted(PcmFormat(192000)); }
TEST_F(WaveStreamWireTest, A44100HzStreamIsConvertedTo48kHz) { PlayConverted(PcmFormat(44100)); }
TEST_F(WaveStreamWireTest, SixChannelsAreFoldedToTwo) { PlayConverted(PcmFormat(48000, 6)); }
// Same byte rate as the device's format: the records differ, so the stream still converts.
TEST_F(WaveStreamWireTest, A96kHzMonoStreamIsConvertedAtTheSameByteRate) { PlayConverted(PcmFormat(96000, 1)); }

// A stream the format adapter folds from 6 channels into the device's 2, and an ASIO client on
// the same endpoint in the device's format, in each order their starts and runs can take: once
// ASIO runs, its own data fills transfers sized for its format (a transfer written past its end
// shows at the pool's guard bytes), and when it leaves the stream plays again.
struct TakeoverCase {
    const char* Name;
    const char* Steps;  // "W>" the stream runs, "A+" ASIO starts, "A>" ASIO runs
};

class ConvertedStreamAndAsioTest : public WaveStreamWireTest, public ::testing::WithParamInterface<TakeoverCase> {};

TEST_P(ConvertedStreamAndAsioTest, AsioFillsItsOwnTransfersAndHandsTheEndpointBack)
{
    UsbStreamEndpoint* endpoint = Render({PcmFormat(48000)});
    Open(endpoint, PcmFormat(48000, 6));
    ClientDouble asio;
    asio.Kind = CLIENT_KIND_ASIO;
    ASSERT_EQ(Register(endpoint, asio, PcmFormat(48000), 1, 2), STATUS_SUCCESS);
    std::istringstream steps(GetParam().Steps);
    std::string step;
    ULONG ms = 0, frame = 0;
    while (steps >> step) {
        if (step == "W>") {
            Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        } else if (step == "A+") {
            ASSERT_EQ(endpoint->ClientStart(asio.Record->Registration, &ms, &frame), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(endpoint->ClientRun(asio.Record->Registration, frame + 5, &ms, nullptr), STATUS_SUCCESS);
        }
        platform::RunFor(std::chrono::milliseconds(10));
    }
    const ULONG position = m_stream->GetPlayPosition();
    platform::RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(endpoint->GetRunningClient(), asio.Record);
    EXPECT_NE(m_stream->GetPlayPosition(), position);
    // The last packets are the ASIO client's counting pattern, each a whole 1 ms of its frames.
    const auto wire = m_device->Wire(0x01);
    ASSERT_GE(wire.size(), 10u);
    for (size_t p = wire.size() - 10; p < wire.size(); ++p) {
        const sim::Bytes& data = wire[p].Data;
        ASSERT_EQ(data.size(), 192u) << "packet " << p;
        for (size_t k = 1; k < data.size(); ++k) {
            ASSERT_EQ(data[k], (data[k - 1] + 1) % 251) << "packet " << p << " byte " << k;
        }
    }

    Finish(endpoint, asio);
    const size_t packets = m_device->Wire(0x01).size();
    platform::RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(endpoint->GetRunningClient(), m_stream->GetClient());
    EXPECT_GE(m_device->Wire(0x01).size(), packets + 20);
    Walk({KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
}

INSTANTIATE_TEST_SUITE_P(Orders, ConvertedStreamAndAsioTest,
                         ::testing::Values(TakeoverCase{"AsioStartsTheStreamRunsAsioRuns", "A+ W> A>"},
                                           TakeoverCase{"TheStreamRunsAsioStartsAndRuns", "W> A+ A>"},
                                           TakeoverCase{"AsioStartsAndRunsTheStreamRuns", "A+ A> W>"}),
                         [](const ::testing::TestParamInfo<TakeoverCase>& info) { return std::string(info.param.Name); });

// A 96 kHz capture stream on a 48 kHz device: the ring holds a fresh adapter's one-call
// conversion of the device's source from its first frame.
TEST_F(WaveStreamWireTest, CaptureConvertsTheDevicesSourceTo96kHz)
{
    m_device->SetSource(0x82, {48000, 2, 2});
    const WaveFormatRecord device = PcmFormat(48000), stream = PcmFormat(96000);
    UsbStreamEndpoint* endpoint = Capture({device});
    Open(endpoint, stream);
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    platform::RunFor(std::chrono::milliseconds(30));
    Walk({KSSTATE_PAUSE});
    const ULONG stored = m_stream->GetRingOffset();
    ASSERT_GT(stored, 8000u);
    std::vector<UCHAR> source(48 * 4 * 40);
    for (ULONG frame = 0; frame < source.size() / 4; ++frame) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const auto v = static_cast<int16_t>(sim::SimDevice::SourceSample(frame, ch, 2));
            std::memcpy(&source[4 * frame + 2 * ch], &v, 2);
        }
    }
    const std::vector<UCHAR> expected = OneCallConversion(device, stream, source, stored / 4);
    ASSERT_EQ(expected.size(), stored);
    const auto* block = static_cast<const UCHAR*>(m_stream->SystemAddress());
    for (ULONG k = 0; k < stored; ++k) ASSERT_EQ(block[k], expected[k]) << "ring byte " << k;
    Walk({KSSTATE_ACQUIRE, KSSTATE_STOP});
}

TEST_F(WaveStreamWireTest, CaptureFillsTheCyclicBufferWithTheSourceAndThePositionTrailsIt)
{
    m_device->SetSource(0x82, {48000, 2, 2});
    UsbStreamEndpoint* endpoint = Capture({PcmFormat(48000)});
    Open(endpoint, PcmFormat(48000));
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    platform::RunFor(std::chrono::milliseconds(30));
    ULONG running = 0;
    m_stream->GetPosition(&running);
    Walk({KSSTATE_PAUSE});
    ULONG position = 0;
    m_stream->GetPosition(&position);
    // The reported position never runs ahead of the data stored in the ring.
    EXPECT_LE(running, m_stream->GetRingOffset());
    EXPECT_EQ(position, m_stream->GetRingOffset());
    ASSERT_GT(position, 4000u);
    // Frame n of the ring is frame n of the source: nothing lost, repeated or shifted.
    const auto* block = static_cast<const int16_t*>(m_stream->SystemAddress());
    for (ULONG frame = 0; frame < position / 4; ++frame) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(block[2 * frame + ch], static_cast<int16_t>(sim::SimDevice::SourceSample(frame, ch, 2)))
                << "frame " << frame;
        }
    }
    Walk({KSSTATE_ACQUIRE, KSSTATE_STOP});
}

TEST_F(WaveStreamWireTest, ACountingPatternWrittenToAPinOfThePortReachesTheWireExactly)
{
    platform::PcWavePin* pin = OpenPin(Render({PcmFormat(48000)}), PcmFormat(48000));
    ASSERT_NE(pin, nullptr);

    // 100 ms of the counting pattern, more than the cyclic buffer holds.
    std::vector<uint8_t> client(19200);
    for (size_t i = 0; i < client.size(); ++i) client[i] = ClientDouble::Pattern(i);
    ASSERT_EQ(platform::PcWavePinWrite(pin, client.data(), static_cast<ULONG>(client.size())), STATUS_SUCCESS);
    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ULONGLONG play = 0, written = 0, lastPlay = 0;
    for (int ms = 0; ms < 160; ++ms) {
        platform::RunFor(std::chrono::milliseconds(1));
        ASSERT_EQ(platform::PcWavePinGetPosition(pin, &play, &written), STATUS_SUCCESS);
        ASSERT_GE(play, lastPlay) << "the play offset went back at " << ms << " ms";
        lastPlay = play;
    }
    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(written, client.size());
    EXPECT_EQ(platform::PcWavePinQueued(pin), 0u);

    // Silence while the initial queue plays the block's tail, the client's bytes exactly, then
    // silence once the client has none.
    const std::vector<uint8_t> wire = WireBytes(0x01);
    const size_t lead = 48 * 4 * 15;
    ASSERT_GT(wire.size(), lead + client.size());
    for (size_t k = 0; k < wire.size(); ++k) {
        const uint8_t expected = k >= lead && k - lead < client.size() ? client[k - lead] : 0;
        ASSERT_EQ(wire[k], expected) << "wire byte " << k;
    }
    EXPECT_LE(play, wire.size());
    ClosePin(pin);
}

TEST_F(WaveStreamWireTest, APinOfThePortDeliversTheCaptureSourceExactly)
{
    m_device->SetSource(0x82, {48000, 2, 2});
    UsbStreamEndpoint* endpoint = Capture({PcmFormat(48000)});
    m_hal = TestHal::New();
    m_hal->m_Configure = [endpoint](TestHal* hal) { return hal->AddEndpoint(endpoint); };
    ASSERT_EQ(m_hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PUNKNOWN miniport = nullptr;
    ASSERT_EQ(CreateMiniportWaveCyclic(&miniport, GUID_NULL, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(m_fdo, nullptr, miniport, m_hal->GetNonDelegatingUnknown(), nullptr), STATUS_SUCCESS);
    miniport->Release();
    const WaveFormatRecord format = PcmFormat(48000);
    std::vector<uint8_t> bytes = WireDataFormat(format);
    platform::PcWavePin* pin = nullptr;
    ASSERT_EQ(platform::PcCreateWavePin(port, 0, bytes.data(), static_cast<ULONG>(bytes.size()), &pin), STATUS_SUCCESS);

    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Read as an engine does, several times per block; the ring wraps a few times.
    std::vector<int16_t> samples;
    for (int ms = 0; ms < 200; ++ms) {
        platform::RunFor(std::chrono::milliseconds(1));
        int16_t chunk[2048];
        ULONG read = 0;
        ASSERT_EQ(platform::PcWavePinRead(pin, chunk, sizeof chunk, &read), STATUS_SUCCESS);
        samples.insert(samples.end(), chunk, chunk + read / 2);
    }
    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_GT(samples.size(), 2u * 48 * 150);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], static_cast<int16_t>(sim::SimDevice::SourceSample(i / 2, i % 2, 2))) << "sample " << i;
    }
    platform::PcWavePinClose(pin);
    PVOID raw = nullptr;
    ASSERT_EQ(port->QueryInterface(platform::IID_IPcSubdevice, &raw), STATUS_SUCCESS);
    static_cast<platform::IPcSubdevice*>(raw)->ReleaseChildren();
    static_cast<platform::IPcSubdevice*>(raw)->Release();
    port->Release();
}


// A finite play through the port's pin on a device that runs only 44.1 kHz stereo, in formats it
// lacks: 44.1 kHz packets carry 44 or 45 frames, so the stream's share of each transfer varies.
// The wire is the initial queue's silence, then exactly a fresh adapter's conversion of the
// data and the silence the port writes after it, so the bytes after the data's last frame are
// silent; the position moves on in steps of a transfer and stays with the wire.
struct ConvertedPlayCase {
    const char* Name;
    WaveFormatRecord Stream;
    WaveFormatRecord Device;
};

// Distinct tones per channel with +-1 LSB of dither; the first sample is not silent.
std::vector<uint8_t> DitheredTones(const WaveFormatRecord& format, ULONG frames)
{
    const ULONG channels = format.Format.nChannels;
    const ULONG bytes = format.Format.wBitsPerSample / 8u;
    const double full = std::ldexp(1.0, static_cast<int>(bytes * 8 - 1)) - 1.0;
    std::vector<uint8_t> data(static_cast<size_t>(frames) * channels * bytes);
    uint32_t noise = 12345;
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(f) / format.Format.nSamplesPerSec;
            const auto v = static_cast<int32_t>(std::lround(0.4 * full * std::sin(2.0 * M_PI * (330.0 + 110.0 * c) * t + 0.3) +
                                                            static_cast<double>(noise >> 30) - 1.0));
            for (ULONG b = 0; b < bytes; ++b) {
                data[(static_cast<size_t>(f) * channels + c) * bytes + b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
            }
        }
    }
    return data;
}

void PrintTo(const ConvertedPlayCase& c, std::ostream* os) { *os << c.Name; }

class ConvertedPlayTest : public WaveStreamWireTest, public ::testing::WithParamInterface<ConvertedPlayCase> {
protected:
    // The bus tests' UAC1 device with a render interface of the case's device format only.
    void SetUp() override
    {
        const WaveFormatRecord& d = GetParam().Device;
        const auto subframe = static_cast<uint8_t>(d.Format.wBitsPerSample / 8);
        sim::DescriptorBuilder b;
        b.AudioControl(0, 0, {1, 2})
            .Uac1InputTerminal(1, 0x0101, 2)
            .Uac1OutputTerminal(3, 0x0301, 1)
            .Uac1InputTerminal(4, 0x0201, 2)
            .Uac1OutputTerminal(6, 0x0101, 4)
            .AudioStreaming(1, 0, 0)
            .AudioStreaming(1, 1, 0)
            .Uac1AsGeneral(1)
            .Uac1FormatTypeI(static_cast<uint8_t>(d.Format.nChannels), subframe, static_cast<uint8_t>(d.Samples.wValidBitsPerSample),
                             {d.Format.nSamplesPerSec})
            .Endpoint(0x01, 0x09, static_cast<uint16_t>(46 * d.Format.nBlockAlign), 1)
            .Uac1AsEndpoint()
            .AudioStreaming(2, 0, 0)
            .AudioStreaming(2, 1, 0)
            .Uac1AsGeneral(6)
            .Uac1FormatTypeI(2, 2, 16, {48000})
            .Endpoint(0x82, 0x05, 200, 1)
            .Uac1AsEndpoint();
        Start(b);
    }

    // Plays 400 ms of tones and checks what the pin's position and the wire showed; the caller
    // closes the pin, also when a check failed.
    void PlayAndCheck(platform::PcWavePin* pin);
};

TEST_P(ConvertedPlayTest, TheWireCarriesTheConversionThenSilenceAndThePositionKeepsStep)
{
    platform::PcWavePin* pin = OpenPin(Render({GetParam().Device}), GetParam().Stream);
    ASSERT_NE(pin, nullptr);
    PlayAndCheck(pin);
    ClosePin(pin);
}

void ConvertedPlayTest::PlayAndCheck(platform::PcWavePin* pin)
{
    const WaveFormatRecord stream = GetParam().Stream, device = GetParam().Device;
    const ULONG dataFrames = stream.Format.nSamplesPerSec * 2 / 5;  // 400 ms, eight cyclic buffers
    const std::vector<uint8_t> data = DitheredTones(stream, dataFrames);
    ASSERT_EQ(platform::PcWavePinWrite(pin, data.data(), static_cast<ULONG>(data.size())), STATUS_SUCCESS);
    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(static_cast<WaveStream*>(platform::PcWavePinStream(pin))->IsAdapterMode());

    // The wire's bytes counted as stream bytes: the play offset may trail or lead them by the
    // transfer in flight, never by more.
    const double streamPerWire = static_cast<double>(stream.Format.nAvgBytesPerSec) / device.Format.nAvgBytesPerSec;
    const double bytesPerMs = stream.Format.nAvgBytesPerSec / 1000.0;
    ULONGLONG play = 0, written = 0, lastPlay = 0;
    for (int ms = 1; ms <= 600; ++ms) {
        platform::RunFor(std::chrono::milliseconds(1));
        ASSERT_EQ(platform::PcWavePinGetPosition(pin, &play, &written), STATUS_SUCCESS);
        ASSERT_GE(play, lastPlay) << "the position went back at " << ms << " ms";
        ASSERT_LE(play - lastPlay, 6 * bytesPerMs) << "the position jumped at " << ms << " ms";
        lastPlay = play;
        size_t wireBytes = 0;
        for (const auto& packet : m_device->Wire(0x01)) wireBytes += packet.Data.size();
        ASSERT_NEAR(static_cast<double>(play), wireBytes * streamPerWire, 6 * bytesPerMs) << "at " << ms << " ms";
    }
    ASSERT_EQ(platform::PcWavePinSetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(written, data.size());

    // The initial queue: three transfers of five 1 ms packets.
    const std::vector<sim::WirePacket> packets = m_device->Wire(0x01);
    ASSERT_GT(packets.size(), 15u);
    size_t lead = 0;
    for (size_t k = 0; k < 15; ++k) lead += packets[k].Data.size();
    const std::vector<uint8_t> wire = WireBytes(0x01);
    for (size_t k = 0; k < lead; ++k) ASSERT_EQ(wire[k], 0) << "initial queue byte " << k;

    const ULONG outBlock = device.Format.nBlockAlign;
    const auto wireFrames = static_cast<ULONG>((wire.size() - lead) / outBlock);
    std::vector<uint8_t> engine = data;
    engine.resize(data.size() * 2, 0);
    const std::vector<UCHAR> expected = OneCallConversion(stream, device, engine, wireFrames);
    ASSERT_EQ(expected.size(), static_cast<size_t>(wireFrames) * outBlock);
    for (size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(wire[lead + k], expected[k]) << "converted byte " << k << " (frame " << k / outBlock << ")";
    }
    // What lies past the data's last frame (and the filters' ring after it) is silence.
    const size_t dataEnd = static_cast<size_t>(dataFrames) * device.Format.nSamplesPerSec / stream.Format.nSamplesPerSec + 64;
    ASSERT_GT(wireFrames, dataEnd + 4410);
    for (size_t k = dataEnd * outBlock; k < expected.size(); ++k) ASSERT_EQ(wire[lead + k], 0) << "byte " << k;
}

INSTANTIATE_TEST_SUITE_P(
    At44100Hz, ConvertedPlayTest,
    ::testing::Values(ConvertedPlayCase{"Mono16", PcmFormat(44100, 1), PcmFormat(44100)},
                      ConvertedPlayCase{"SixChannels16", PcmFormat(44100, 6), PcmFormat(44100)},
                      ConvertedPlayCase{"Mono24", PcmFormat(44100, 1, 24), PcmFormat(44100, 2, 24)},
                      ConvertedPlayCase{"Stereo88200", PcmFormat(88200), PcmFormat(44100)},
                      ConvertedPlayCase{"Stereo176400", PcmFormat(176400), PcmFormat(44100)}),
    [](const ::testing::TestParamInfo<ConvertedPlayCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kvxtest
