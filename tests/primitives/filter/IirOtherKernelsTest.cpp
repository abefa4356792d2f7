// The IIR kernels for the sample types no entry point uses (int16, int32, double and complex
// data, single or double working precision), every member in every slot the processor runs,
// against a model of its recurrence written sum by sum in the module's order, with the scale
// factor 2^-sf, the conversions and the raw store. The states are laid out here from the layouts
// the members read; the fields a family does not read are left null or zero and the coefficient
// places a layout leaves unread hold NaN, so a member that reads them shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "primitives/filter/FilterSlotVariants.h"
#include "primitives/filter/IirState.h"
#include "tests/primitives/core/ForcedSlot.h"

namespace iirother {

using Cd = std::complex<double>;

enum class Data { Int16, Int32, Float, Double, CxInt16, CxInt32, CxFloat, CxDouble };
enum class Work { Single, Double };
enum class Form { Ar, Biquad };

bool IsComplex(Data d) { return d == Data::CxInt16 || d == Data::CxInt32 || d == Data::CxFloat || d == Data::CxDouble; }
bool IsInt16(Data d) { return d == Data::Int16 || d == Data::CxInt16; }
bool IsInt32(Data d) { return d == Data::Int32 || d == Data::CxInt32; }
bool IsInteger(Data d) { return IsInt16(d) || IsInt32(d); }
size_t PartBytes(Data d) { return IsInt16(d) ? 2 : d == Data::Double || d == Data::CxDouble ? 8 : 4; }

// Memory of exactly the bytes asked for, 16-byte aligned, zeroed.
class Area {
public:
    explicit Area(size_t bytes)
        : m_p(static_cast<uint8_t*>(::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{16})))
    {
        std::memset(m_p, 0, bytes == 0 ? 1 : bytes);
    }
    ~Area() { ::operator delete(m_p, std::align_val_t{16}); }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
    template <typename T>
    T* As() { return reinterpret_cast<T*>(m_p); }
    uint8_t* Bytes() { return m_p; }

private:
    uint8_t* m_p;
};

// The same value: equal bits, or NaN on both sides (NaN payloads are not part of the contract).
template <typename T>
bool Same(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) && std::isnan(b)) return true;
    }
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
T Get(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void Put(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof(T));
}

// ---- the model -----------------------------------------------------------------------------------

template <typename W>
struct Cx {
    W re, im;
};

// Coefficients and delays in the working type. AR: c = b0..bN, a1..aN; biquad: b0 b1 b2 a1 a2 per
// section. z: N + 1 delays (the last one the zero entry) or two per section.
template <typename W>
struct ModelState {
    std::vector<Cx<W>> c, z;
    int32_t size = 0;  // N or Q
};

// Real arbitrary order, single or double precision: y = (b0 x) + z0, z[k] = ((b x) - (a y)) + z[k+1].
template <typename W>
W RealAr(ModelState<W>& s, W x)
{
    const int32_t n = s.size;
    if (n == 0) return x * s.c[0].re;
    const W y = (s.c[0].re * x) + s.z[0].re;
    for (int32_t k = 0; k < n; ++k) s.z[k].re = ((s.c[k + 1].re * x) - (s.c[n + 1 + k].re * y)) + s.z[k + 1].re;
    return y;
}

// Real biquad cascade: y = (b0 x) + z0, z1 = (b2 x) + ((-a2) y); the new z0 adds the old z1 to
// b1 x first in single precision, to (-a1) y first in double.
template <typename W>
W RealBiquad(ModelState<W>& s, W x)
{
    for (int32_t q = 0; q < s.size; ++q) {
        const Cx<W>* c = &s.c[5 * q];
        W& z0 = s.z[2 * q].re;
        W& z1 = s.z[2 * q + 1].re;
        const W y = (c[0].re * x) + z0;
        const W b1x = c[1].re * x, a1y = (-c[3].re) * y;
        z0 = std::is_same_v<W, float> ? (b1x + z1) + a1y : b1x + (a1y + z1);
        z1 = (c[2].re * x) + ((-c[4].re) * y);
        x = y;
    }
    return x;
}

// Single precision, complex, taps path: c v = (Re c Re v + Im c (0 - Im v), Re c Im v + Im c Re v).
Cx<float> TapsProduct(Cx<float> c, Cx<float> v)
{
    return {c.re * v.re + c.im * (0.0f - v.im), c.re * v.im + c.im * v.re};
}

Cx<float> ComplexArTaps(ModelState<float>& s, Cx<float> x)
{
    const int32_t n = s.size;
    const Cx<float> bx = TapsProduct(s.c[0], x);
    if (n == 0) return bx;
    const Cx<float> y = {bx.re + s.z[0].re, bx.im + s.z[0].im};
    for (int32_t k = 0; k < n; ++k) {
        const Cx<float> b = TapsProduct(s.c[k + 1], x), a = TapsProduct(s.c[n + 1 + k], y);
        s.z[k] = {(b.re - a.re) + s.z[k + 1].re, (b.im - a.im) + s.z[k + 1].im};
    }
    return y;
}

// Expanded rows: b x as (Re b Re x + (-Im b) Im x, Re b Im x + Im b Re x), -a y as
// ((-Re a) Re y + Im a Im y, (-Im a) Re y + (-Re a) Im y).
Cx<float> ComplexArExpanded(ModelState<float>& s, Cx<float> x)
{
    const int32_t n = s.size;
    const Cx<float> b0 = s.c[0];
    const Cx<float> y = {(s.z[0].re + b0.re * x.re) + (-b0.im) * x.im, (s.z[0].im + b0.re * x.im) + b0.im * x.re};
    for (int32_t k = 0; k < n; ++k) {
        const Cx<float> b = s.c[k + 1], a = s.c[n + 1 + k];
        const float bxr = b.re * x.re + (-b.im) * x.im, bxi = b.re * x.im + b.im * x.re;
        const float ayr = (-a.re) * y.re + a.im * y.im, ayi = (-a.im) * y.re + (-a.re) * y.im;
        s.z[k] = {(bxr + ayr) + s.z[k + 1].re, (bxi + ayi) + s.z[k + 1].im};
    }
    return y;
}

Cx<float> ComplexBiquadTaps(ModelState<float>& s, Cx<float> x)
{
    for (int32_t q = 0; q < s.size; ++q) {
        const Cx<float> b0 = s.c[5 * q], b1 = s.c[5 * q + 1], b2 = s.c[5 * q + 2], a1 = s.c[5 * q + 3],
                        a2 = s.c[5 * q + 4];
        Cx<float>& z0 = s.z[2 * q];
        Cx<float>& z1 = s.z[2 * q + 1];
        const Cx<float> y = {(b0.re * x.re + z0.re) + b0.im * (0.0f - x.im), (b0.re * x.im + z0.im) + b0.im * x.re};
        const Cx<float> n0 = {((b1.re * x.re + z1.re) + b1.im * (0.0f - x.im)) - (a1.re * y.re - a1.im * y.im),
                              ((b1.re * x.im + z1.im) + b1.im * x.re) - (a1.im * y.re + a1.re * y.im)};
        const Cx<float> n1 = {(b2.re * x.re + b2.im * (0.0f - x.im)) - (a2.re * y.re - a2.im * y.im),
                              (b2.re * x.im + b2.im * x.re) - (a2.im * y.re + a2.re * y.im)};
        z0 = n0;
        z1 = n1;
        x = y;
    }
    return x;
}

// Expanded rows of a section: y = (row Re x + row' Im x) + z0; z0 = (z1 + b1 x) + (-a1 y) and
// z1 = (0 + b2 x) + (-a2 y), the delay pair moving down one place with a zero entering.
Cx<float> ComplexBiquadExpanded(ModelState<float>& s, Cx<float> x)
{
    auto bx = [](Cx<float> b, Cx<float> v) {
        return Cx<float>{b.re * v.re + (-b.im) * v.im, b.im * v.re + b.re * v.im};
    };
    auto ay = [](Cx<float> a, Cx<float> v) {
        return Cx<float>{(-a.re) * v.re + a.im * v.im, (-a.im) * v.re + (-a.re) * v.im};
    };
    for (int32_t q = 0; q < s.size; ++q) {
        const Cx<float>* c = &s.c[5 * q];
        Cx<float>& z0 = s.z[2 * q];
        Cx<float>& z1 = s.z[2 * q + 1];
        const Cx<float> p = bx(c[0], x);
        const Cx<float> y = {p.re + z0.re, p.im + z0.im};
        const Cx<float> b1 = bx(c[1], x), b2 = bx(c[2], x), a1 = ay(c[3], y), a2 = ay(c[4], y);
        z0 = {(z1.re + b1.re) + a1.re, (z1.im + b1.im) + a1.im};
        z1 = {(0.0f + b2.re) + a2.re, (0.0f + b2.im) + a2.im};
        x = y;
    }
    return x;
}

// Double precision, complex: c v = (Re c Re v - Im c Im v, Im c Re v + Re c Im v), -a stored negated.
Cx<double> PairProduct(Cx<double> c, Cx<double> v) { return {c.re * v.re - c.im * v.im, c.im * v.re + c.re * v.im}; }
Cx<double> Negated(Cx<double> c) { return {-c.re, -c.im}; }

Cx<double> ComplexArDouble(ModelState<double>& s, Cx<double> x)
{
    const int32_t n = s.size;
    const Cx<double> bx = PairProduct(s.c[0], x);
    if (n == 0) return bx;
    const Cx<double> y = {s.z[0].re + bx.re, s.z[0].im + bx.im};
    for (int32_t k = 0; k < n; ++k) {
        const Cx<double> b = PairProduct(s.c[k + 1], x), a = PairProduct(Negated(s.c[n + 1 + k]), y);
        s.z[k] = {s.z[k + 1].re + (b.re + a.re), s.z[k + 1].im + (b.im + a.im)};
    }
    return y;
}

Cx<double> ComplexBiquadDouble(ModelState<double>& s, Cx<double> x)
{
    for (int32_t q = 0; q < s.size; ++q) {
        const Cx<double>* c = &s.c[5 * q];
        Cx<double>& z0 = s.z[2 * q];
        Cx<double>& z1 = s.z[2 * q + 1];
        const Cx<double> y = {(c[0].re * x.re + z0.re) - c[0].im * x.im, (c[0].im * x.re + z0.im) + c[0].re * x.im};
        const Cx<double> b1 = PairProduct(c[1], x), b2 = PairProduct(c[2], x);
        const Cx<double> a1 = PairProduct(Negated(c[3]), y), a2 = PairProduct(Negated(c[4]), y);
        z0 = {a1.re + (z1.re + b1.re), a1.im + (z1.im + b1.im)};
        z1 = {a2.re + b2.re, a2.im + b2.im};
        x = y;
    }
    return x;
}

// Single-precision conversion to int16: nearest, ties to even, then saturated; NaN gives -32768.
int16_t SingleToInt16(float v)
{
    if (std::isnan(v)) return INT16_MIN;
    const float r = std::nearbyint(v);
    return r > 32767.0f ? INT16_MAX : r < -32768.0f ? INT16_MIN : static_cast<int16_t>(r);
}

// Double-precision conversion: clamped to the range first (NaN to its upper end), then nearest.
template <typename I>
I DoubleToInt(double v)
{
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    const double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (std::isnan(v)) return std::numeric_limits<I>::max();
    return static_cast<I>(std::nearbyint(std::fmin(std::fmax(v, lo), hi)));
}

// ---- the members ---------------------------------------------------------------------------------

using Call = void (*)(const uint8_t* src, uint8_t* dst, uint8_t* raw, IirState* state, int32_t sf);

struct Member {
    const char* name;
    Data data;
    Work work;
    Form form;
    bool withRaw;
    Call call[3];  // slots 1, 2 and 3
};

#define KVX_SF(Ns, Name, T, W)                                                                     \
    [](const uint8_t* s, uint8_t* d, uint8_t*, IirState* st, int32_t sf) {                        \
        Ns::Name(reinterpret_cast<const T*>(s), reinterpret_cast<T*>(d), st, sf);                   \
    }
#define KVX_SF_RAW(Ns, Name, T, W)                                                                 \
    [](const uint8_t* s, uint8_t* d, uint8_t* r, IirState* st, int32_t sf) {                      \
        Ns::Name(reinterpret_cast<const T*>(s), reinterpret_cast<T*>(d), reinterpret_cast<W*>(r), st, sf); \
    }
#define KVX_PLAIN(Ns, Name, T, W)                                                                  \
    [](const uint8_t* s, uint8_t* d, uint8_t*, IirState* st, int32_t) {                           \
        Ns::Name(reinterpret_cast<const T*>(s), reinterpret_cast<T*>(d), st);                       \
    }
#define KVX_PLAIN_RAW(Ns, Name, T, W)                                                              \
    [](const uint8_t* s, uint8_t* d, uint8_t* r, IirState* st, int32_t) {                         \
        Ns::Name(reinterpret_cast<const T*>(s), reinterpret_cast<T*>(d), reinterpret_cast<W*>(r), st); \
    }
#define KVX_ROW(Kind, Name, T, W, data, work, form, raw)                                           \
    Member                                                                                          \
    {                                                                                               \
        #Name, Data::data, Work::work, Form::form, raw,                                            \
        {                                                                                           \
            Kind(Sse3Variant, Name, T, W), Kind(Ssse3Variant, Name, T, W), Kind(Sse41Variant, Name, T, W) \
        }                                                                                           \
    }

const std::vector<Member>& OneSampleMembers()
{
    static const std::vector<Member> members = {
        KVX_ROW(KVX_SF, IirBiquadSampleStepInt16, int16_t, float, Int16, Single, Biquad, false),
        KVX_ROW(KVX_SF, IirArSampleStepInt16, int16_t, float, Int16, Single, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepInt16WithRaw, int16_t, float, Int16, Single, Ar, true),
        KVX_ROW(KVX_PLAIN, IirArSampleStepComplexFloat, float, float, CxFloat, Single, Ar, false),
        KVX_ROW(KVX_PLAIN, IirBiquadSampleStepComplexFloat, float, float, CxFloat, Single, Biquad, false),
        KVX_ROW(KVX_SF, IirArSampleStepComplexInt16, int16_t, float, CxInt16, Single, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepComplexInt16WithRaw, int16_t, float, CxInt16, Single, Ar, true),
        KVX_ROW(KVX_SF, IirBiquadSampleStepComplexInt16, int16_t, float, CxInt16, Single, Biquad, false),
        KVX_ROW(KVX_PLAIN, IirBiquadSampleStepDouble, double, double, Double, Double, Biquad, false),
        KVX_ROW(KVX_SF, IirBiquadSampleStepInt16DoubleTaps, int16_t, double, Int16, Double, Biquad, false),
        KVX_ROW(KVX_SF, IirBiquadSampleStepInt32DoubleTaps, int32_t, double, Int32, Double, Biquad, false),
        KVX_ROW(KVX_PLAIN, IirBiquadSampleStepFloatDoubleTaps, float, double, Float, Double, Biquad, false),
        KVX_ROW(KVX_PLAIN, IirArSampleStepDouble, double, double, Double, Double, Ar, false),
        KVX_ROW(KVX_SF, IirArSampleStepInt32DoubleTaps, int32_t, double, Int32, Double, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepInt32DoubleTapsWithRaw, int32_t, double, Int32, Double, Ar, true),
        KVX_ROW(KVX_SF, IirArSampleStepInt16DoubleTaps, int16_t, double, Int16, Double, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepInt16DoubleTapsWithRaw, int16_t, double, Int16, Double, Ar, true),
        KVX_ROW(KVX_PLAIN, IirArSampleStepFloatDoubleTaps, float, double, Float, Double, Ar, false),
        KVX_ROW(KVX_PLAIN_RAW, IirArSampleStepFloatDoubleTapsWithRaw, float, double, Float, Double, Ar, true),
        KVX_ROW(KVX_PLAIN, IirArSampleStepComplexDouble, double, double, CxDouble, Double, Ar, false),
        KVX_ROW(KVX_PLAIN, IirBiquadSampleStepComplexDouble, double, double, CxDouble, Double, Biquad, false),
        KVX_ROW(KVX_SF, IirArSampleStepComplexInt32DoubleTaps, int32_t, double, CxInt32, Double, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepComplexInt32DoubleTapsWithRaw, int32_t, double, CxInt32, Double, Ar, true),
        KVX_ROW(KVX_SF, IirBiquadSampleStepComplexInt32DoubleTaps, int32_t, double, CxInt32, Double, Biquad, false),
        KVX_ROW(KVX_SF, IirArSampleStepComplexInt16DoubleTaps, int16_t, double, CxInt16, Double, Ar, false),
        KVX_ROW(KVX_SF_RAW, IirArSampleStepComplexInt16DoubleTapsWithRaw, int16_t, double, CxInt16, Double, Ar, true),
        KVX_ROW(KVX_SF, IirBiquadSampleStepComplexInt16DoubleTaps, int16_t, double, CxInt16, Double, Biquad, false),
        KVX_ROW(KVX_PLAIN, IirArSampleStepComplexFloatDoubleTaps, float, double, CxFloat, Double, Ar, false),
        KVX_ROW(KVX_PLAIN_RAW, IirArSampleStepComplexFloatDoubleTapsWithRaw, float, double, CxFloat, Double, Ar, true),
        KVX_ROW(KVX_PLAIN, IirBiquadSampleStepComplexFloatDoubleTaps, float, double, CxFloat, Double, Biquad, false),
    };
    return members;
}

#undef KVX_ROW
#undef KVX_PLAIN_RAW
#undef KVX_PLAIN
#undef KVX_SF_RAW
#undef KVX_SF

// ---- states laid out from the layouts the members read --------------------------------------------

// The filter in plain form (see ModelState) with its initial delays, in double.
struct Filter {
    Form form;
    int32_t size;
    std::vector<Cd> c, z;
};

template <typename W>
ModelState<W> Rounded(const Filter& f)
{
    ModelState<W> s;
    s.size = f.size;
    for (Cd v : f.c) s.c.push_back({static_cast<W>(v.real()), static_cast<W>(v.imag())});
    for (Cd v : f.z) s.z.push_back({static_cast<W>(v.real()), static_cast<W>(v.imag())});
    return s;
}

// A state record over areas in the working type W of the member.
template <typename W>
class LaidOut {
public:
    LaidOut(const Member& m, const ModelState<W>& s)
        : m_complex(IsComplex(m.data)),
          m_delays(s.z.size() * (m_complex ? 2 : 1) * sizeof(W)),
          m_taps(TapBytes(m, s)),
          m_rows(RowBytes(m, s.size))
    {
        const int32_t n = s.size;
        const W nan = std::numeric_limits<W>::quiet_NaN();
        const bool single = m.work == Work::Single;
        state.tag = 0;  // never read
        state.delayLine = m_delays.As<float>();
        W* rows = m_rows.As<W>();
        auto b = [&](int32_t k) { return s.c[k]; };
        auto a = [&](int32_t k) { return s.c[n + k]; };  // a(k), k >= 1
        if (m.form == Form::Ar) {
            state.order = n;
            const bool expanded = m_complex && (!single || n >= 4);
            if (!expanded) {
                W* t = m_taps.As<W>();
                for (size_t i = 0; i < s.c.size(); ++i) {
                    if (m_complex) {
                        t[2 * i] = s.c[i].re;
                        t[2 * i + 1] = s.c[i].im;
                    } else {
                        t[i] = s.c[i].re;
                    }
                }
                state.taps = m_taps.As<float>();
            } else if (single) {
                // (Re b0, Re b0, -Im b0, Im b0), then per pair of delays four groups of four.
                const W g0[4] = {b(0).re, b(0).re, -b(0).im, b(0).im};
                std::memcpy(rows, g0, sizeof(g0));
                for (int32_t k = 0; k < n; ++k) {
                    W* g = rows + 4 + 16 * (k / 2) + 2 * (k % 2);
                    const Cx<W> bk = b(k + 1), ak = a(k + 1);
                    g[0] = bk.re, g[1] = bk.re;
                    g[4] = -bk.im, g[5] = bk.im;
                    g[8] = -ak.re, g[9] = -ak.im;
                    g[12] = ak.im, g[13] = -ak.re;
                    if (k == n - 1 && k % 2 == 0) {
                        for (int32_t r = 0; r < 4; ++r) g[4 * r + 2] = g[4 * r + 3] = nan;  // half used
                    }
                }
                state.sectionRows = m_rows.As<float>();
            } else {
                const W p0[4] = {b(0).re, b(0).im, b(0).im, b(0).re};
                std::memcpy(rows, p0, sizeof(p0));
                for (int32_t k = 0; k < n; ++k) {
                    const Cx<W> bk = b(k + 1), ak = a(k + 1);
                    const W p[8] = {bk.re, bk.im, bk.im, bk.re, -ak.re, -ak.im, -ak.im, -ak.re};
                    std::memcpy(rows + 4 + 8 * k, p, sizeof(p));
                }
                state.sectionRows = m_rows.As<float>();
            }
            return;
        }
        // Biquad: Q sections of b0 b1 b2 a1 a2.
        const int32_t q = n;
        auto sec = [&](int32_t i, int32_t j) { return s.c[5 * i + j]; };
        if (!m_complex && single) {
            state.sectionCount = q;  // order not read
            for (int32_t i = 0; i < q; ++i) {
                const W r[8] = {sec(i, 0).re, sec(i, 1).re, sec(i, 2).re, nan, -sec(i, 3).re, -sec(i, 4).re, nan, nan};
                std::memcpy(rows + 8 * i, r, sizeof(r));
            }
            state.sectionRows = m_rows.As<float>();
        } else if (!m_complex) {
            state.order = 2 * q;  // section count not read
            for (int32_t i = 0; i < q; ++i) {
                const W r[6] = {sec(i, 0).re, sec(i, 0).re, sec(i, 1).re, sec(i, 2).re, -sec(i, 3).re, -sec(i, 4).re};
                std::memcpy(rows + 6 * i, r, sizeof(r));
            }
            state.sectionRows = m_rows.As<float>();
        } else if (single && q < 5) {
            state.order = 2 * q;
            state.sectionCount = q;
            W* t = m_taps.As<W>();
            for (size_t i = 0; i < s.c.size(); ++i) {
                t[2 * i] = s.c[i].re;
                t[2 * i + 1] = s.c[i].im;
            }
            state.taps = m_taps.As<float>();
        } else if (single) {
            state.order = 2 * q;
            state.sectionCount = q;
            for (int32_t i = 0; i < q; ++i) {
                const Cx<W> b0 = sec(i, 0), b1 = sec(i, 1), b2 = sec(i, 2), a1 = sec(i, 3), a2 = sec(i, 4);
                const W r[20] = {b0.re,  b0.im,  -b0.im, b0.re,  b1.re,  b1.im,  b2.re,  b2.im,  -b1.im, b1.re,
                                 -b2.im, b2.re,  -a1.re, -a1.im, -a2.re, -a2.im, a1.im,  -a1.re, a2.im,  -a2.re};
                std::memcpy(rows + 20 * i, r, sizeof(r));
            }
            state.sectionRows = m_rows.As<float>();
        } else {
            state.sectionCount = q;  // order not read
            for (int32_t i = 0; i < q; ++i) {
                W* p = rows + 20 * i;
                for (int32_t j = 0; j < 5; ++j) {
                    const Cx<W> v = j < 3 ? sec(i, j) : Cx<W>{-sec(i, j).re, -sec(i, j).im};
                    const W pair[4] = {v.re, v.im, v.im, v.re};
                    std::memcpy(p + 4 * j, pair, sizeof(pair));
                }
            }
            state.sectionRows = m_rows.As<float>();
        }
    }

    // Delays as the member keeps them, one value per part.
    W DelayPart(size_t entry, int32_t part) const
    {
        const W* d = const_cast<Area&>(m_delays).As<W>();
        return m_complex ? d[2 * entry + part] : d[entry];
    }
    void SetDelays(const ModelState<W>& s)
    {
        W* d = m_delays.As<W>();
        for (size_t i = 0; i < s.z.size(); ++i) {
            if (m_complex) {
                d[2 * i] = s.z[i].re;
                d[2 * i + 1] = s.z[i].im;
            } else {
                d[i] = s.z[i].re;
            }
        }
    }

    IirState state{};

private:
    // Exactly the areas the layouts name, so that a read beyond one is a read beyond its block.
    static size_t TapBytes(const Member& m, const ModelState<W>& s)
    {
        const bool complex = IsComplex(m.data);
        const bool read = m.form == Form::Ar ? !complex || (m.work == Work::Single && s.size < 4)
                                             : complex && m.work == Work::Single && s.size < 5;
        return read ? s.c.size() * (complex ? 2 : 1) * sizeof(W) : 0;
    }
    static size_t RowBytes(const Member& m, int32_t n)
    {
        const size_t un = static_cast<size_t>(n);
        const bool single = m.work == Work::Single;
        if (m.form == Form::Ar) {
            if (!IsComplex(m.data)) return 0;
            return single ? 4 * (4 + 16 * ((un + 1) / 2)) : 8 * (4 + 8 * un);
        }
        if (IsComplex(m.data)) return sizeof(W) * 20 * un;
        return single ? 4 * 8 * un : 8 * 6 * un;
    }

    bool m_complex;
    Area m_delays, m_taps, m_rows;
};

// ---- running a member beside its model -------------------------------------------------------------

// The exact double of the plain recurrence, to see that the model filters what the plain form says.
Cd PlainStep(const Filter& f, std::vector<std::complex<long double>>& z, Cd xd)
{
    using L = std::complex<long double>;
    auto c = [&](size_t i) { return L(f.c[i].real(), f.c[i].imag()); };
    L x(xd.real(), xd.imag());
    if (f.form == Form::Ar) {
        const int32_t n = f.size;
        const L y = c(0) * x + (n > 0 ? z[0] : L(0));
        for (int32_t k = 0; k < n; ++k) z[k] = c(k + 1) * x - c(n + 1 + k) * y + z[k + 1];
        return Cd(static_cast<double>(y.real()), static_cast<double>(y.imag()));
    }
    for (int32_t q = 0; q < f.size; ++q) {
        const L y = c(5 * q) * x + z[2 * q];
        z[2 * q] = c(5 * q + 1) * x + z[2 * q + 1] - c(5 * q + 3) * y;
        z[2 * q + 1] = c(5 * q + 2) * x - c(5 * q + 4) * y;
        x = y;
    }
    return Cd(static_cast<double>(x.real()), static_cast<double>(x.imag()));
}

struct Seen {
    int32_t ties = 0;       // scaled values exactly halfway between two integers
    int32_t saturated = 0;  // integer results at an end of their range from a value beyond it
};

// Runs the member in one slot over the inputs (values of its data type) beside the model and the
// plain recurrence; compares every result, raw value and delay after every sample.
template <typename W>
void Run(const Member& m, int32_t slot, const Filter& f, const std::vector<Cd>& inputs, int32_t sf, bool plainCheck,
         Seen* seen, const std::string& what)
{
    ModelState<W> model = Rounded<W>(f);
    Filter rounded = f;  // the plain recurrence on the stored coefficients
    for (size_t i = 0; i < f.c.size(); ++i) rounded.c[i] = Cd(model.c[i].re, model.c[i].im);
    LaidOut<W> laid(m, model);
    laid.SetDelays(model);
    std::vector<std::complex<long double>> plainZ(model.z.size() + 1);
    for (size_t i = 0; i < model.z.size(); ++i) plainZ[i] = {model.z[i].re, model.z[i].im};
    if (f.form == Form::Ar && f.size < static_cast<int32_t>(plainZ.size())) plainZ[f.size] = 0;
    const size_t part = PartBytes(m.data);
    const int32_t parts = IsComplex(m.data) ? 2 : 1;
    // Sample, result and raw need no alignment beyond their type's: they sit 16n + (their size) in.
    Area io(64 + 64 + 64);
    uint8_t* src = io.Bytes() + part;
    uint8_t* dst = io.Bytes() + 64 + part;
    uint8_t* raw = io.Bytes() + 128 + sizeof(W);
    const W f1 = std::ldexp(W(1), -sf);
    const bool complex = IsComplex(m.data);
    double largest = 0.0;
    for (Cd v : inputs) largest = std::fmax(largest, std::abs(v));
    for (size_t i = 0; i < inputs.size(); ++i) {
        const double in[2] = {inputs[i].real(), inputs[i].imag()};
        for (int32_t p = 0; p < parts; ++p) {
            uint8_t* at = src + p * part;
            if (IsInt16(m.data)) {
                Put(at, static_cast<int16_t>(in[p]));
            } else if (IsInt32(m.data)) {
                Put(at, static_cast<int32_t>(in[p]));
            } else if (part == 4) {
                Put(at, static_cast<float>(in[p]));
            } else {
                Put(at, in[p]);
            }
        }
        std::memset(dst, 0xA5, 32);
        std::memset(raw, 0xA5, 32);
        m.call[slot - 1](src, dst, m.withRaw ? raw : nullptr, &laid.state, sf);

        // The model's y in the working type.
        Cx<W> y{};
        // The sample converted exactly from the stored value of its type.
        W xp[2] = {0, 0};
        for (int32_t p = 0; p < parts; ++p) {
            const uint8_t* at = src + p * part;
            xp[p] = IsInt16(m.data)   ? static_cast<W>(Get<int16_t>(at))
                    : IsInt32(m.data) ? static_cast<W>(Get<int32_t>(at))
                    : part == 4       ? static_cast<W>(Get<float>(at))
                                      : static_cast<W>(Get<double>(at));
        }
        const Cx<W> x = {xp[0], xp[1]};
        if constexpr (std::is_same_v<W, float>) {
            if (!complex) y.re = m.form == Form::Ar ? RealAr(model, x.re) : RealBiquad(model, x.re);
            else if (m.form == Form::Ar) y = f.size < 4 ? ComplexArTaps(model, x) : ComplexArExpanded(model, x);
            else y = f.size < 5 ? ComplexBiquadTaps(model, x) : ComplexBiquadExpanded(model, x);
        } else {
            if (!complex) y.re = m.form == Form::Ar ? RealAr(model, x.re) : RealBiquad(model, x.re);
            else y = m.form == Form::Ar ? ComplexArDouble(model, x) : ComplexBiquadDouble(model, x);
        }
        const std::string where = what + " sample " + std::to_string(i);
        const W yp[2] = {y.re, y.im};
        for (int32_t p = 0; p < parts; ++p) {
            const uint8_t* got = dst + p * part;
            const W v = yp[p] * f1;
            if (IsInteger(m.data)) {
                if (std::isfinite(v) && std::fabs(v - std::trunc(v)) == W(0.5)) ++seen->ties;
                const W limit = IsInt16(m.data) ? W(32767) : W(2147483647.0);
                if (std::fabs(std::nearbyint(v)) > limit) ++seen->saturated;
            }
            if (m.work == Work::Single && IsInt16(m.data)) {
                ASSERT_EQ(Get<int16_t>(got), SingleToInt16(static_cast<float>(v))) << where << " part " << p;
            } else if (IsInt16(m.data)) {
                ASSERT_EQ(Get<int16_t>(got), DoubleToInt<int16_t>(static_cast<double>(v))) << where << " part " << p;
            } else if (IsInt32(m.data)) {
                ASSERT_EQ(Get<int32_t>(got), DoubleToInt<int32_t>(static_cast<double>(v))) << where << " part " << p;
            } else if (part == 4) {
                ASSERT_TRUE(Same(Get<float>(got), static_cast<float>(yp[p])))
                    << where << " part " << p << ": " << Get<float>(got) << " against " << yp[p];
            } else {
                ASSERT_TRUE(Same(Get<double>(got), static_cast<double>(yp[p])))
                    << where << " part " << p << ": " << Get<double>(got) << " against " << yp[p];
            }
            if (m.withRaw) {
                ASSERT_TRUE(Same(Get<W>(raw + p * sizeof(W)), yp[p])) << where << " raw part " << p;
            }
        }
        for (size_t e = 0; e < model.z.size(); ++e) {
            ASSERT_TRUE(Same(laid.DelayPart(e, 0), model.z[e].re))
                << where << " delay " << e << ": " << laid.DelayPart(e, 0) << " against " << model.z[e].re;
            if (complex) {
                ASSERT_TRUE(Same(laid.DelayPart(e, 1), model.z[e].im)) << where << " delay " << e;
            }
        }
        if (plainCheck) {
            const Cd want = PlainStep(rounded, plainZ, Cd(x.re, x.im));
            const double tol = (m.work == Work::Single ? 2e-5 : 1e-13) * (1.0 + std::abs(want) + 8.0 * largest);
            ASSERT_NEAR(y.re, want.real(), tol) << where << " (model against the plain recurrence)";
            ASSERT_NEAR(y.im, want.imag(), tol) << where << " (model against the plain recurrence)";
        }
    }
}

void RunMember(const Member& m, int32_t slot, const Filter& f, const std::vector<Cd>& inputs, int32_t sf,
               bool plainCheck, Seen* seen, const std::string& what)
{
    if (::testing::Test::HasFatalFailure()) return;  // one report per member and slot
    if (m.work == Work::Single) {
        Run<float>(m, slot, f, inputs, sf, plainCheck, seen, what);
    } else {
        Run<double>(m, slot, f, inputs, sf, plainCheck, seen, what);
    }
}

// ---- filters and inputs ------------------------------------------------------------------------

// Coefficients with every bit in use, or dyadic ones on a coarse grid (exact sums, frequent halves);
// imaginary parts only for complex data. Poles stay moderate over the few samples run.
Filter MakeFilter(const Member& m, int32_t size, uint32_t seed, bool dyadic, double bScale, double delayScale,
                  double aStep = 0.125)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int32_t> grid(-3, 3);
    const bool complex = IsComplex(m.data);
    auto value = [&](double scale, double step) {
        const double re = dyadic ? step * grid(rng) : scale * u(rng);
        const double im = !complex ? 0.0 : dyadic ? step * grid(rng) : scale * u(rng);
        return Cd(re, im);
    };
    Filter f{m.form, size, {}, {}};
    if (m.form == Form::Ar) {
        for (int32_t k = 0; k <= size; ++k) f.c.push_back(bScale * value(1.0, 0.5));
        for (int32_t k = 1; k <= size; ++k) f.c.push_back(value(0.5 / size, aStep));
        for (int32_t k = 0; k < size; ++k) f.z.push_back(delayScale * value(1.0, 1.0));
        // The zero entry; with no delays to run, a value the member must neither read nor write.
        f.z.push_back(size == 0 ? Cd(7.0, complex ? -7.0 : 0.0) : Cd(0.0));
        return f;
    }
    for (int32_t q = 0; q < size; ++q) {
        const double scale = q == 0 ? bScale : 1.0;
        for (int32_t j = 0; j < 3; ++j) f.c.push_back(scale * value(1.0, 0.5));
        f.c.push_back(value(0.6, 2 * aStep));
        f.c.push_back(value(0.3, aStep));
        f.z.push_back(delayScale * value(1.0, 1.0));
        f.z.push_back(delayScale * value(1.0, 1.0));
    }
    return f;
}

// Inputs of the member's data type: amplitude a, integers for integer data, floats for float data.
std::vector<Cd> MakeInputs(const Member& m, size_t count, uint32_t seed, double a)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-a, a);
    std::vector<Cd> x;
    auto one = [&]() {
        const double v = u(rng);
        return IsInteger(m.data) ? std::nearbyint(v) : PartBytes(m.data) == 4 ? double(float(v)) : v;
    };
    for (size_t i = 0; i < count; ++i) {
        const double re = one();
        x.push_back(Cd(re, IsComplex(m.data) ? one() : 0.0));
    }
    return x;
}

std::vector<int32_t> SlotNumbersHere()
{
    std::vector<int32_t> slots;
    for (int32_t s = 1; s <= 3; ++s) {
        if (coretest::ProcessorRunsSlot(s)) slots.push_back(s);
    }
    return slots;
}

// Every one-sample member in every slot: orders 0 to 7 (the single-precision lanes of four, two and
// one, the complex paths on both sides of order 4) and 1 to 6 sections (pairs and an odd last
// section, the complex paths on both sides of 5) on data with every bit in use; for integer
// results, ties at a half under scale factors 0 to 2, the scale factors at the ends of their range
// (and 15 and -2), saturation at both ends; for every member, infinite and NaN delays.
void CheckOneSampleMembers()
{
    for (const Member& m : OneSampleMembers()) {
        for (int32_t slot : SlotNumbersHere()) {
            if (::testing::Test::HasFatalFailure()) return;
            const std::string name = std::string(m.name) + " slot " + std::to_string(slot);
            Seen seen;
            const bool single = m.work == Work::Single;
            const double amplitude = IsInt16(m.data) ? 4000.0 : IsInt32(m.data) ? 4.0e8 : 1000.0;
            const std::vector<int32_t> sizes =
                m.form == Form::Ar ? std::vector<int32_t>{0, 1, 2, 3, 4, 5, 7} : std::vector<int32_t>{1, 2, 3, 4, 5, 6};
            for (int32_t size : sizes) {
                const Filter f = MakeFilter(m, size, 100u + static_cast<uint32_t>(size), false, 1.0, amplitude / 4);
                RunMember(m, slot, f, MakeInputs(m, 24, 200u + static_cast<uint32_t>(size), amplitude), 1, true,
                          &seen, name + " size " + std::to_string(size));
            }
            if (IsInteger(m.data)) {
                // Halves: coefficients on a grid of halves, no feedback (whose products would
                // soon fill the fraction bits) and small integers; results such as 2.5, 3.5, -2.5.
                const int32_t small = m.form == Form::Ar ? 2 : 1, large = 5;  // the complex paths on both sides
                Seen halves;
                for (int32_t sf : {0, 1, 2}) {
                    for (int32_t size : {small, large}) {
                        const Filter f =
                            MakeFilter(m, size, 300u + static_cast<uint32_t>(size + sf), true, 1.0, 1.0, 0.0);
                        RunMember(m, slot, f, MakeInputs(m, 16, 400u + static_cast<uint32_t>(sf), 7.0), sf, false,
                                  &halves, name + " halves sf " + std::to_string(sf) + " size " + std::to_string(size));
                    }
                }
                if (::testing::Test::HasFatalFailure()) return;
                EXPECT_GT(halves.ties, 0) << name << ": no scaled result fell on a half";
                // Scale factors at the ends of the working precision's range, and 15 and -2: the
                // coefficients carry 2^(sf - 3), so the scaled results are the filter's own / 8.
                const int32_t ends[] = {single ? -127 : -1023, single ? 126 : 1022, 15, -2, 0};
                for (int32_t sf : ends) {
                    for (int32_t size : {small, large}) {
                        const Filter f = MakeFilter(m, size, 500u + static_cast<uint32_t>(size), true,
                                                    std::ldexp(1.0, sf - 3), std::ldexp(1.0, sf - 3));
                        RunMember(m, slot, f, MakeInputs(m, 12, 600u, 3.0), sf, false, &seen,
                                  name + " sf " + std::to_string(sf) + " size " + std::to_string(size));
                    }
                }
                // Saturation: a gain of 1.25 on values near the ends of the data range (40000 and
                // -40000 for int16), and beyond the int32 range in double.
                Filter gain{m.form, 1, {}, {}};
                gain.c = m.form == Form::Ar ? std::vector<Cd>{1.25, 0.0, 0.0}
                                            : std::vector<Cd>{1.25, 0.0, 0.0, 0.0, 0.0};
                gain.z = m.form == Form::Ar ? std::vector<Cd>{0.0, 0.0} : std::vector<Cd>{0.0, 0.0};
                const double top = IsInt16(m.data) ? 32000.0 : 2.0e9;
                const std::vector<Cd> extremes = {Cd(top, -top), Cd(-top, top), Cd(top / 2, 1.0), Cd(-1.0, -top / 2)};
                Seen ends2;
                RunMember(m, slot, gain, extremes, 0, false, &ends2, name + " saturation");
                if (::testing::Test::HasFatalFailure()) return;
                EXPECT_GT(ends2.saturated, 0) << name << ": nothing saturated";
            }
            // Infinite and NaN delays: integer results saturate (NaN to -32768 in single precision, to
            // the upper end in double), float results carry them.
            const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
            for (int32_t size : {1, 5}) {
                for (const Cd bad : {Cd(inf, nan), Cd(-inf, inf), Cd(nan, -inf)}) {
                    Filter f = MakeFilter(m, size, 700u + static_cast<uint32_t>(size), false, 1.0, 1.0);
                    f.z[0] = IsComplex(m.data) ? bad : Cd(bad.real(), 0.0);
                    RunMember(m, slot, f, MakeInputs(m, 3, 800u, amplitude), 0, false, &seen,
                              name + " non-finite size " + std::to_string(size));
                }
            }
        }
    }
}

}  // namespace iirother

TEST(IirOtherKernels, EveryOneSampleMemberFollowsTheModelOfItsRecurrence)
{
    if (iirother::SlotNumbersHere().empty()) GTEST_SKIP() << "this processor runs none of slots 1 to 3";
    iirother::CheckOneSampleMembers();
}

// ---- block members -------------------------------------------------------------------------------

namespace iirother {

using FeedForward = void (*)(const uint8_t* src, float* work, int32_t n, const float* table, int32_t order);
using Feedback = void (*)(const float* work, float* y, int32_t n, const float* table, int32_t order, int16_t* out,
                          int32_t sf);

enum class Block { ArReal, Biquad, ArComplex };

struct BlockMember {
    const char* name;
    Block kind;
    bool int16;  // int16 source (feed-forward) or int16 output (feedback)
    FeedForward forward[3];
    Feedback back[3];
};

#define KVX_FF_ORDER(Ns, Name, T)                                                                    \
    [](const uint8_t* s, float* w, int32_t n, const float* t, int32_t order) {                      \
        Ns::Name(reinterpret_cast<const T*>(s), w, n, t, order);                                     \
    }
#define KVX_FF_SECTION(Ns, Name, T)                                                                  \
    [](const uint8_t* s, float* w, int32_t n, const float* t, int32_t) {                             \
        Ns::Name(reinterpret_cast<const T*>(s), w, n, t);                                            \
    }
#define KVX_FB_OUT_ORDER(Ns, Name)                                                                   \
    [](const float* w, float* y, int32_t n, const float* t, int32_t order, int16_t* out, int32_t sf) { \
        Ns::Name(w, y, n, t, order, out, sf);                                                        \
    }
#define KVX_FB_OUT_SECTION(Ns, Name)                                                                 \
    [](const float* w, float* y, int32_t n, const float* t, int32_t, int16_t* out, int32_t sf) {     \
        Ns::Name(w, y, n, t, out, sf);                                                               \
    }
#define KVX_FB_ORDER(Ns, Name)                                                                       \
    [](const float* w, float* y, int32_t n, const float* t, int32_t order, int16_t*, int32_t) {      \
        Ns::Name(w, y, n, t, order);                                                                 \
    }
#define KVX_FF_ROW(Kind, Name, T, kind, int16)                                                      \
    BlockMember                                                                                      \
    {                                                                                                \
        #Name, Block::kind, int16,                                                                   \
            {Kind(Sse3Variant, Name, T), Kind(Ssse3Variant, Name, T), Kind(Sse41Variant, Name, T)},   \
        {                                                                                            \
            nullptr, nullptr, nullptr                                                                \
        }                                                                                            \
    }
#define KVX_FB_ROW(Kind, Name, kind, int16)                                                         \
    BlockMember                                                                                      \
    {                                                                                                \
        #Name, Block::kind, int16, {nullptr, nullptr, nullptr},                                      \
        {                                                                                            \
            Kind(Sse3Variant, Name), Kind(Ssse3Variant, Name), Kind(Sse41Variant, Name)              \
        }                                                                                            \
    }

const std::vector<BlockMember>& BlockMembers()
{
    static const std::vector<BlockMember> members = {
        KVX_FF_ROW(KVX_FF_SECTION, IirBiquadBlockFeedForwardInt16, int16_t, Biquad, true),
        KVX_FB_ROW(KVX_FB_OUT_SECTION, IirBiquadBlockFeedbackToInt16, Biquad, true),
        KVX_FF_ROW(KVX_FF_ORDER, IirArBlockFeedForwardInt16, int16_t, ArReal, true),
        KVX_FB_ROW(KVX_FB_OUT_ORDER, IirArBlockFeedbackToInt16, ArReal, true),
        KVX_FF_ROW(KVX_FF_ORDER, IirArBlockFeedForwardComplexFloat, float, ArComplex, false),
        KVX_FB_ROW(KVX_FB_ORDER, IirArBlockFeedbackComplexFloat, ArComplex, false),
        KVX_FF_ROW(KVX_FF_ORDER, IirArBlockFeedForwardComplexInt16, int16_t, ArComplex, true),
        KVX_FB_ROW(KVX_FB_OUT_ORDER, IirArBlockFeedbackToComplexInt16, ArComplex, true),
    };
    return members;
}

#undef KVX_FB_ROW
#undef KVX_FF_ROW
#undef KVX_FB_ORDER
#undef KVX_FB_OUT_SECTION
#undef KVX_FB_OUT_ORDER
#undef KVX_FF_SECTION
#undef KVX_FF_ORDER

// The four-output rows of a real recursion y[n] = w[n] + sum of d_k y[n-k], built lane by lane:
// row c (c < N) the weights of y[n-1-c] in y[n..n+3], rows N to N+2 those of w[n], w[n+1], w[n+2].
std::vector<float> RealFeedbackRows(const std::vector<float>& d)  // d[k - 1] = d_k
{
    const int32_t n = static_cast<int32_t>(d.size());
    auto dk = [&](int32_t k) { return k <= n ? d[k - 1] : 0.0f; };
    std::vector<float> rows(4 * (static_cast<size_t>(n) + 3), 0.0f);
    for (int32_t c = 0; c < n; ++c) rows[4 * c] = dk(c + 1);
    const float d1 = rows[0], d2 = n >= 2 ? rows[4] : 0.0f, d3 = n >= 3 ? rows[8] : 0.0f;
    for (int32_t c = 0; c < n; ++c) {
        float* r = &rows[4 * c];
        r[1] = d1 * r[0];
        if (c + 2 <= n) r[1] = r[1] + dk(c + 2);
    }
    for (int32_t c = 0; c < n; ++c) {
        float* r = &rows[4 * c];
        r[2] = (r[1] * d1) + (d2 * r[0]);
        if (c + 3 <= n) r[2] = r[2] + dk(c + 3);
    }
    for (int32_t c = 0; c < n; ++c) {
        float* r = &rows[4 * c];
        r[3] = ((r[2] * d1) + (d2 * r[1])) + (d3 * r[0]);
        if (c + 4 <= n) r[3] = r[3] + dk(c + 4);
    }
    const float h1 = rows[0], h2 = rows[1], h3 = rows[2];  // the impulse response of 1 / A
    const float ff[12] = {1, h1, h2, h3, 0, 1, h1, h2, 0, 0, 1, h1};
    std::copy(ff, ff + 12, rows.begin() + 4 * n);
    return rows;
}

// The complex rows the complex feedback members read: order rows of four complex weights of the
// past outputs, then three of the feed-forward values, each complex weight (re, im).
std::vector<float> ComplexFeedbackRows(const std::vector<Cd>& d)  // d[k - 1] = d_k
{
    const int32_t n = static_cast<int32_t>(d.size());
    std::vector<Cd> h(4, 0.0);  // impulse response of 1 / A
    h[0] = 1.0;
    for (int32_t i = 1; i < 4; ++i) {
        for (int32_t j = 1; j <= n && j <= i; ++j) h[i] += d[j - 1] * h[i - j];
    }
    std::vector<float> rows(8 * (static_cast<size_t>(n) + 3), 0.0f);
    auto set = [&](int32_t row, int32_t lane, Cd v) {
        rows[8 * row + 2 * lane] = static_cast<float>(v.real());
        rows[8 * row + 2 * lane + 1] = static_cast<float>(v.imag());
    };
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t l = 0; l < 4; ++l) {
            Cd weight = 0.0;  // y[-1-c] reaches y[l] through d_(c+1+m) then h[l-m]
            for (int32_t m = 0; m <= l; ++m) {
                if (c + 1 + m <= n) weight += h[l - m] * d[c + m];
            }
            set(c, l, weight);
        }
    }
    for (int32_t j = 0; j < 3; ++j) {
        for (int32_t l = 0; l < 4; ++l) set(n + j, l, l >= j ? h[l - j] : Cd(0.0));
    }
    return rows;
}

// The feed-forward members bit for bit against the sums in the module's order (from b_N times the
// oldest input to b0 times the newest; ((b2 x0) + (b1 x1)) + (b0 x2) for a section), every output
// count up to 37 and the orders of each step form, sources exactly as long as the members read.
void CheckFeedForwardMembers()
{
    for (const BlockMember& m : BlockMembers()) {
        if (m.forward[0] == nullptr) continue;
        for (int32_t slot : SlotNumbersHere()) {
            const std::vector<int32_t> orders =
                m.kind == Block::Biquad ? std::vector<int32_t>{2} : std::vector<int32_t>{0, 1, 2, 3, 4, 5, 9};
            for (int32_t order : orders) {
                const bool complex = m.kind == Block::ArComplex;
                const int32_t parts = complex ? 2 : 1;
                std::mt19937 rng(static_cast<uint32_t>(order * 7 + slot));
                std::uniform_real_distribution<double> u(-1.0, 1.0);
                std::vector<Cx<float>> b(static_cast<size_t>(order) + 1);
                for (auto& v : b) v = {static_cast<float>(u(rng)), complex ? static_cast<float>(u(rng)) : 0.0f};
                // The tables: b_k four times (three rows for a section), or Re b_k four times then
                // (-Im b_k, Im b_k) twice.
                Area table(32 * (static_cast<size_t>(order) + 1));
                float* t = table.As<float>();
                for (int32_t k = 0; k <= order; ++k) {
                    const float re = b[k].re, im = b[k].im;
                    const float row[8] = {re, re, re, re, -im, im, -im, im};
                    std::copy(row, row + (complex ? 8 : 4), t + (complex ? 8 : 4) * k);
                }
                for (int32_t n = 1; n <= 37; ++n) {
                    const size_t samples = static_cast<size_t>(n + order) * parts;
                    const size_t bytes = samples * (m.int16 ? 2 : 4);
                    Area src(bytes), work(4 * static_cast<size_t>(n) * parts);
                    std::vector<float> x(samples);
                    for (size_t i = 0; i < samples; ++i) {
                        if (m.int16) {
                            const int16_t v = static_cast<int16_t>(std::nearbyint(30000.0 * u(rng)));
                            Put(src.Bytes() + 2 * i, v);
                            x[i] = v;
                        } else {
                            x[i] = static_cast<float>(1000.0 * u(rng));
                            Put(src.Bytes() + 4 * i, x[i]);
                        }
                    }
                    m.forward[slot - 1](src.Bytes(), work.As<float>(), n, t, order);
                    for (int32_t i = 0; i < n; ++i) {
                        Cx<float> want{};
                        if (m.kind == Block::Biquad) {
                            want.re = ((b[2].re * x[i]) + (b[1].re * x[i + 1])) + (b[0].re * x[i + 2]);
                        } else {
                            for (int32_t k = order; k >= 0; --k) {
                                const size_t at = static_cast<size_t>(i + order - k) * parts;
                                const Cx<float> p = complex ? Cx<float>{b[k].re * x[at] + (-b[k].im) * x[at + 1],
                                                                        b[k].re * x[at + 1] + b[k].im * x[at]}
                                                            : Cx<float>{b[k].re * x[at], 0.0f};
                                want = k == order ? p : Cx<float>{want.re + p.re, want.im + p.im};
                            }
                        }
                        const float* got = work.As<float>() + static_cast<size_t>(i) * parts;
                        ASSERT_TRUE(Same(got[0], want.re)) << m.name << " slot " << slot << " order " << order
                                                          << " n " << n << " output " << i;
                        if (complex) {
                            ASSERT_TRUE(Same(got[1], want.im)) << m.name << " order " << order << " n " << n;
                        }
                    }
                }
            }
        }
    }
}

// The feedback members against the recursion in long double: every output within float rounding;
// the ones computed one at a time bit for bit from the outputs before them; out holding the
// single-precision conversion of each output; and the float buffer holding exactly the outputs
// the member keeps there (for a section, and for the complex int16 member of order 1 or 2, only
// the last of the four-per-step part).
void CheckFeedbackMembers()
{
    const float sentinel = -12345.0f;
    for (const BlockMember& m : BlockMembers()) {
        if (m.back[0] == nullptr) continue;
        for (int32_t slot : SlotNumbersHere()) {
            const std::vector<int32_t> orders = m.kind == Block::Biquad  ? std::vector<int32_t>{2}
                                                : m.kind == Block::ArReal ? std::vector<int32_t>{1, 2, 3, 4, 5, 7}
                                                                          : std::vector<int32_t>{1, 2, 3, 5};
            for (int32_t order : orders) {
                const bool complex = m.kind == Block::ArComplex;
                const int32_t parts = complex ? 2 : 1;
                std::mt19937 rng(static_cast<uint32_t>(order * 11 + slot));
                std::uniform_real_distribution<double> u(-1.0, 1.0);
                std::vector<Cd> d(static_cast<size_t>(order));  // d_k = -a_k, sum of |d_k| below 0.9
                for (auto& v : d) {
                    const double scale = 0.9 / order / std::sqrt(2.0);
                    v = Cd(static_cast<float>(scale * u(rng)), complex ? static_cast<float>(scale * u(rng)) : 0.0f);
                }
                std::vector<float> rowsV;
                if (complex) {
                    rowsV = ComplexFeedbackRows(d);
                } else {
                    std::vector<float> dr;
                    for (Cd v : d) dr.push_back(static_cast<float>(v.real()));
                    rowsV = RealFeedbackRows(dr);
                }
                Area rows(rowsV.size() * sizeof(float));
                std::memcpy(rows.As<float>(), rowsV.data(), rowsV.size() * sizeof(float));
                for (int32_t n : {1, 3, 4, 5, 8, 12, 13, 30}) {
                    const size_t total = static_cast<size_t>(order + n) * parts;
                    Area work(4 * static_cast<size_t>(n) * parts);
                    std::vector<float> w(static_cast<size_t>(n) * parts), y(total, sentinel);
                    for (float& v : w) v = static_cast<float>(3000.0 * u(rng));
                    for (int32_t i = 0; i < order * parts; ++i) y[i] = static_cast<float>(3000.0 * u(rng));
                    std::memcpy(work.As<float>(), w.data(), w.size() * sizeof(float));
                    std::vector<int16_t> out(total, 7);
                    const int32_t sf = 1;
                    m.back[slot - 1](work.As<float>(), y.data(), n, rows.As<float>(), order, out.data(), sf);
                    // The recursion in long double from the same start.
                    std::vector<std::complex<long double>> ref(static_cast<size_t>(order + n));
                    for (int32_t i = 0; i < order; ++i) ref[i] = {y[i * parts], complex ? y[i * parts + 1] : 0.0f};
                    for (int32_t i = 0; i < n; ++i) {
                        std::complex<long double> v(w[i * parts], complex ? w[i * parts + 1] : 0.0f);
                        for (int32_t k = 1; k <= order; ++k) {
                            v += std::complex<long double>(d[k - 1].real(), d[k - 1].imag()) * ref[order + i - k];
                        }
                        ref[order + i] = v;
                    }
                    const int32_t stepped = n - n % 4;
                    const int32_t keptFromSteps = m.kind == Block::Biquad ? 4
                                                  : complex && m.int16 && order <= 2 ? 2
                                                                                     : stepped;
                    const std::string where = std::string(m.name) + " slot " + std::to_string(slot) + " order " +
                                              std::to_string(order) + " n " + std::to_string(n);
                    for (int32_t i = 0; i < n; ++i) {
                        const size_t at = static_cast<size_t>(order + i) * parts;
                        const bool kept = i >= stepped || i >= stepped - keptFromSteps;
                        const long double want[2] = {ref[order + i].real(), ref[order + i].imag()};
                        for (int32_t p = 0; p < parts; ++p) {
                            if (!kept) {
                                ASSERT_EQ(y[at + p], sentinel) << where << " output " << i << " reached the float buffer";
                            } else {
                                const double tol = 2e-6 * (std::fabs(double(want[p])) + 3000.0 * (order + 4));
                                ASSERT_NEAR(y[at + p], static_cast<double>(want[p]), tol) << where << " output " << i;
                            }
                            if (m.int16) {
                                const float scaled = (kept ? y[at + p] : static_cast<float>(want[p])) * 0.5f;
                                if (kept) {
                                    ASSERT_EQ(out[at + p], SingleToInt16(scaled)) << where << " out " << i;
                                } else {
                                    ASSERT_NEAR(out[at + p], SingleToInt16(scaled), 1) << where << " out " << i;
                                }
                            }
                        }
                        if (i >= stepped) {
                            // One at a time: w plus d_k times the outputs from the oldest to the newest.
                            Cx<float> v = {w[i * parts], complex ? w[i * parts + 1] : 0.0f};
                            for (int32_t k = order; k >= 1; --k) {
                                const size_t past = static_cast<size_t>(order + i - k) * parts;
                                const Cx<float> dk = {static_cast<float>(d[k - 1].real()),
                                                      static_cast<float>(d[k - 1].imag())};
                                const Cx<float> py = {y[past], complex ? y[past + 1] : 0.0f};
                                v = complex ? Cx<float>{v.re + (dk.re * py.re - dk.im * py.im),
                                                        v.im + (dk.re * py.im + dk.im * py.re)}
                                            : Cx<float>{v.re + dk.re * py.re, 0.0f};
                            }
                            ASSERT_TRUE(Same(y[at], v.re)) << where << " output " << i << " one at a time";
                            if (complex) {
                                ASSERT_TRUE(Same(y[at + 1], v.im)) << where << " output " << i;
                            }
                        }
                    }
                    if (m.int16) {
                        for (int32_t i = 0; i < order * parts; ++i) ASSERT_EQ(out[i], 7) << where;
                    }
                }
            }
        }
    }
}

}  // namespace iirother

TEST(IirOtherKernels, BlockFeedForwardMembersSumInTheirOrder)
{
    if (iirother::SlotNumbersHere().empty()) GTEST_SKIP() << "this processor runs none of slots 1 to 3";
    iirother::CheckFeedForwardMembers();
}
TEST(IirOtherKernels, BlockFeedbackMembersFollowTheRecursion)
{
    if (iirother::SlotNumbersHere().empty()) GTEST_SKIP() << "this processor runs none of slots 1 to 3";
    iirother::CheckFeedbackMembers();
}
