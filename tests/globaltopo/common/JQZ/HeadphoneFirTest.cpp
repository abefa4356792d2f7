/*
 * Drives a headphone FIR convolver through an inspector fixture. The tests cover the state after
 * setup, how room and angle codes map to a response set and a tail partition count, and the
 * select-then-load handshake. They also check each loaded partition's spectrum against a
 * double-precision reference DFT, the layouts PrepareImpulseResponses accepts, and Init failing at
 * each pool allocation in turn. A selection only marks a switch as pending. LoadImpulseResponses
 * then applies the latest selection and clears that mark.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/nt/PoolHost.h"
#include "tests/globaltopo/common/JQZ/HeadphoneFirFixture.h"
#include "tests/primitives/fft/FftReference.h"

namespace {

using Inspector = HeadphoneFirInspector;
using kvxtest::HeadphoneFirTestBase;

// Adds nothing to the base, which supplies m_fir; the tests read its private state through the
// inspector.
class HeadphoneFirTest : public HeadphoneFirTestBase {};

TEST_F(HeadphoneFirTest, InitLoadsSetOneWithCode29AndBypasses)
{
    // After setup the object holds set 1 with code 29: two head partitions and six tail
    // partitions. A CTC angle of 0 with the bypass length means cross-talk cancellation leaves
    // audio untouched.
    EXPECT_EQ(Inspector::Room(*m_fir), 1);
    EXPECT_EQ(Inspector::Angle(*m_fir), 29);
    EXPECT_EQ(Inspector::HeadCount(*m_fir), 2);
    EXPECT_EQ(Inspector::TailCount(*m_fir), 6);
    EXPECT_FALSE(m_fir->IsSwitchPending());
    EXPECT_EQ(Inspector::CtcAngle(*m_fir), 0);
    EXPECT_EQ(Inspector::CtcFilterLength(*m_fir), HEADPHONEFIR_CTC_BYPASS);
    EXPECT_TRUE(m_fir->HasFftSpec());
    EXPECT_TRUE(m_fir->HasCtcStates());
}

TEST_F(HeadphoneFirTest, SelectionTable)
{
    struct Case {
        int32_t roomCode;
        int32_t angleCode;
        int32_t set;
        int32_t code;
        int32_t tailCount;
    };
    // Each row gives the room and angle codes, then the expected set, code and tail count. Room
    // codes 0, 1 and 2 give sets 3, 2 and 1, and any other room gives set 2. In set 2, codes 25,
    // 30 and 35 give 10 tail partitions and 31 gives 12; every other set 2 code gives 6, set 1
    // always gives 6, and set 3 gives 14 except code 31, which gives 12.
    const Case cases[] = {
        {0, 39, 3, 39, 14}, {1, 40, 2, 40, 10}, {2, 31, 1, 31, 12},
        // Unknown rooms take set 2, unknown angles code 24.
        {7, 24, 2, 24, 6}, {-1, 30, 2, 30, 10}, {0, -1, 3, 24, 14}, {0, 26, 3, 24, 14}, {1, 0, 2, 24, 6},
        // Every code in every set: the tail count follows set and family.
        {2, 24, 1, 24, 6}, {2, 29, 1, 29, 6}, {2, 34, 1, 34, 6}, {2, 39, 1, 39, 6},
        {2, 25, 1, 25, 6}, {2, 30, 1, 30, 6}, {2, 35, 1, 35, 6}, {2, 40, 1, 40, 6},
        {1, 24, 2, 24, 6}, {1, 29, 2, 29, 6}, {1, 34, 2, 34, 6}, {1, 39, 2, 39, 6},
        {1, 25, 2, 25, 10}, {1, 30, 2, 30, 10}, {1, 35, 2, 35, 10}, {1, 31, 2, 31, 12},
        {0, 24, 3, 24, 14}, {0, 29, 3, 29, 14}, {0, 34, 3, 34, 14},
        {0, 25, 3, 25, 14}, {0, 30, 3, 30, 14}, {0, 35, 3, 35, 14}, {0, 40, 3, 40, 14}, {0, 31, 3, 31, 12},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "room code " << t.roomCode << ", angle code " << t.angleCode);
        // All cases run on one object, so each case also checks that the previous load cleared the
        // pending switch.
        EXPECT_EQ(m_fir->SelectImpulseResponses(t.roomCode, t.angleCode), 1);
        EXPECT_TRUE(m_fir->IsSwitchPending());
        EXPECT_EQ(m_fir->LoadImpulseResponses(), 1);
        EXPECT_FALSE(m_fir->IsSwitchPending());
        EXPECT_EQ(Inspector::Room(*m_fir), t.set);
        EXPECT_EQ(Inspector::Angle(*m_fir), t.code);
        EXPECT_EQ(Inspector::HeadCount(*m_fir), 2);
        EXPECT_EQ(Inspector::TailCount(*m_fir), t.tailCount);
    }
}

TEST_F(HeadphoneFirTest, TwoSelectionsBeforeALoadLoadTheSecondOnce)
{
    // The second selection replaces the first. One load then applies room 2 and angle 31, giving
    // set 1 with 12 tail partitions.
    m_fir->SelectImpulseResponses(0, 39);
    m_fir->SelectImpulseResponses(2, 31);
    m_fir->LoadImpulseResponses();
    EXPECT_EQ(Inspector::Room(*m_fir), 1);
    EXPECT_EQ(Inspector::Angle(*m_fir), 31);
    EXPECT_EQ(Inspector::TailCount(*m_fir), 12);
    EXPECT_FALSE(m_fir->IsSwitchPending()) << "the next block would load again";
}

// Every partition of the loaded responses against a double DFT of the partition followed by 512
// zeros, in the packed layout (DC, Nyquist, then real and imaginary parts).
void ExpectPartition(const float* spectrum, const float* samples, const char* what, int index, int part)
{
    // The second half stays zero, so the reference transform has the padded length the convolver
    // works at.
    std::vector<float> frame(2 * HEADPHONEFIR_N, 0.0f);
    std::copy(samples, samples + HEADPHONEFIR_N, frame.begin());
    const std::vector<fftref::Cd> X = fftref::RealSpectrum(frame);
    // Packed layout: index 0 holds the real DC bin and index 1 the real Nyquist bin X[N].
    double worst = std::fabs(spectrum[0] - X[0].real());
    worst = std::max(worst, std::fabs(spectrum[1] - X[HEADPHONEFIR_N].real()));
    // Bins 1 to N-1 are interleaved: real part at 2k, imaginary part at 2k+1.
    for (int k = 1; k < HEADPHONEFIR_N; ++k) {
        worst = std::max(worst, std::fabs(spectrum[2 * k] - X[static_cast<size_t>(k)].real()));
        worst = std::max(worst, std::fabs(spectrum[2 * k + 1] - X[static_cast<size_t>(k)].imag()));
    }
    EXPECT_LE(worst, 1e-5) << what << " " << index << ", partition " << part;
}

TEST_F(HeadphoneFirTest, PartitionSpectraAreTheTransformsOfTheZeroPaddedPartitions)
{
    struct Case {
        int32_t roomCode;
        int32_t angleCode;
    };
    // A variant 1 code (no shared responses) with the middle tail, and the longest tail.
    for (const Case& t : {Case{1, 40}, Case{0, 39}}) {
        m_fir->SelectImpulseResponses(t.roomCode, t.angleCode);
        m_fir->LoadImpulseResponses();
        const int32_t set = Inspector::Room(*m_fir);
        const int32_t family = HeadphoneAngleFamily(t.angleCode);
        // Heads are found by set and angle-code index, tails by set and family, so codes of one
        // family read the same tails.
        const float* head = HeadphoneResponseLibrary + HeadphoneHeadOffset(set, HeadphoneAngleCodeIndex(t.angleCode));
        const float* tail = HeadphoneResponseLibrary + HeadphoneTailOffset(set, family);
        // Sets are numbered from 1, hence set - 1.
        const int32_t tailLength = HeadphoneTailLengths[set - 1][family];
        for (int r = 0; r < HEADPHONE_HEAD_RESPONSES; ++r) {
            for (int p = 0; p < 2; ++p) {
                // Head r has two 512-sample partitions, starting at r * HEADPHONE_HEAD_LENGTH and
                // 512 samples further on.
                ExpectPartition(Inspector::HeadSpectrum(*m_fir, r, p), head + r * HEADPHONE_HEAD_LENGTH + p * 512, "head", r, p);
            }
        }
        for (int e = 0; e < 2; ++e) {
            for (int p = 0; p < Inspector::TailCount(*m_fir); ++p) {
                ExpectPartition(Inspector::TailSpectrum(*m_fir, e, p), tail + e * tailLength + p * 512, "tail", e, p);
            }
        }
    }
}

TEST(PrepareImpulseResponses, RefusesLayoutsItWasNotBuiltFor)
{
    FftSpec* spec = nullptr;
    ASSERT_EQ(CreateRealFft(&spec, HEADPHONEFIR_FFT_ORDER, 2, 0), StatusOk);
    // Sized for the largest case: 10 heads of 1024 samples and 2 tails of 7168 samples (14
    // partitions).
    std::vector<float> head(10 * 1024, 0.25f), tail(2 * 7168, 0.125f);
    std::vector<float> headSpectra(10 * 2 * 1024), tailSpectra(2 * 14 * 1024);
    struct Case {
        const char* name;
        int32_t nhead, headlen, ntail, tailen;
        bool withSpec;
        NTSTATUS expected;
    };
    // Only ten heads of two partitions, exactly two tails whose length is a multiple of 512 of at
    // most 14 partitions, and a present spec pass. For example, 7680 / 512 = 15 partitions is
    // refused.
    const Case cases[] = {
        {"ten heads, longest tail", 10, 1024, 2, 7168, true, STATUS_SUCCESS},
        {"five heads", 5, 1024, 2, 3072, true, STATUS_INVALID_PARAMETER},
        {"three head partitions", 10, 1536, 2, 3072, true, STATUS_INVALID_PARAMETER},
        {"fifteen tail partitions", 10, 1024, 2, 7680, true, STATUS_INVALID_PARAMETER},
        {"tail not a multiple of 512", 10, 1024, 2, 3000, true, STATUS_INVALID_PARAMETER},
        {"one tail", 10, 1024, 1, 3072, true, STATUS_INVALID_PARAMETER},
        {"no FFT specification", 10, 1024, 2, 3072, false, STATUS_INVALID_PARAMETER},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        int32_t headCount = -1, tailCount = -1;
        // The sentinel proves a refused call writes no spectrum.
        std::fill(headSpectra.begin(), headSpectra.end(), 7.0f);
        EXPECT_EQ(PrepareImpulseResponses(head.data(), t.nhead, t.headlen, tail.data(), t.ntail, t.tailen,
                                          headSpectra.data(), tailSpectra.data(), &headCount, &tailCount,
                                          t.withSpec ? spec : nullptr, nullptr),
                  t.expected);
        if (t.expected == STATUS_SUCCESS) {
            // 1024 / 512 = 2 head partitions and 7168 / 512 = 14 tail partitions.
            EXPECT_EQ(headCount, 2);
            EXPECT_EQ(tailCount, 14);
            // 512 samples of 0.25 sum to 128, so the forward transform is unscaled.
            EXPECT_EQ(headSpectra[0], 0.25f * 512);  // DC of a partition of 0.25
        } else {
            EXPECT_EQ(headCount, -1);
            EXPECT_EQ(tailCount, -1);
            EXPECT_EQ(headSpectra[0], 7.0f) << "written on a refusal";
        }
    }
    // Either count may be left out.
    EXPECT_EQ(PrepareImpulseResponses(head.data(), 10, 1024, tail.data(), 2, 3072, headSpectra.data(), tailSpectra.data(),
                                      nullptr, nullptr, spec, nullptr),
              STATUS_SUCCESS);
    DestroyRealFft(spec);
}

// Each allocation of Init failed in turn: Init reports what it could not obtain (a FIR state
// without its own FFT still filters, in direct form, and counts as obtained), the object stays
// usable (a load without the FFT loads nothing; bypass needs no state), and Release leaves no
// block of the FIR's or the primitives' pool behind.
TEST(HeadphoneFirInit, EachFailedAllocationLeavesNothingAfterRelease)
{
    // The FIR's own pool tag and the primitives' tag.
    const ULONG tags[] = {HEADPHONEFIR_POOL_TAG, MakePoolTag("KVX ")};
    int refused = 0;
    int rebuilt = 0;
    // Allocation n fails. The loop stops at the first n where no failure was injected, which is
    // once n exceeds the number of allocations Init makes.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        HeadphoneFir* fir = kvxtest::NewHeadphoneFir();
        ASSERT_NE(fir, nullptr);
        const size_t before[] = {platform::PoolLiveCount(tags[0]), platform::PoolLiveCount(tags[1])};
        const uint64_t injected = platform::PoolInjectedFailures();
        platform::PoolFailNthAllocation(n);
        const NTSTATUS status = fir->Init();
        // Compares the injection counter to tell whether allocation n was reached during Init.
        const bool failed = platform::PoolInjectedFailures() != injected;
        platform::PoolClearFailures();
        // Success means both the FFT spec and the CTC states exist; anything short of that reports
        // STATUS_INSUFFICIENT_RESOURCES.
        EXPECT_EQ(status == STATUS_SUCCESS, fir->HasFftSpec() && fir->HasCtcStates());
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
        refused += status != STATUS_SUCCESS;
        // Without a spec the load produced nothing, so both counts keep -1.
        if (!fir->HasFftSpec()) {
            EXPECT_EQ(Inspector::HeadCount(*fir), -1);
            EXPECT_EQ(Inspector::TailCount(*fir), -1);
        }
        // Bypass works with or without the states.
        std::vector<float> l(512, 0.5f), r(512, -0.5f);
        float* io[2] = {l.data(), r.data()};
        // Processes in place at the default angle; the samples must come back unchanged.
        fir->ApplyCtc(io, 2, io, 2, 512);
        EXPECT_EQ(l[300], 0.5f);
        EXPECT_EQ(r[300], -0.5f);
        // States a later angle builds count as obtained.
        if (!fir->HasCtcStates()) {
            // Setting an angle builds states that Init could not allocate.
            EXPECT_EQ(fir->SetCtcAngle(10), 1);
            EXPECT_TRUE(fir->HasCtcStates());
            EXPECT_EQ(Inspector::CtcAngle(*fir), 10);
            ++rebuilt;
        }
        fir->Release();
        EXPECT_EQ(platform::PoolLiveCount(tags[0]), before[0]);
        EXPECT_EQ(platform::PoolLiveCount(tags[1]), before[1]);
        // The FIR block itself is pool memory under the FIR tag, and the test frees it after
        // Release.
        ExFreePoolWithTag(fir, HEADPHONEFIR_POOL_TAG);
        if (!failed) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }
    // The specification and the block of each of the two states.
    EXPECT_GE(refused, 3);
    // Some refusal left the states out, so a later angle had them to build.
    EXPECT_GT(rebuilt, 0);
}

}  // namespace
