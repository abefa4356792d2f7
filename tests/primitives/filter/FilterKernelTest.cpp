// The kernels of slots 1 to 3 called directly: the edges of their contracts (tap counts, counts,
// alignments), flush against guard pages, and the members no entry point reaches, each against a
// double or bit-pattern reference. One loop runs every slot the processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <vector>

#include "primitives/filter/FilterSlotVariants.h"
#include "tests/primitives/core/CoreTestSupport.h"
#include "tests/primitives/core/ForcedSlot.h"
#include "tests/primitives/filter/FirTestSupport.h"

using namespace firtest;

namespace {

// One row per instruction-set slot: every pointer's type is taken from the Sse3Variant member, so
// the Ssse3Variant and Sse41Variant functions stored by KVX_KERNELS must have the same signatures.
// Only the one-sample kernel and the IIR block kernels are outside the row; the tests pick those
// per slot.
struct Kernels {
    // Slot 1, 2 or 3 for Sse3Variant, Ssse3Variant or Sse41Variant; it is the value given to
    // coretest::ProcessorRunsSlot and printed in failure messages.
    int32_t slot;
    decltype(&Sse3Variant::FirDirectKernel) direct;
    decltype(&Sse3Variant::FirMultiRateKernelMode1) mode1;
    decltype(&Sse3Variant::FirMultiRateKernelMode2) mode2;
    decltype(&Sse3Variant::FirMultiRateKernelMode3) mode3;
    decltype(&Sse3Variant::FirDirectKernelComplex) directComplex;
    decltype(&Sse3Variant::FirMultiRateKernelComplex) multiRateComplex;
    decltype(&Sse3Variant::FirOneSampleKernelComplex) oneSampleComplex;
    decltype(&Sse3Variant::UpsampleBy2Kernel) up2;
    decltype(&Sse3Variant::UpsampleKernel) up;
    decltype(&Sse3Variant::DownsampleKernel) down;
    decltype(&Sse3Variant::DownsampleBy2Kernel) down2;
    decltype(&Sse3Variant::UpsampleKernel64) up64;
    decltype(&Sse3Variant::UpsampleBy2Kernel64) up2x64;
    decltype(&Sse3Variant::UpsampleBy2Kernel128) up2x128;
    decltype(&Sse3Variant::UpsampleKernel16) up16;
    decltype(&Sse3Variant::UpsampleBy2Kernel16) up2x16;
    decltype(&Sse3Variant::DownsampleKernel128) down128;
    decltype(&Sse3Variant::DownsampleBy2Kernel128) down2x128;
    decltype(&Sse3Variant::DownsampleKernel64) down64;
    decltype(&Sse3Variant::DownsampleBy2Kernel64) down2x64;
    decltype(&Sse3Variant::DownsampleKernel16) down16;
    decltype(&Sse3Variant::DownsampleBy2Kernel16) down2x16;
};

// Aggregate initialization is positional, so the names must follow the field order of Kernels
// exactly; two neighbours of the same type swapped would still compile and silently test the wrong
// kernel under the other's name.
#define KVX_KERNELS(Ns, slot)                                                                                     \
    Kernels {                                                                                                     \
        slot, Ns::FirDirectKernel, Ns::FirMultiRateKernelMode1, Ns::FirMultiRateKernelMode2,                     \
            Ns::FirMultiRateKernelMode3, Ns::FirDirectKernelComplex, Ns::FirMultiRateKernelComplex,               \
            Ns::FirOneSampleKernelComplex, Ns::UpsampleBy2Kernel, Ns::UpsampleKernel, Ns::DownsampleKernel,       \
            Ns::DownsampleBy2Kernel, Ns::UpsampleKernel64, Ns::UpsampleBy2Kernel64, Ns::UpsampleBy2Kernel128,     \
            Ns::UpsampleKernel16, Ns::UpsampleBy2Kernel16, Ns::DownsampleKernel128, Ns::DownsampleBy2Kernel128,   \
            Ns::DownsampleKernel64, Ns::DownsampleBy2Kernel64, Ns::DownsampleKernel16, Ns::DownsampleBy2Kernel16 \
    }

// Builds all three rows and keeps those the processor can execute. Every test loops over the
// result, so on a machine that runs none of the slots the tests check nothing and still pass.
std::vector<Kernels> SlotsHere() {
    std::vector<Kernels> all = {KVX_KERNELS(Sse3Variant, 1), KVX_KERNELS(Ssse3Variant, 2),
                                KVX_KERNELS(Sse41Variant, 3)};
    std::vector<Kernels> here;
    for (const Kernels& k : all) {
        if (coretest::ProcessorRunsSlot(k.slot)) here.push_back(k);
    }
    return here;
}

// bytes at offset (mod 16) from a 16-byte boundary, as close to the end guard as that allows; with
// offset 0 they end exactly at the guard.
uint8_t* AtOffset(coretest::GuardedPage& page, size_t bytes, size_t offset) {
    // With offset 0 the block ends on the last byte before the end guard, so the first byte past
    // it faults.
    if (offset == 0) return page.EndMinus(bytes);
    // The 32 spare bytes leave room to round down and add the offset. Example: bytes 40 and offset
    // 12; EndMinus(72) is 8 past a 16-byte boundary because the page end is page aligned, rounding
    // gives end-80 and the block starts at end-68 and ends 28 bytes short of the guard. The block
    // must also fit in one page, which the callers' sizes do.
    uint8_t* p = page.EndMinus(bytes + 32);
    p -= reinterpret_cast<uintptr_t>(p) % 16;
    return p + offset;
}

// Each tap repeated four times, {h0,h0,h0,h0,h1,...}, which is the layout the direct kernel is
// given here.
std::vector<float> Replicated(const std::vector<float>& h) {
    std::vector<float> r(4 * h.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = h[i / 4];
    return r;
}

// The direct-form kernel at every tap count the kernel has its own code for, every dst offset
// (4-byte grid and off it) and window offset, with both arrays flush against a guard page.
TEST(FilterKernels, DirectFormAtEveryAlignmentAgainstGuardPages) {
    // One page each, reused for every case; AtOffset puts each array against the end guard, so an
    // overrun faults.
    coretest::GuardedPage windowPage, dstPage;
    for (const Kernels& k : SlotsHere()) {
        for (int32_t L : {1, 2, 3, 4, 5, 6, 7, 8, 16, 17}) {
            const std::vector<float> h = RandomSignal(static_cast<size_t>(L), 10u + L);
            std::vector<float> taps4 = Replicated(h);
            for (uint64_t count : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 40}) {
                const std::vector<float> signal = RandomSignal(count + L, static_cast<uint32_t>(count));
                const std::vector<float> history(static_cast<size_t>(L - 1), 0.0f);
                for (size_t dstOffset : {0, 2, 4, 8, 12}) {
                    for (size_t windowOffset : {0, 2, 4, 8, 12}) {
                        // The window holds the L-1 samples before the first output plus one per
                        // output: L 3 and count 5 give 7 floats, 28 bytes.
                        const size_t windowBytes = 4 * (count + L - 1);
                        uint8_t* window = AtOffset(windowPage, windowBytes, windowOffset);
                        std::memcpy(window, signal.data(), windowBytes);
                        uint8_t* dst = AtOffset(dstPage, 4 * count, dstOffset);
                        k.direct(taps4.data(), reinterpret_cast<const float*>(window), reinterpret_cast<float*>(dst),
                                 count, L);
                        std::vector<float> got(count);
                        std::memcpy(got.data(), dst, 4 * count);
                        // Output i reads window[i .. i+L-1]: the convolution's outputs L-1 on.
                        const std::vector<float> x(signal.begin(), signal.begin() + static_cast<ptrdiff_t>(count + L - 1));
                        std::vector<double> want = ConvolveDouble(h, {}, x);
                        want.erase(want.begin(), want.begin() + (L - 1));
                        ASSERT_LE(MaxError(got, want), ErrorBound(h, x, L + 1.0))
                            << "slot " << k.slot << " L " << L << " count " << count << " dst +" << dstOffset
                            << " window +" << windowOffset;
                        // Every output, peeled, stepped or single, is the sum in tap order.
                        for (uint64_t i = 0; i < count; ++i) {
                            // The reference adds in j order starting from 0, with the taps
                            // reversed against the window, so h[L-1] multiplies the oldest sample
                            // x[i]. The bitwise compare holds only if the kernel rounds each
                            // product and each sum in that same order.
                            float sum = 0.0f;
                            for (int32_t j = 0; j < L; ++j) sum += h[L - 1 - j] * x[i + j];
                            ASSERT_EQ(Bits(got[i]), Bits(sum)) << k.slot << " " << L << " " << i;
                        }
                    }
                }
            }
        }
    }
}

// The one-sample kernel and the IIR block kernels with their arrays flush against the guard
// before and after them, at every 4-byte offset, for lengths 1 to 40.
TEST(FilterKernels, OneSampleAndIirKernelsStayBetweenTheGuards) {
    // The taps double as the input sample; y and the filtered values are not checked here, only
    // that no guard is touched and that the index moves correctly.
    coretest::GuardedPage linePage, dataPage;
    const std::vector<float> taps = RandomSignal(40, 3);
    for (const Kernels& k : SlotsHere()) {
        // Chosen by slot number because these functions are not in Kernels; SlotsHere yields only
        // 1 to 3, so the last branch is Sse41Variant.
        const auto oneSample = k.slot == 1 ? Sse3Variant::FirOneSampleKernel
                               : k.slot == 2 ? Ssse3Variant::FirOneSampleKernel
                                             : Sse41Variant::FirOneSampleKernel;
        const auto feedForward = k.slot == 1 ? Sse3Variant::IirArBlockFeedForward
                                 : k.slot == 2 ? Ssse3Variant::IirArBlockFeedForward
                                               : Sse41Variant::IirArBlockFeedForward;
        const auto biquadForward = k.slot == 1 ? Sse3Variant::IirBiquadBlockFeedForward
                                   : k.slot == 2 ? Ssse3Variant::IirBiquadBlockFeedForward
                                                 : Sse41Variant::IirBiquadBlockFeedForward;
        for (int32_t L = 1; L <= 40; ++L) {
            for (bool atEnd : {false, true}) {
                // The line holds 2L floats, 8L bytes, placed either against the front guard or
                // ending on the end guard.
                float* line = reinterpret_cast<float*>(atEnd ? linePage.EndMinus(8 * L) : linePage.Start());
                std::fill(line, line + 2 * L, 0.0f);
                for (int32_t index = 0; index < L; ++index) {
                    int32_t i = index;
                    float y = 0;
                    // Each call starts from a fresh index, so every position of the line is
                    // visited once per placement. The index advances by one and wraps to 0 at L:
                    // for L 3 it goes 0 to 1, 1 to 2, 2 to 0.
                    oneSample(&taps[0], &y, taps.data(), L, line, &i);
                    ASSERT_EQ(i, index + 1 == L ? 0 : index + 1);
                }
            }
            // Feed-forward over a source flush against either guard, four-lane taps of order 3.
            alignas(16) float numerator[16] = {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f,
                                               0.125f, 0.125f, 0.125f, 0.125f, 1, 1, 1, 1};
            // The source spans count + 3 floats; at offset 0 it ends on the end guard, and each
            // further offset moves it 4 bytes back.
            for (size_t offset = 0; offset < 16; offset += 4) {
                const int32_t count = L;
                const size_t bytes = 4 * static_cast<size_t>(count + 3);
                const float* src = reinterpret_cast<const float*>(dataPage.EndMinus(bytes + offset));
                alignas(16) float work[48];
                // Results in work are not checked; the two kernels are run only to see that
                // neither reads past the guard.
                feedForward(src, work, count, numerator, 3);
                biquadForward(src, work, count, numerator);
                src = reinterpret_cast<const float*>(dataPage.Start() + offset);
                // The same source placed against the front guard instead, so a read before src
                // faults.
                feedForward(src, work, count, numerator, 3);
            }
        }
    }
}

// A block of exactly the bytes asked for, 16-byte aligned, so that a read past its end is one the
// sanitizer reports.
struct ExactBlock {
    // Aligned operator new gives exactly bytes of storage on a 16-byte boundary, and the
    // destructor must use the matching aligned delete. Copying is deleted so each block is freed
    // once.
    explicit ExactBlock(size_t bytes) : data(static_cast<uint8_t*>(::operator new(bytes, std::align_val_t{16}))) {}
    ~ExactBlock() { ::operator delete(data, std::align_val_t{16}); }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    uint8_t* data;
};

// The one-sample kernel bit for bit against the model of its steps: taps 0, 4, 8 and 12 bytes past
// a 16-byte boundary and off the float grid, windows on and off the grid, every length to 40. The
// index runs through the whole line, so every window alignment and every end of the taps still to
// be used is met.
TEST(FilterKernels, OneSampleKernelRemainderFollowsTheTapsOffset) {
    for (const Kernels& k : SlotsHere()) {
        const auto oneSample = k.slot == 1 ? Sse3Variant::FirOneSampleKernel
                               : k.slot == 2 ? Ssse3Variant::FirOneSampleKernel
                                             : Sse41Variant::FirOneSampleKernel;
        // Offsets 0, 4, 8 and 12 put the taps on the float grid at every place relative to a
        // 16-byte boundary; 2 puts them off it.
        for (size_t tapsOffset : {0u, 4u, 8u, 12u, 2u}) {
            for (size_t lineOffset : {0u, 2u}) {
                for (int32_t L = 1; L <= 40; ++L) {
                    const size_t bytes = 4 * static_cast<size_t>(L);
                    const std::vector<float> h = RandomSignal(static_cast<size_t>(L), 70u + L, 2.0f);
                    // Both blocks are sized so the taps and the 2L-float line end on the last
                    // allocated byte.
                    ExactBlock tapsBlock(tapsOffset + bytes), lineBlock(lineOffset + 2 * bytes);
                    float* taps = reinterpret_cast<float*>(tapsBlock.data + tapsOffset);
                    float* line = reinterpret_cast<float*>(lineBlock.data + lineOffset);
                    std::memcpy(taps, h.data(), bytes);
                    std::memset(line, 0, 2 * bytes);
                    // L + 5 samples is more than L calls, so the index wraps past the end of the
                    // line at least once.
                    const std::vector<float> x = RandomSignal(static_cast<size_t>(L) + 5, 80u + L, 3.0f);
                    int32_t index = 0;
                    for (size_t s = 0; s < x.size(); ++s) {
                        float y = 0.0f;
                        oneSample(&x[s], &y, taps, L, line, &index);
                        // The model is evaluated after the call, from the line as the kernel left
                        // it and the index it returned.
                        ASSERT_EQ(Bits(y), Bits(OneSampleKernelModel(line + index, taps, L)))
                            << "slot " << k.slot << " taps +" << tapsOffset << " line +" << lineOffset << " L " << L
                            << " sample " << s;
                    }
                }
            }
        }
    }
}

// Each multi-rate mode returns the window offset it ended at; the cases check count 0, then each
// mode against a reference built from its table and stride by hand.
TEST(FilterKernels, MultiRateGroupKernelEdges) {
    const std::vector<float> x = RandomSignal(400, 3);
    for (const Kernels& k : SlotsHere()) {
        float dst[32];
        std::fill(std::begin(dst), std::end(dst), -7.0f);
        const int32_t table[3] = {1, 2, 3};
        const float taps[64] = {};
        // Count 0: the offset comes back and nothing is written.
        EXPECT_EQ(k.mode1(taps, x.data(), dst, 0, table, table + 2, 17, 3), 17);
        EXPECT_EQ(k.mode2(taps, x.data(), dst, 0, 23, 3, 2), 23);
        EXPECT_EQ(k.mode3(taps, x.data(), dst, 0, table, table + 2, 29, 4), 29);
        for (float v : dst) ASSERT_EQ(v, -7.0f);

        // Mode 2 with c = 3: output m of a group uses run m and the window offset + m * s.
        const std::vector<float> runs = RandomSignal(12, 4);
        // Count 8, offset 5, three taps per run, stride 7: each output steps the window 7 further,
        // so eight outputs end at 5 + 56 = 61.
        ASSERT_EQ(k.mode2(runs.data(), x.data(), dst, 8, 5, 3, 7), 5 + 2 * 4 * 7);
        for (int32_t out = 0; out < 8; ++out) {
            const int32_t m = out % 4;
            const float* w = x.data() + 5 + out * 7;
            // m = out % 4 picks one of four runs in turn; the sum starts from 0 and adds tap by
            // tap so the result can be compared bit for bit.
            const float want = ((0.0f + runs[3 * m] * w[0]) + runs[3 * m + 1] * w[1]) + runs[3 * m + 2] * w[2];
            EXPECT_EQ(Bits(dst[out]), Bits(want)) << k.slot << " " << out;
        }

        // Mode 3 with c = 4 and an odd count: the last output is written, nothing beyond it; the
        // table wraps with its period advance.
        std::fill(std::begin(dst), std::end(dst), -7.0f);
        const int32_t offsets[5] = {0, 3, 5, 9, 11};  // four positions, then the advance
        const std::vector<float> run = RandomSignal(16, 5);
        // Five outputs with four positions: output 4 starts the second period at base 2 + 11 = 13
        // and reads x[13..16], yet only one period advance is counted, so the return is 13.
        ASSERT_EQ(k.mode3(run.data(), x.data(), dst, 5, offsets, offsets + 4, 2, 4), 2 + 11);
        for (int32_t out = 0; out < 5; ++out) {
            const int32_t p = out % 4;
            const int32_t base = 2 + (out / 4) * 11;
            double want = 0;
            for (int32_t j = 0; j < 4; ++j) want += double(run[4 * p + j]) * x[base + offsets[p] + j];
            EXPECT_NEAR(dst[out], want, 1e-6) << k.slot << " " << out;
        }
        // The slot right after the fifth output keeps its fill, showing the odd count writes
        // nothing beyond it.
        EXPECT_EQ(dst[5], -7.0f);

        // Mode 1 over several periods: the window jumps by the last entry and the taps restart.
        const int32_t steps[3] = {1, 2, 4};  // two phases, then the period advance
        // Forty floats: for each of two phases and five taps, four lane values, indexed 4 * (phase
        // * 5 + j) + m.
        const std::vector<float> vectors = RandomSignal(4 * 2 * 5, 6);
        std::fill(std::begin(dst), std::end(dst), -7.0f);
        // Count 24 gives six groups of four outputs. Trace: groups start at 1, 3, 8, 10, 15, 17,
        // with the advance of 4 added after groups 1, 3 and 5, so the returned offset is 21.
        const int32_t end = k.mode1(vectors.data(), x.data(), dst, 24, steps, steps + 2, 0, 5);
        int64_t at = 0;
        for (int32_t g = 0; g < 6; ++g) {
            const int32_t phase = g % 2;
            at += steps[phase];
            for (int32_t m = 0; m < 4; ++m) {
                double want = 0;
                for (int32_t j = 0; j < 5; ++j) want += double(vectors[4 * (phase * 5 + j) + m]) * x[at + j];
                EXPECT_NEAR(dst[4 * g + m], want, 1e-6) << k.slot << " group " << g;
            }
            if (phase == 1) at += steps[2];
        }
        EXPECT_EQ(end, at);
    }
}

TEST(FilterKernels, ComplexTwinsAgainstDouble) {
    for (const Kernels& k : SlotsHere()) {
        for (int32_t L : {1, 3, 4, 9}) {
            const std::vector<float> h = RandomSignal(2 * static_cast<size_t>(L), 30u + L);  // complex taps
            std::vector<float> expanded(8 * static_cast<size_t>(L));
            for (int32_t t = 0; t < L; ++t) {
                const float re = h[2 * t], im = h[2 * t + 1];
                // Each complex tap becomes eight floats, four copies of re then -im, im, -im, im,
                // the layout given to the complex direct kernel.
                const float e[8] = {re, re, re, re, -im, im, -im, im};
                std::copy(e, e + 8, expanded.begin() + 8 * t);
            }
            const uint64_t count = 7;
            // count + L interleaved complex samples; output i reads samples i to i+L-1 against the
            // reversed taps, as in the real direct test.
            const std::vector<float> w = RandomSignal(2 * (count + L), 40u + L);
            std::vector<float> y(2 * count);
            k.directComplex(expanded.data(), w.data(), y.data(), count, L);
            for (uint64_t i = 0; i < count; ++i) {
                double re = 0, im = 0;
                for (int32_t j = 0; j < L; ++j) {
                    const double tr = h[2 * (L - 1 - j)], ti = h[2 * (L - 1 - j) + 1];
                    const double xr = w[2 * (i + j)], xi = w[2 * (i + j) + 1];
                    re += tr * xr - ti * xi;
                    im += tr * xi + ti * xr;
                }
                EXPECT_NEAR(y[2 * i], re, 1e-5) << k.slot << " " << L;
                EXPECT_NEAR(y[2 * i + 1], im, 1e-5) << k.slot << " " << L;
            }
            // One sample: with real data and taps the imaginary part stays 0.
            std::vector<float> realTaps(2 * static_cast<size_t>(L), 0.0f), line(4 * static_cast<size_t>(L), 0.0f);
            for (int32_t t = 0; t < L; ++t) realTaps[2 * t] = h[2 * t];
            int32_t index = 0;
            double sum = 0;
            for (int32_t s = 0; s < L + 2; ++s) {
                // The sample is s + 1 with zero imaginary part, so output s is the sum of tap m
                // times (s - m + 1) while s - m >= 0; the line starts zeroed. For L 3 and s 1: t0
                // * 2 + t1 * 1.
                const float sample[2] = {static_cast<float>(s + 1), 0.0f};
                float out[2] = {-1, -1};
                k.oneSampleComplex(sample, out, realTaps.data(), L, line.data(), &index);
                sum = 0;
                for (int32_t m = 0; m < L && s - m >= 0; ++m) sum += double(realTaps[2 * m]) * (s - m + 1);
                EXPECT_NEAR(out[0], sum, 1e-4) << k.slot;
                // Products with zero imaginary parts sum to plus or minus zero, and EXPECT_EQ
                // treats -0.0f and 0.0f as equal.
                EXPECT_EQ(out[1], 0.0f);
            }
        }
        // One sample on complex taps and samples, both parts non-zero: every remainder of the
        // four-tap steps (two, one, both) against the complex sum in double.
        for (int32_t L : {1, 2, 3, 4, 5, 6, 7, 9, 17}) {
            const std::vector<float> t = RandomSignal(2 * static_cast<size_t>(L), 50u + L);
            const std::vector<float> xs = RandomSignal(2 * (static_cast<size_t>(L) + 4), 60u + L, 4.0f);
            std::vector<float> line(4 * static_cast<size_t>(L), 0.0f);
            int32_t index = 0;
            for (int32_t s = 0; 2 * s < static_cast<int32_t>(xs.size()); ++s) {
                float out[2] = {-1, -1};
                k.oneSampleComplex(&xs[2 * s], out, t.data(), L, line.data(), &index);
                std::complex<double> want = 0.0;
                // The tolerance scales with the sum of magnitudes, so cancellation in the complex
                // sum does not make the bound tighter than the rounding can meet.
                double scale = 0.0;
                for (int32_t m = 0; m < L && s - m >= 0; ++m) {
                    const std::complex<double> tap(t[2 * m], t[2 * m + 1]), x(xs[2 * (s - m)], xs[2 * (s - m) + 1]);
                    want += tap * x;
                    scale += std::abs(tap) * std::abs(x);
                }
                EXPECT_NEAR(out[0], want.real(), 4e-7 * scale) << "slot " << k.slot << " L " << L << " sample " << s;
                EXPECT_NEAR(out[1], want.imag(), 4e-7 * scale) << "slot " << k.slot << " L " << L << " sample " << s;
            }
        }
        // Multi-rate twin: two complex outputs per step from runs of real taps.
        const std::vector<float> x = RandomSignal(200, 8);
        const std::vector<float> run = RandomSignal(6, 9);  // two positions of three taps
        const int32_t offsets[3] = {1, 4, 6};
        float y[8];
        // Two positions at offsets 1 and 4 with an advance of 6: four complex outputs make two
        // full periods and end at 12. The real taps multiply the real and imaginary parts of the
        // interleaved samples separately.
        EXPECT_EQ(k.multiRateComplex(run.data(), x.data(), y, 4, offsets, offsets + 2, 0, 3), 12);
        for (int32_t out = 0; out < 4; ++out) {
            const int32_t p = out % 2, base = (out / 2) * 6 + offsets[p];
            double re = 0, im = 0;
            for (int32_t j = 0; j < 3; ++j) {
                re += double(run[3 * p + j]) * x[2 * (base + j)];
                im += double(run[3 * p + j]) * x[2 * (base + j) + 1];
            }
            EXPECT_NEAR(y[2 * out], re, 1e-6);
            EXPECT_NEAR(y[2 * out + 1], im, 1e-6);
        }
    }
}

// Up-sampling by 2 at every dst alignment with both phases, srcLen 1 included, flush against
// the guards; the other widths against the element rule.
TEST(FilterKernels, ResamplingKernelsMoveBitPatterns) {
    // The mix holds NaN payloads, infinities and subnormals; any pass through float arithmetic
    // could alter those bits, which the bitwise compares would catch.
    std::vector<float> src = coretest::MixedFloats(64, 3);
    for (const Kernels& k : SlotsHere()) {
        for (uint32_t len : {1u, 2u, 7u, 8u, 9u, 17u, 40u}) {
            for (uint32_t phase : {0u, 1u}) {
                for (size_t offset : {0, 4, 8, 12, 2}) {
                    coretest::GuardedPage page;
                    uint8_t* dst = AtOffset(page, 8 * len, offset);
                    k.up2(src.data(), len, reinterpret_cast<float*>(dst), phase);
                    for (uint32_t i = 0; i < 2 * len; ++i) {
                        uint32_t v;
                        std::memcpy(&v, dst + 4 * i, 4);
                        // Output i takes src[i/2] when i % 2 equals the phase and zero bits
                        // otherwise: phase 1, len 2 gives {0, s0, 0, s1}.
                        const uint32_t want = i % 2 == phase ? Bits(src[i / 2]) : 0u;
                        ASSERT_EQ(v, want) << k.slot << " len " << len << " +" << offset << " phase " << phase;
                    }
                }
            }
        }
        // Down by 3 and 2 from every phase, flush against the guard.
        for (uint32_t len : {1u, 47u, 48u, 64u}) {
            for (int32_t factor : {2, 3}) {
                for (int32_t phase = 0; phase < factor; ++phase) {
                    coretest::GuardedPage page;
                    // outs = ceil((len - phase) / factor) while the phase is inside the input.
                    // Example: len 48, factor 3, phase 2 gives 16 outputs, src 2 to 47.
                    const uint32_t outs = len > static_cast<uint32_t>(phase) ? (len - phase + factor - 1) / factor : 0;
                    auto* dst = reinterpret_cast<float*>(page.EndMinus(4 * outs));
                    // n starts at -1 so the check shows the kernel wrote it.
                    int32_t p = phase, n = -1;
                    if (factor == 2) {
                        k.down2(src.data(), len, dst, &n, &p);
                    } else {
                        k.down(src.data(), len, dst, &n, static_cast<uint32_t>(factor), &p);
                    }
                    ASSERT_EQ(n, static_cast<int32_t>(outs));
                    // The returned phase is how far past the input the next kept sample lies: in
                    // the example above the next index is 50, so 50 - 48 = 2.
                    EXPECT_EQ(p, static_cast<int32_t>(phase + outs * factor - len));
                    for (uint32_t i = 0; i < outs; ++i) ASSERT_EQ(Bits(dst[i]), Bits(src[phase + i * factor]));
                }
            }
        }
        // Other widths: 16-bit, 8-byte and 16-byte elements.
        std::vector<uint8_t> bytes(16 * 64);
        // 37 is odd, so over any 256 consecutive bytes all values differ and a misplaced copy
        // shows.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        std::vector<uint8_t> out(16 * 64 * 3, 0xEE);
        // Phase 1: element 2i+1, at byte 16i + 8, gets source element i, and element 2i is zeroed.
        k.up2x64(bytes.data(), 5, out.data(), 1);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(std::memcmp(out.data() + 16 * i + 8, bytes.data() + 8 * i, 8), 0);
            EXPECT_EQ(std::memcmp(out.data() + 16 * i, std::vector<uint8_t>(8, 0).data(), 8), 0);
        }
        k.up2x128(bytes.data(), 3, out.data(), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(out.data() + 32 * i, bytes.data() + 16 * i, 16), 0);
        std::fill(out.begin(), out.end(), 0xEE);
        // With the arguments 24 and 16 the checks expect element i at byte 24i + 16 and the 16
        // bytes before it zeroed.
        k.up64(bytes.data(), 4, out.data(), 24, 16);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(std::memcmp(out.data() + 24 * i + 16, bytes.data() + 8 * i, 8), 0);
            for (int b = 0; b < 16; ++b) EXPECT_EQ(out[24 * i + b], 0);
        }
        std::vector<int16_t> words(40), wout(160, 7);
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<int16_t>(1000 - 77 * static_cast<int>(i));
        // The checks expect 36 outputs where index i takes words[i/4] when i % 4 is 2 and zero
        // otherwise.
        k.up16(words.data(), 9, wout.data(), 36, 8, 2);
        for (int i = 0; i < 36; ++i) EXPECT_EQ(wout[i], i % 4 == 2 ? words[i / 4] : 0) << i;
        k.up2x16(words.data(), 9, wout.data(), 1);
        for (int i = 0; i < 18; ++i) EXPECT_EQ(wout[i], i % 2 == 1 ? words[i / 2] : 0) << i;
        int32_t n = 0, p = 1;
        // Forty words by 3 from phase 1: (40 - 1 + 2) / 3 = 13 outputs, words 1 to 37; the next
        // kept index 40 gives phase 0.
        k.down16(words.data(), 40, wout.data(), &n, 3, &p);
        EXPECT_EQ(n, 13);
        EXPECT_EQ(p, 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(wout[i], words[1 + 3 * i]);
        p = 1;
        // Phase 1 by 2: 20 outputs, words 1 to 39; the next index 41 gives phase 1.
        k.down2x16(words.data(), 40, wout.data(), &n, &p);
        EXPECT_EQ(n, 20);
        EXPECT_EQ(p, 1);
        for (int i = 0; i < n; ++i) EXPECT_EQ(wout[i], words[1 + 2 * i]);
        p = 2;
        // Ten elements by 4 from phase 2 keep elements 2 and 6, the second landing at byte 8; the
        // next index 10 gives phase 0.
        k.down64(bytes.data(), 10, out.data(), &n, 4, &p);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(p, 0);
        EXPECT_EQ(std::memcmp(out.data() + 8, bytes.data() + 8 * 6, 8), 0);
        p = 0;
        // Seven elements from phase 0 keep 0, 2, 4 and 6; the next index 8 gives phase 1.
        k.down2x64(bytes.data(), 7, out.data(), &n, &p);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(p, 1);
        p = 3;
        // No output, so the phase only drops by the input length: 3 - 2 = 1.
        k.down128(bytes.data(), 2, out.data(), &n, 4, &p);  // phase past the input: nothing
        EXPECT_EQ(n, 0);
        EXPECT_EQ(p, 1);
        p = 1;
        // Phase 1 keeps elements 1, 3 and 5; the third lands at byte 32.
        k.down2x128(bytes.data(), 6, out.data(), &n, &p);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(std::memcmp(out.data() + 32, bytes.data() + 16 * 5, 16), 0);
    }
}

}  // namespace
