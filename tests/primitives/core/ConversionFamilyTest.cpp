// The conversion kernels that no slot body calls, in every variant: 8- and 16-bit integers, doubles,
// half precision, int64 with a shift, packed 24-bit with int32. Each against an exact reference over
// values of every kind, lengths, alignments, rounding flags and scale factors, with nothing written
// outside its destination and the caller's MXCSR given back.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>
#include <xmmintrin.h>

#include "primitives/core/SlotVariants.h"
#include "tests/primitives/core/CoreTestSupport.h"
#include "tests/primitives/core/ForcedSlot.h"

namespace {

using coretest::Bits;
using coretest::FromBits;
using coretest::GuardedArray;

// Every length from 1 to 40, then 101, so each kernel meets short inputs of every size as well as
// a longer run.
std::vector<int32_t> Lengths()
{
    std::vector<int32_t> v;
    for (int32_t n = 1; n <= 40; ++n) {
        v.push_back(n);
    }
    v.push_back(101);
    return v;
}

// Scale factors: an element x becomes round(x times 2^-sf), so positive sf divide and negative sf
// multiply. Values such as ±150 and ±1100 reach beyond the float exponent range, where the scaled
// value underflows to zero or overflows to saturation.
const int32_t kScales[] = {0, 1, -1, 3, -7, 15, -15, 24, -31, 126, -127, 127, -128, 149, 150, -150, -200, 1100, -1100};

// Floats of every kind, and ties and near-ties of every integer scale.
std::vector<float> Floats(size_t n, uint32_t seed)
{
    std::vector<float> v = coretest::MixedFloats(n, seed);
    const float more[] = {0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 127.5f, -128.5f, 255.5f,
                          65535.5f, 65519.99f, 65520.0f, 6.1e-5f, 3e-8f, FromBits(0x387FE000u), FromBits(0x33000001u)};
    // Specials go to positions (i*7+3) mod n, only the first n of them, and positions can
    // coincide: for n = 7 all seven land at index 3, which ends up holding -0.49999997f.
    for (size_t i = 0; i < std::size(more) && i < n; ++i) {
        v[(i * 7 + 3) % n] = more[i];
    }
    return v;
}

// saturate(round(p)) by the rounding flag (to nearest even, or toward zero), or ties away.
int64_t Rounded(double p, int mode, int64_t lo, int64_t hi)
{
    // Mode 0 truncates, mode 1 uses nearbyint (nearest even under the default rounding mode), mode
    // 2 rounds ties away: 2.5 gives 2, 2, 3 and -2.5 gives -2, -2, -3. Saturation compares in
    // doubles, so for int8 300.0 gives 127 and an infinity saturates the same way.
    const double r = mode == 0 ? std::trunc(p) : (mode == 1 ? std::nearbyint(p) : std::round(p));
    return r <= static_cast<double>(lo) ? lo : (r >= static_cast<double>(hi) ? hi : static_cast<int64_t>(r));
}

// Runs one kernel over every scale, length and source offset, with inputs seeded by n and sf; the
// destination offset differs from the source's ((offset*5+2) mod 16 gives 2, 6, 7, 0). NaN must
// give nanValue, every other element Rounded of x times 2^-sf within Out's range, and nothing past
// the destination may change.
template <typename Out, typename Call>
void CheckFloatToNarrow(int slot, const char* name, int mode, Call call, int64_t nanValue)
{
    const int64_t lo = std::numeric_limits<Out>::min();
    const int64_t hi = std::numeric_limits<Out>::max();
    for (int32_t sf : kScales) {
        for (int32_t n : Lengths()) {
            for (size_t offset : {0, 4, 1, 6}) {
                const auto src = Floats(n, static_cast<uint32_t>(n * 31 + sf + 7));
                GuardedArray<float> in(n, offset);
                GuardedArray<Out> out(n, (offset * 5 + 2) % 16);
                in.Fill(src);
                call(in.Data(), out.Data(), n, sf);
                for (int32_t i = 0; i < n; ++i) {
                    const float x = src[i];
                    // ldexp here is exact except where it underflows to zero or overflows to
                    // infinity, and Rounded then gives 0 or the saturated bound.
                    int64_t want = std::isnan(x) ? nanValue : Rounded(std::ldexp(static_cast<double>(x), -sf), mode, lo, hi);
                    // From sf = 1075 on, 2^-sf rounds to zero as a double (2^-1075 is half the
                    // smallest subnormal and ties to even zero); of kScales only 1100 reaches it.
                    if (sf >= 1075 && std::isinf(x)) {
                        want = 0;  // as in the whole family: the generic bodies' double factor is 0 there
                    }
                    ASSERT_EQ(static_cast<int64_t>(out.Get(i)), want)
                        << name << " slot " << slot << " sf " << sf << " x " << x << " (" << std::hex << Bits(x) << ")";
                }
                ASSERT_TRUE(out.GuardsIntact()) << name << " n " << n;
            }
        }
    }
}

// Saves the caller's MXCSR before each test and writes it back after, so control bits a kernel or
// test changes never reach the next test; the initial 0x1F80 is the processor default, all
// exceptions masked and rounding to nearest.
class ConversionFamily : public ::testing::Test {
protected:
    void SetUp() override { m_saved = _mm_getcsr(); }
    void TearDown() override { _mm_setcsr(m_saved); }
    uint32_t m_saved = 0x1F80u;
};

TEST_F(ConversionFamily, FloatsToNarrowIntegers)
{
    // Flag 0 truncates and 1 rounds to nearest even, the same codes Rounded takes as its mode.
    for (int flag : {0, 1}) {
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToInt8Kernel)) {
            // The lambda fixes the flag and adapts the five-argument kernel to the four arguments
            // CheckFloatToNarrow passes; f is copied by an init-capture because a structured
            // binding cannot be captured directly before C++20.
            CheckFloatToNarrow<int8_t>(slot, "int8", flag, [&, f = f](const float* s, int8_t* d, int32_t n, int32_t sf) { f(s, d, n, flag, sf); }, 0);
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint8Kernel)) {
            CheckFloatToNarrow<uint8_t>(slot, "uint8", flag, [&, f = f](const float* s, uint8_t* d, int32_t n, int32_t sf) { f(s, d, n, flag, sf); }, 0);
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint16Kernel)) {
            CheckFloatToNarrow<uint16_t>(slot, "uint16", flag, [&, f = f](const float* s, uint16_t* d, int32_t n, int32_t sf) { f(s, d, n, flag, sf); }, 0);
        }
    }
    // Ties-away kernels take no flag, so f is passed as it is and mode 2 selects std::round; their
    // NaN results differ by type: 127, 255 and 0.
    for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToInt8AwayKernel)) {
        CheckFloatToNarrow<int8_t>(slot, "int8 away", 2, f, 127);
    }
    for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint8AwayKernel)) {
        CheckFloatToNarrow<uint8_t>(slot, "uint8 away", 2, f, 255);
    }
    for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint16AwayKernel)) {
        CheckFloatToNarrow<uint16_t>(slot, "uint16 away", 2, f, 0);
    }
    // The edge values of the rules.
    for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint8Kernel)) {
        const float values[3] = {-1.0f, 300.0f, FromBits(0x7FC00000u)};
        uint8_t out[3];
        f(values, out, 3, 1, 0);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 255);
        EXPECT_EQ(out[2], 0);
    }
}

TEST_F(ConversionFamily, DoublesToInt32)
{
    std::mt19937_64 rng(5);
    std::vector<double> values(101);
    for (auto& v : values) {
        uint64_t bits = rng();
        if (rng() % 2) {
            // The mask keeps sign and mantissa and sets the biased exponent to 1023..1062, a
            // magnitude in [1, 2^40), so about half the values lie around the int32 range and the
            // rest are any bit pattern.
            bits = (bits & 0x800FFFFFFFFFFFFFull) | ((1023ull + rng() % 40) << 52);  // within reach of int32
        }
        memcpy(&v, &bits, 8);
    }
    const double specials[] = {0.5, -0.5, 2.5, -2.5, 0.49999999999999994, 2147483647.5, -2147483648.5, 2147483646.5,
                               std::nan(""), -std::nan(""), INFINITY, -INFINITY, 4.9e-324, -0.0};
    // The specials overwrite the first fourteen values, so lengths from 14 up see all of them.
    // 2147483647.5 gives INT32_MAX in every mode (rounding up reaches 2^31 and saturates);
    // 2147483646.5 gives 2147483646, 2147483646 and 2147483647 for modes 0, 1, 2.
    std::copy(std::begin(specials), std::end(specials), values.begin());
    for (int mode : {0, 1, 2}) {
        const auto kernels = KVX_EACH_VARIANT(DoubleToInt32Kernel);
        const auto away = KVX_EACH_VARIANT(DoubleToInt32AwayKernel);
        // kernels[k] and away[k] are taken as the same variant, so both lists must name their
        // variants in one order; failures are labelled with kernels[k].first for either.
        for (size_t k = 0; k < kernels.size(); ++k) {
            for (int32_t sf : kScales) {
                for (int32_t n : Lengths()) {
                    for (size_t offset : {0, 4, 8, 3}) {
                        GuardedArray<double> in(n, offset);
                        GuardedArray<int32_t> out(n, (offset + 4) % 16);
                        in.Fill(std::vector<double>(values.begin(), values.begin() + n));
                        if (mode == 2) {
                            away[k].second(in.Data(), out.Data(), n, sf);
                        } else {
                            kernels[k].second(in.Data(), out.Data(), n, mode, sf);
                        }
                        for (int32_t i = 0; i < n; ++i) {
                            const double x = values[i];
                            // NaN converts to 0 with the flag and to INT32_MAX with ties away.
                            const int64_t want = std::isnan(x) ? (mode == 2 ? INT32_MAX : 0)
                                                               : Rounded(std::ldexp(x, -sf), mode, INT32_MIN, INT32_MAX);
                            ASSERT_EQ(out.Get(i), want) << "slot " << kernels[k].first << " mode " << mode << " sf " << sf
                                                        << " x " << x;
                        }
                        ASSERT_TRUE(out.GuardsIntact());
                    }
                }
            }
        }
    }
}

TEST_F(ConversionFamily, SmallIntegersAndInt32ToFloatOrDouble)
{
    // MixedFloats serves here only as 256 bytes of varied bit patterns, read as small integers.
    const auto bytes = coretest::MixedFloats(64, 3);  // any bit patterns
    for (int32_t n : Lengths()) {
        for (size_t offset : {0, 1, 2, 4, 7}) {
            std::vector<uint8_t> raw(4 * static_cast<size_t>(n));
            // The first 256 bytes come from those patterns; from n = 65 on the remainder is filled
            // with i*37 modulo 256.
            memcpy(raw.data(), bytes.data(), std::min(raw.size(), 4 * bytes.size()));
            for (size_t i = 256; i < raw.size(); ++i) {
                raw[i] = static_cast<uint8_t>(i * 37);
            }
            // Checks one kernel list for input type In, given as the type of a dummy element; each
            // source takes the first n*sizeof(In) raw bytes. Every 8- and 16-bit integer is exact
            // in float, so results must be equal.
            const auto check = [&](auto kernels, auto element) {
                using In = decltype(element);
                for (const auto& [slot, f] : kernels) {
                    GuardedArray<In> in(n, offset);
                    GuardedArray<float> out(n, (offset * 3) % 16);
                    std::vector<In> src(n);
                    memcpy(src.data(), raw.data(), static_cast<size_t>(n) * sizeof(In));
                    in.Fill(src);
                    f(in.Data(), out.Data(), n);
                    for (int32_t i = 0; i < n; ++i) {
                        ASSERT_EQ(out.Get(i), static_cast<float>(src[i])) << "slot " << slot << " n " << n;
                    }
                    ASSERT_TRUE(out.GuardsIntact());
                }
            };
            check(KVX_EACH_VARIANT(Int8ToFloatKernel), int8_t{});
            check(KVX_EACH_VARIANT(Uint8ToFloatKernel), uint8_t{});
            check(KVX_EACH_VARIANT(Int16ToFloatSimpleKernel), int16_t{});
            check(KVX_EACH_VARIANT(Uint16ToFloatKernel), uint16_t{});
            // Every int32 is exact in a double, so equality holds here too.
            for (const auto& [slot, f] : KVX_EACH_VARIANT(Int32ToDoubleKernel)) {
                std::vector<int32_t> src(n);
                memcpy(src.data(), raw.data(), 4 * static_cast<size_t>(n));
                GuardedArray<int32_t> in(n, offset);
                GuardedArray<double> out(n, (offset + 8) % 16);
                in.Fill(src);
                f(in.Data(), out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out.Get(i), static_cast<double>(src[i])) << "slot " << slot;
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
}

// ---- half precision ----

double HalfValue(uint16_t h)
{
    // Five exponent bits and ten mantissa bits: exponent 0 gives m*2^-24, 31 gives infinity or
    // NaN, any other e gives (1024+m)*2^(e-25). For 0x3C00, e = 15 and m = 0, so 1024*2^-10 = 1;
    // 0x7BFF gives 2047*2^5 = 65504.
    const int e = (h >> 10) & 31;
    const int m = h & 1023;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 31) {
        return m == 0 ? sign * INFINITY : std::nan("");
    }
    return sign * (e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25));
}

// The half nearest to x (ties to even) or x truncated to a half; beyond the range, infinity.
uint16_t HalfOf(float x, bool nearest)
{
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    // To nearest, every NaN becomes sign plus all ones; truncating sets the quiet bit and keeps
    // the float's top ten mantissa bits (bits 13 to 22).
    if (std::isnan(x)) {
        return nearest ? static_cast<uint16_t>(sign | 0x7FFF)
                       : static_cast<uint16_t>(sign | 0x7E00 | ((Bits(x) >> 13) & 0x3FF));
    }
    if (std::isinf(x)) {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    const double m = std::fabs(static_cast<double>(x));
    const auto round = [&](double v) { return nearest ? std::nearbyint(v) : std::trunc(v); };
    // Below 2^-14 the result is a count of 2^-24 steps; a count that rounds up to 1024 is exactly
    // the encoding of the smallest normal half, so it needs no special case.
    if (m < std::ldexp(1.0, -14)) {
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(round(m * std::ldexp(1.0, 24))));
    }
    int e = std::ilogb(m);
    // q is the 11-bit significand, 1024 to 2047, and may round to 2048, which moves to the next
    // exponent. 65519 has e = 15 and 2047.47 gives 2047, 0x7BFF; 65520 gives 2047.5, tied to even
    // 2048, so e = 16 and the result is infinity, as checked at the end of the FloatToHalf loop.
    double q = round(std::ldexp(m, 10 - e));
    if (q == 2048) {
        q = 1024;
        ++e;
    }
    // Biased exponent 31 is kept for infinity and NaN, so anything reaching it becomes infinity;
    // truncation gets there only from 65536 on.
    if (e + 15 >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<int>(q) - 1024));
}

TEST_F(ConversionFamily, HalfPrecisionBothWays)
{
    // Every one of the 65536 bit patterns.
    std::vector<uint16_t> everyHalf(65536);
    for (int32_t h = 0; h < 65536; ++h) {
        everyHalf[h] = static_cast<uint16_t>(h);
    }
    for (const auto& [slot, f] : KVX_EACH_VARIANT(HalfToFloatKernel)) {
        for (size_t offset : {0, 2, 1}) {
            GuardedArray<uint16_t> in(65536, offset);
            GuardedArray<float> out(65536, (offset + 4) % 16);
            in.Fill(everyHalf);
            f(in.Data(), out.Data(), 65536);
            // NaN patterns only need to stay NaN; every other half must be exact in float.
            for (int32_t h = 0; h < 65536; ++h) {
                const double want = HalfValue(static_cast<uint16_t>(h));
                const float got = out.Get(h);
                ASSERT_TRUE(std::isnan(want) ? std::isnan(got) : static_cast<double>(got) == want)
                    << "slot " << slot << " half " << std::hex << h;
            }
            ASSERT_TRUE(out.GuardsIntact());
        }
    }
    for (int flag : {0, 1}) {
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToHalfKernel)) {
            // Every half, every midpoint between neighbours and the floats just around it.
            std::vector<float> src;
            // Per non-negative finite half: its value, the midpoint to the next half and the
            // floats either side of it, each also negated; after 65504 the next value is taken as
            // 65536, so 65520 is where rounding to nearest turns into infinity. A midpoint needs
            // one bit more than a half's 11, so it is exact as a float.
            for (int32_t h = 0; h < 0x7C00; ++h) {
                const double v = HalfValue(static_cast<uint16_t>(h));
                const double next = h + 1 < 0x7C00 ? HalfValue(static_cast<uint16_t>(h + 1)) : 65536.0;
                const float mid = static_cast<float>((v + next) / 2);
                for (float x : {static_cast<float>(v), mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
                    src.push_back(x);
                    src.push_back(-x);
                }
            }
            // Beyond the loop: values at and far above the top of the half range, infinity, two
            // given bit patterns and a value far below the smallest half subnormal.
            for (float x : {65536.0f, 1e9f, INFINITY, FromBits(0x7FC00000u), FromBits(0xFFA00001u), 1e-30f}) {
                src.push_back(x);
            }
            const auto n = static_cast<int32_t>(src.size());
            for (size_t offset : {0, 2, 4, 1}) {
                GuardedArray<float> in(n, offset);
                GuardedArray<uint16_t> out(n, (offset + 6) % 16);
                in.Fill(src);
                f(in.Data(), out.Data(), n, flag);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out.Get(i), HalfOf(src[i], flag != 0))
                        << "slot " << slot << " flag " << flag << " x " << src[i] << " (" << std::hex << Bits(src[i]) << ")";
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
            const float pair[2] = {65519.0f, 65520.0f};
            uint16_t halves[2];
            f(pair, halves, 2, 1);
            EXPECT_EQ(halves[0], 0x7BFF);
            EXPECT_EQ(halves[1], 0x7C00);
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(Int16ToHalfKernel)) {
            std::vector<int16_t> every(65536);
            for (int32_t v = 0; v < 65536; ++v) {
                every[v] = static_cast<int16_t>(v - 32768);
            }
            GuardedArray<int16_t> in(65536, 2);
            GuardedArray<uint16_t> out(65536, 0);
            in.Fill(every);
            f(in.Data(), out.Data(), 65536, flag);
            for (int32_t v = 0; v < 65536; ++v) {
                ASSERT_EQ(out.Get(v), HalfOf(static_cast<float>(every[v]), flag != 0)) << "slot " << slot << " " << every[v];
            }
            ASSERT_TRUE(out.GuardsIntact());
            // Halves are 2 apart from 2048 to 4096 and 16 apart from 16384 to 32768. 2049 ties to
            // even 2048 and truncates to 2048; 2051 ties to 2052 or truncates to 2050; 32767
            // rounds to 32768 or truncates to 32752.
            const int16_t samples[3] = {2049, 2051, 32767};
            uint16_t halves[3];
            f(samples, halves, 3, flag);
            EXPECT_EQ(HalfValue(halves[0]), 2048.0);
            EXPECT_EQ(HalfValue(halves[1]), flag ? 2052.0 : 2050.0);
            EXPECT_EQ(HalfValue(halves[2]), flag ? 32768.0 : 32752.0);
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(HalfToInt16Kernel)) {
            // At sf = 40 every finite half scales below one half and rounds to 0; at -200 even the
            // smallest subnormal saturates.
            for (int32_t sf : {0, 1, 2, 5, 16, 17, 40, -1, -13, -14, -20, -112, -200}) {
                GuardedArray<uint16_t> in(65536, 6);
                GuardedArray<int16_t> out(65536, 2);
                in.Fill(everyHalf);
                f(in.Data(), out.Data(), 65536, flag, sf);
                for (int32_t h = 0; h < 65536; ++h) {
                    const double v = HalfValue(static_cast<uint16_t>(h));
                    // NaN halves give 0; infinities saturate like any other value out of range.
                    const int64_t want = std::isnan(v) ? 0 : Rounded(std::ldexp(v, -sf), flag, -32768, 32767);
                    ASSERT_EQ(out.Get(h), want) << "slot " << slot << " flag " << flag << " sf " << sf << " half " << std::hex << h;
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
}

// ---- int64, wide and packed 24-bit ----

TEST_F(ConversionFamily, Int64ShiftedToInt32TiesAway)
{
    std::mt19937_64 rng(9);
    std::vector<int64_t> values(61);
    for (auto& v : values) {
        // Random 64-bit values shifted right by 0 to 39 places, so magnitudes range from full
        // width down to about 25 bits.
        v = static_cast<int64_t>(rng()) >> (rng() % 40);
    }
    const int64_t specials[] = {8, -8, 24, 7, -7, INT64_MAX, INT64_MIN, 0, -1, 1};
    std::copy(std::begin(specials), std::end(specials), values.begin());
    for (const auto& [slot, f] : KVX_EACH_VARIANT(Int64ToInt32ShiftKernel)) {
        for (int32_t s : {1, 2, 4, 16, 31, 32, 33, 62, 63, 64}) {
            for (int32_t n : {1, 3, 4, 5, 61}) {
                GuardedArray<int64_t> in(n, 8);
                GuardedArray<int32_t> out(n, 4);
                in.Fill(std::vector<int64_t>(values.begin(), values.begin() + n));
                f(in.Data(), out.Data(), n, s);
                for (int32_t i = 0; i < n; ++i) {
                    // The reference works in __int128 because the shift reaches 64, where 1 << s
                    // and v + d/2 no longer fit in int64. Ties go away from zero: with s = 4, 8/16
                    // gives 1, -8 gives -1, 24/16 gives 2, and 2^40/16 = 2^36 saturates to
                    // INT32_MAX.
                    const __int128 d = static_cast<__int128>(1) << s;
                    const __int128 v = values[i];
                    const __int128 q = v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d);  // ties away
                    const int64_t want = q > INT32_MAX ? INT32_MAX : (q < INT32_MIN ? INT32_MIN : static_cast<int64_t>(q));
                    ASSERT_EQ(out.Get(i), want) << "slot " << slot << " shift " << s << " v " << values[i];
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
        const int64_t four[4] = {8, -8, 24, int64_t{1} << 40};
        int32_t out[4];
        f(four, out, 4, 4);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], -1);
        EXPECT_EQ(out[2], 2);
        EXPECT_EQ(out[3], INT32_MAX);
    }
}

TEST_F(ConversionFamily, FloatsAndDoublesAndInt16ToDouble)
{
    const auto floats = coretest::MixedFloats(300, 4);
    for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToDoubleKernel)) {
        for (int32_t n : Lengths()) {
            for (size_t offset : {0, 8, 4, 2}) {
                GuardedArray<float> in(n, offset);
                GuardedArray<double> out(n, (offset + 4) % 16);
                in.Fill(std::vector<float>(floats.begin(), floats.begin() + n));
                f(in.Data(), out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    // Every float is exact as a double, so any value but NaN must match exactly; a
                    // NaN need only stay NaN.
                    const double want = floats[i];
                    ASSERT_TRUE(out.Get(i) == want || (std::isnan(want) && std::isnan(out.Get(i)))) << slot;
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
        // Around the non-temporal threshold (variant 1 at half that of the others): equal values.
        for (int32_t n : {100000, 200000, 400000}) {
            // Values i*0.25 - 7 are exact in float up to these lengths; the source is a plain
            // vector, and only every 997th element plus the last is checked.
            std::vector<float> src(n);
            for (int32_t i = 0; i < n; ++i) {
                src[i] = static_cast<float>(i) * 0.25f - 7.0f;
            }
            GuardedArray<double> out(n, 0);
            f(src.data(), out.Data(), n);
            for (int32_t i = 0; i < n; i += 997) {
                ASSERT_EQ(out.Get(i), static_cast<double>(src[i])) << slot << " n " << n;
            }
            ASSERT_EQ(out.Get(n - 1), static_cast<double>(src[n - 1]));
            ASSERT_TRUE(out.GuardsIntact());
        }
    }
    std::vector<double> doubles(300);
    std::mt19937_64 rng(2);
    for (auto& d : doubles) {
        const uint64_t bits = rng();
        memcpy(&d, &bits, 8);
    }
    const double specials[] = {1e39, -INFINITY, std::nan(""), INFINITY, -1e39, 3.4028235677973366e38, 1.5, -0.0};
    // The specials overwrite the first eight random bit patterns.
    std::copy(std::begin(specials), std::end(specials), doubles.begin());
    for (const auto& [slot, f] : KVX_EACH_VARIANT(DoubleToFloatKernel)) {
        for (int32_t n : Lengths()) {
            for (size_t offset : {0, 8, 4, 1}) {
                GuardedArray<double> in(n, offset);
                GuardedArray<float> out(n, (offset + 4) % 16);
                in.Fill(std::vector<double>(doubles.begin(), doubles.begin() + n));
                f(in.Data(), out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    const double x = doubles[i];
                    // The reference clamps to ±FLT_MAX before narrowing, so out-of-range values
                    // such as ±1e39 and the infinities become ±FLT_MAX and a NaN becomes FLT_MAX;
                    // comparing bits also keeps -0.0 negative.
                    const float want = std::isnan(x) ? FLT_MAX : static_cast<float>(std::clamp(x, -1.0 * FLT_MAX, 1.0 * FLT_MAX));
                    ASSERT_EQ(Bits(out.Get(i)), Bits(want)) << slot << " x " << x;
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
    std::vector<int16_t> shorts(300);
    for (size_t i = 0; i < shorts.size(); ++i) {
        // i*7919 - 30000 wraps modulo 2^16 into int16, spreading the values over the whole range.
        shorts[i] = static_cast<int16_t>(i * 7919 - 30000);
    }
    const auto plain = KVX_EACH_VARIANT(Int16ToDoubleKernel);
    const auto scaled = KVX_EACH_VARIANT(Int16ToDoubleScaledKernel);
    // plain[k] and scaled[k] are taken as the same variant; each scaled result must equal the
    // plain value times the factor, passed by pointer, in one double multiplication.
    for (size_t k = 0; k < plain.size(); ++k) {
        for (int32_t n : {1, 2, 7, 8, 9, 17, 300}) {
            for (size_t offset : {0, 8, 2, 1}) {
                GuardedArray<int16_t> in(n, offset);
                GuardedArray<double> out(n, (offset + 8) % 16);
                in.Fill(std::vector<int16_t>(shorts.begin(), shorts.begin() + n));
                plain[k].second(in.Data(), out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out.Get(i), static_cast<double>(shorts[i]));
                }
                const double factor = 1.0 / 3.0;
                scaled[k].second(in.Data(), out.Data(), n, &factor);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out.Get(i), static_cast<double>(shorts[i]) * factor);
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
}

int32_t Read24(const uint8_t* p)
{
    // Reads three bytes little-endian, then shifts left 8 and back right 8 so bit 23 fills the top
    // byte: FF FF 7F gives 8388607 and 00 00 80 gives -8388608.
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16))
                                << 8) >>
           8;
}

TEST_F(ConversionFamily, PackedTwentyFourBitAndInt32)
{
    std::mt19937 rng(3);
    std::vector<int32_t> ints(101);
    for (auto& v : ints) {
        // Random values shifted right by 0 to 15 places.
        v = static_cast<int32_t>(rng()) >> (rng() % 16);
    }
    // Specials cover the 24-bit bounds (8388608 clamps to 8388607, -9000000 to -8388608), ties of
    // the shift-down rule and values around the int16 range.
    const int32_t specials[] = {8388608, -9000000, 384, 640, -384, 896, 32767, 32768, -32768, -32769, 0, -1};
    std::copy(std::begin(specials), std::end(specials), ints.begin());
    const auto clamp24 = [](int64_t v) { return std::clamp<int64_t>(v, -8388608, 8388607); };
    for (const auto& [slot, f] : KVX_EACH_VARIANT(Int32ToInt24Kernel)) {
        for (int32_t n : Lengths()) {
            for (size_t offset : {0, 4, 1, 3}) {
                GuardedArray<int32_t> in(n, (offset * 4) % 16);
                GuardedArray<uint8_t> out(3 * static_cast<size_t>(n), offset);
                in.Fill(std::vector<int32_t>(ints.begin(), ints.begin() + n));
                f(in.Data(), out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(Read24(out.Data() + 3 * i), clamp24(ints[i])) << slot << " n " << n;
                }
                ASSERT_TRUE(out.GuardsIntact()) << "exactly 3n bytes written";
            }
        }
    }
    for (const auto& [slot, f] : KVX_EACH_VARIANT(Int32ToInt24ShiftDownKernel)) {
        for (int32_t s : {1, 2, 8, 15, 23, 24, 31, 32}) {
            for (int32_t n : {1, 4, 5, 8, 9, 101}) {
                GuardedArray<int32_t> in(n, 4);
                GuardedArray<uint8_t> out(3 * static_cast<size_t>(n), 1);
                in.Fill(std::vector<int32_t>(ints.begin(), ints.begin() + n));
                f(in.Data(), out.Data(), n, s);
                for (int32_t i = 0; i < n; ++i) {
                    const int64_t d = int64_t{1} << s;
                    // q starts as the floor of v / 2^s, leaving rest in [0, d), then rounds half
                    // to even. With s = 8, d = 256: 384 has q = 1 and rest 128, a tie with q odd,
                    // so 2; 640 stays 2; -384 has q = -2 and stays -2; 896 becomes 4.
                    int64_t q = ints[i] >= 0 ? ints[i] / d : -((-static_cast<int64_t>(ints[i]) + d - 1) / d);
                    const int64_t rest = ints[i] - q * d;
                    if (2 * rest > d || (2 * rest == d && (q & 1) != 0)) {
                        ++q;
                    }
                    ASSERT_EQ(Read24(out.Data() + 3 * i), clamp24(q)) << slot << " s " << s << " x " << ints[i];
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
    for (const auto& [slot, f] : KVX_EACH_VARIANT(Int32ToInt24ShiftUpKernel)) {
        for (int32_t s : {0, 1, 8, 23, 24, 30, 40}) {
            for (int32_t n : {1, 4, 5, 8, 9, 101}) {
                GuardedArray<int32_t> in(n, 8);
                GuardedArray<uint8_t> out(3 * static_cast<size_t>(n), 2);
                in.Fill(std::vector<int32_t>(ints.begin(), ints.begin() + n));
                f(in.Data(), out.Data(), n, s);
                for (int32_t i = 0; i < n; ++i) {
                    // Zero stays zero; the shift is capped at 30, which keeps the product inside
                    // int64 (at most 2^61) and already saturates any nonzero int32, so larger
                    // shifts give the same result.
                    const int64_t want = ints[i] == 0 ? 0 : clamp24(static_cast<int64_t>(ints[i]) * (int64_t{1} << std::min(s, 30)));
                    ASSERT_EQ(Read24(out.Data() + 3 * i), want) << slot << " s " << s << " x " << ints[i];
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
        }
    }
    // Reading: never a byte before the first sample, whatever the destination.
    coretest::GuardedPage page;
    for (const auto& [slot, f] : KVX_EACH_VARIANT(Int24ToInt32Kernel)) {
        for (int32_t n : Lengths()) {
            // The samples are first read from the start of the page into destinations at five
            // offsets.
            uint8_t* src = page.Start();
            for (int32_t i = 0; i < 3 * n; ++i) {
                src[i] = static_cast<uint8_t>(i * 53 + 7);
            }
            for (size_t offset : {0, 4, 8, 12, 1}) {
                GuardedArray<int32_t> out(n, offset);
                f(src, out.Data(), n);
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out.Get(i), Read24(src + 3 * i)) << slot << " n " << n;
                }
                ASSERT_TRUE(out.GuardsIntact());
            }
            // Then the same bytes are moved flush against the page's end, so the last sample's
            // final byte is the page's last byte; memmove because both ranges lie in one page and
            // may overlap.
            uint8_t* atEnd = page.EndMinus(3 * static_cast<size_t>(n));
            memmove(atEnd, src, 3 * static_cast<size_t>(n));
            GuardedArray<int32_t> out(n, 4);
            f(atEnd, out.Data(), n);
            ASSERT_EQ(out.Get(n - 1), Read24(atEnd + 3 * (n - 1)));
        }
    }
}

// The rounding-flag members give the caller's control bits back; the ties-away ones too.
TEST_F(ConversionFamily, CallersControlBitsComeBack)
{
    // Inputs that set exception flags (NaN, values far out of range, a float subnormal) and ties.
    const float src[9] = {FromBits(0x7FC00000u), 1e10f, -1e10f, 2.5f, -2.5f, 0.5f, 1e-40f, 7.25f, 300.0f};
    int8_t i8[9];
    uint16_t u16[9];
    const double d[3] = {std::nan(""), 1e20, 2.5};
    int32_t i32[3];
    // Four caller states: the default 0x1F80, then with rounding toward zero (0x6000), rounding
    // down plus denormals-are-zero (0x2000 | 0x0040), and rounding up plus flush-to-zero (0x4000 |
    // 0x8000).
    for (uint32_t caller : {0x1F80u, 0x1F80u | 0x6000u, 0x1F80u | 0x2000u | 0x0040u, 0x1F80u | 0x4000u | 0x8000u}) {
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToInt8Kernel)) {
            _mm_setcsr(caller);
            f(src, i8, 9, 1, -3);
            // The low six bits are the sticky exception flags, which a conversion may set; only
            // the control bits must come back unchanged.
            EXPECT_EQ(_mm_getcsr() & ~0x3Fu, caller) << slot;
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToUint16AwayKernel)) {
            _mm_setcsr(caller);
            f(src, u16, 9, 2);
            EXPECT_EQ(_mm_getcsr() & ~0x3Fu, caller) << slot;
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(DoubleToInt32Kernel)) {
            _mm_setcsr(caller);
            f(d, i32, 3, 1, 0);
            EXPECT_EQ(_mm_getcsr() & ~0x3Fu, caller) << slot;
            // The results do not follow the caller's rounding: with flag 1, 2.5 gives 2 even when
            // the caller rounds up, and NaN gives 0.
            EXPECT_EQ(i32[0], 0);
            EXPECT_EQ(i32[2], 2);
        }
        for (const auto& [slot, f] : KVX_EACH_VARIANT(FloatToHalfKernel)) {
            _mm_setcsr(caller);
            f(src, u16, 9, 1);
            EXPECT_EQ(_mm_getcsr() & ~0x3Fu, caller) << slot;
        }
    }
}

}  // namespace
