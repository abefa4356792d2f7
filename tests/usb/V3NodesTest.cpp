// The V3 render-path nodes on chunks: the channel swap trades the back and side pairs of 8-channel
// PCM only; the jack node attenuates or silences PCM and leaves other streams alone. Their
// placement on every render endpoint by the streaming parse, past a failed one.
#include <gtest/gtest.h>

#include <vector>

#include "adapter/StreamEngine.h"
#include "adapter/StreamEngineHost.h"
#include "platform/nt/Pool.h"
#include "platform/nt/PoolHost.h"
#include "topology/ChannelSwapNode.h"
#include "usb/JackMuteNode.h"
#include "usb/Uac1FunctionV3.h"

namespace {

WaveFormatRecord Format(USHORT tag, USHORT channels, bool extensible)
{
    WaveFormatRecord f = {};
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
    f.Format.nChannels = channels;
    f.Format.nBlockAlign = static_cast<USHORT>(channels * 2);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.SubFormat.Data1 = tag;
    return f;
}

template <typename T>
T* New()
{
    auto* node = new (NonPagedPoolNx, MakePoolTag("Tnod")) T(nullptr);
    static_cast<IProcessingNode*>(node)->AddRef();
    return node;
}

TEST(V3Nodes, TheChannelSwapTradesBackAndSidePairsOfEightChannelPcmOnly)
{
    ChannelSwapNode* node = New<ChannelSwapNode>();
    float samples[8] = {};
    struct Row {
        const char* Name;
        WaveFormatRecord Format;
        bool Swaps;
    } rows[] = {
        {"8-channel PCM", Format(WAVE_FORMAT_PCM, 8, false), true},
        {"8-channel extensible PCM", Format(WAVE_FORMAT_PCM, 8, true), true},
        {"6-channel PCM", Format(WAVE_FORMAT_PCM, 6, false), false},
        {"8-channel float", Format(3, 8, true), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        float* channels[8];
        for (int c = 0; c < 8; ++c) channels[c] = &samples[c];
        ASSERT_EQ(node->Process(&r.Format, channels, 16), STATUS_SUCCESS);
        const std::vector<int> expected = r.Swaps ? std::vector<int>{0, 1, 2, 3, 6, 7, 4, 5}
                                                  : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
        for (int c = 0; c < 8; ++c) EXPECT_EQ(channels[c], &samples[expected[c]]) << c;
        // A second chunk on the same array swaps back.
        ASSERT_EQ(node->Process(&r.Format, channels, 16), STATUS_SUCCESS);
        for (int c = 0; c < 8; ++c) EXPECT_EQ(channels[c], &samples[c]) << c;
    }
    // Nothing to swap: nothing done, and no failure for the chunk.
    float* channels[8] = {};
    EXPECT_EQ(node->Process(nullptr, channels, 16), STATUS_SUCCESS);
    EXPECT_EQ(node->Process(&rows[0].Format, nullptr, 16), STATUS_SUCCESS);
    PVOID raw = nullptr;
    EXPECT_EQ(node->QueryInterface(IID_IProcessingNode, &raw), STATUS_SUCCESS);
    static_cast<IProcessingNode*>(raw)->Release();
    EXPECT_EQ(node->QueryInterface(IID_IStreamEngine, &raw), STATUS_INVALID_PARAMETER);
    static_cast<IProcessingNode*>(node)->Release();
}

TEST(V3Nodes, TheJackNodeAttenuatesOrSilencesPcmAndLeavesOtherStreams)
{
    JackMuteNode* node = New<JackMuteNode>();
    ASSERT_EQ(node->Init(), STATUS_SUCCESS);
    struct Row {
        const char* Name;
        ULONG Mode;
        WaveFormatRecord Format;
        float Expected;
    } rows[] = {
        {"pass", JACK_MUTE_PASS, Format(WAVE_FORMAT_PCM, 2, false), 0.5f},
        {"attenuate", JACK_MUTE_ATTENUATE, Format(WAVE_FORMAT_PCM, 2, true), 0.125f},
        {"silence", JACK_MUTE_SILENCE, Format(WAVE_FORMAT_PCM, 2, false), 0.0f},
        {"silence leaves AC-3 alone", JACK_MUTE_SILENCE, Format(0x0092, 2, true), 0.5f},
        {"attenuate leaves float alone", JACK_MUTE_ATTENUATE, Format(3, 2, true), 0.5f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        std::vector<float> left(32, 0.5f), right(32, 0.5f);
        float* channels[8] = {left.data(), right.data()};
        node->SetMode(r.Mode);
        ASSERT_EQ(node->Process(&r.Format, channels, 32), STATUS_SUCCESS);
        for (float v : left) EXPECT_EQ(v, r.Expected);
        for (float v : right) EXPECT_EQ(v, r.Expected);
    }
    static_cast<IProcessingNode*>(node)->Release();
}

// The V3 function of the jack headset with no device behind it: its lists, and nothing configured.
class NodePlacementFunction : public Uac1FunctionV3 {
public:
    NodePlacementFunction() : Uac1FunctionV3(nullptr, 0x1E7D, 0x3750) {}
    NTSTATUS Configure() override { return STATUS_SUCCESS; }
};

// The chip's descriptors give it one render endpoint; two stand-ins show the pass going on past a
// failed placement. Each placement allocates its node, then the node's entry in the endpoint's
// list: failing the entry (allocation 2k from the parse's start) fails the k-th placement, in the
// order jack node on endpoints 0 and 1, then channel swap on 0 and 1.
TEST(V3Nodes, EveryRenderEndpointGetsItsNodesPastAFailedPlacementAndTheLastOneIsTheResult)
{
    struct Row {
        const char* Name;
        int Placement;
        NTSTATUS Status;
        ULONG Nodes[2];
        int JackOn;  // the endpoint whose first node the function keeps as its jack node
    } rows[] = {
        {"jack node on the first endpoint", 1, STATUS_SUCCESS, {1, 2}, 1},
        {"jack node on the second endpoint", 2, STATUS_SUCCESS, {2, 1}, 0},
        {"channel swap on the first endpoint", 3, STATUS_SUCCESS, {1, 2}, 1},
        {"channel swap on the second endpoint, the last", 4, STATUS_INSUFFICIENT_RESOURCES, {2, 1}, 1},
    };
    // An AudioStreaming interface with no format: the walk makes no endpoint of its own.
    UCHAR configuration[18] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 1, 0, 0, 1, 2, 0, 0};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        auto* f = new (NonPagedPoolNx, V3_FUNCTION_TAG) NodePlacementFunction();
        f->GetNonDelegatingUnknown()->AddRef();
        ASSERT_EQ(f->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        StreamEngine* endpoints[2];
        for (StreamEngine*& e : endpoints) {
            e = new (NonPagedPoolNx, MakePoolTag("Tnod")) StreamEngine(nullptr, 1);
            e->AddRef();
            ASSERT_EQ(e->Init(FALSE), STATUS_SUCCESS);
            ASSERT_EQ(e->AllocateProcessingBuffers(), STATUS_SUCCESS);  // as the walk leaves them
            ASSERT_EQ(f->AddEndpoint(e), STATUS_SUCCESS);
        }
        const uint64_t injected = platform::PoolInjectedFailures();
        platform::PoolFailNthAllocation(2 * static_cast<uint64_t>(r.Placement));
        EXPECT_EQ(ParseAudioStreamingV3(f, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration),
                                        reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(configuration + 9), 9),
                  r.Status);
        platform::PoolClearFailures();
        EXPECT_EQ(platform::PoolInjectedFailures(), injected + 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(endpoints[i]->GetNodeCount(), r.Nodes[i]) << "endpoint " << i;
        }
        EXPECT_NE(f->GetJackNode(), nullptr);
        EXPECT_EQ(StreamEngineNodeForHost(endpoints[r.JackOn], 0), static_cast<IProcessingNode*>(f->GetJackNode()));
        for (StreamEngine* e : endpoints) {
            e->Release();
        }
        f->GetNonDelegatingUnknown()->Release();
    }
}

}  // namespace
