// The dot-product members for double, complex and scaled integer elements, and the generic
// module's double-result members, on data whose result depends on the order of the additions:
// products of widely spread magnitudes, sums that cancel, infinities, NaNs, signed zeros and
// subnormals. Each member is held bit for bit to a model of its own accumulation order (which
// lane each product reaches, which peel and step form the operands' alignment selects, how the
// lanes are combined), and infinities and NaNs must come out as IEEE arithmetic gives them.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "primitives/vector/VectorReductions.h"
#include "primitives/vector/VectorSlots.h"
#include "tests/primitives/core/CoreTestSupport.h"
#include "tests/primitives/core/ForcedSlot.h"

namespace dotmembers {

// Reads element i by memcpy from its byte offset, so the models can read operands at offsets such
// as 2 bytes, which break a float's or double's natural alignment, without dereferencing a
// misaligned pointer.
template <typename T>
T At(const T* p, int64_t i)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(p) + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// True when the address is a multiple of boundary. The models use it to choose the same peel and
// step forms that the kernels select from their operands' addresses.
bool On(const void* p, uintptr_t boundary)
{
    return reinterpret_cast<uintptr_t>(p) % boundary == 0;
}

// Complex partial sums of the accumulator type.
template <typename A>
struct Cx {
    // Both parts start at zero, so a default-constructed array of these is a set of empty partial
    // sums.
    A re = 0;
    A im = 0;
};

// ---- models of the float and double members, written from their accumulation rules ----------

// Real by complex, float: two accumulators of two complex lanes each.
void RealComplexFloatModel(const float* a, const float* b, int64_t n, double* out)
{
    // first and second each hold two complex lanes. Which of the four accumulators a product
    // reaches decides how the rounding falls.
    Cx<float> first[2], second[2];
    const auto add = [&](Cx<float>& acc, int64_t k) {
        acc.re += At(a, k) * At(b, 2 * k);
        acc.im += At(a, k) * At(b, 2 * k + 1);
    };
    int64_t i = 0;
    // A b that is 8- but not 16-aligned gets one index peeled into first[0]. One complex index is
    // 8 bytes, so b + 2 then sits on a 16-byte boundary. Example: b at 8 mod 16 leaves b + 2 at 0
    // mod 16.
    if (!On(b, 16) && On(b, 8)) {
        add(first[0], i++);
    }
    // The aligned form takes 12 indices per step as six index pairs, and pairs alternate between
    // first and second. The other form takes 6 per step, and only the middle pair goes to second.
    if (On(b + 2 * i, 16) && On(a + i, 4)) {
        for (; n - i >= 12; i += 12) {
            for (int j = 0; j < 6; ++j) {
                Cx<float>* acc = j % 2 == 0 ? first : second;
                add(acc[0], i + 2 * j);
                add(acc[1], i + 2 * j + 1);
            }
        }
    } else {
        for (; n - i >= 6; i += 6) {
            for (int j = 0; j < 3; ++j) {
                Cx<float>* acc = j == 1 ? second : first;
                add(acc[0], i + 2 * j);
                add(acc[1], i + 2 * j + 1);
            }
        }
    }
    // Whatever no full step covers, including every index when n is below the step size, goes into
    // first[0].
    for (; i < n; ++i) {
        add(first[0], i);
    }
    // Each lane's first and second are added before the two lanes are combined. Regrouping these
    // additions changes the rounded result.
    out[0] = (first[0].re + second[0].re) + (first[1].re + second[1].re);
    out[1] = (first[0].im + second[0].im) + (first[1].im + second[1].im);
}

// Complex by complex, float: x.re * (y.re, y.im) and x.im * (y.re, y.im) in even and odd lanes.
void ComplexFloatModel(const float* a, const float* b, int64_t n, double* out)
{
    // x and y may be exchanged below. The products are commutative, but the exchange changes which
    // cross products share an accumulator.
    const float* x = a;
    const float* y = b;
    Cx<float> byRe[2], byIm[2];
    const auto add = [&](int lane, int64_t k) {
        const float xr = At(x, 2 * k), xi = At(x, 2 * k + 1), yr = At(y, 2 * k), yi = At(y, 2 * k + 1);
        byRe[lane].re += xr * yr;
        byRe[lane].im += xr * yi;
        byIm[lane].re += xi * yr;
        byIm[lane].im += xi * yi;
    };
    int64_t start = 0;
    // Swapping leaves the real part as it is, because xr*yr and xi*yi are symmetric. It exchanges
    // the sums held in byRe.im and byIm.re, so only the imaginary result's rounding depends on the
    // swap.
    if (!On(a, 16) && On(b, 16)) {
        std::swap(x, y);
    } else if (!On(a, 16) && !On(b, 16) && (On(a, 8) || On(b, 8))) {
        add(0, 0);
        start = 1;
        if (!On(a + 2, 16)) {
            std::swap(x, y);
        }
    }
    // The indices after the peel alternate between lanes 0 and 1, counted from start, so after a
    // peel index 1 lands in lane 0.
    for (int64_t k = start; k < n; ++k) {
        add(static_cast<int>((k - start) % 2), k);
    }
    // Each lane forms its own complex result before the two lanes are added.
    const float re0 = byRe[0].re - byIm[0].im, im0 = byRe[0].im + byIm[0].re;
    const float re1 = byRe[1].re - byIm[1].im, im1 = byRe[1].im + byIm[1].re;
    out[0] = re0 + re1;
    out[1] = im0 + im1;
}

void DoubleModel(const double* a, const double* b, int64_t n, double* out)
{
    // Four accumulator pairs. Index 0 of a pair takes the even element of each two-element step
    // and index 1 the odd one.
    double acc[4][2] = {};
    const double* x = a;
    const double* y = b;
    const auto single = [&](int64_t k) { acc[0][0] += At(x, k) * At(y, k); };
    const auto pair = [&](int s, int64_t k) {
        acc[s][0] += At(x, k) * At(y, k);
        acc[s][1] += At(x, k + 1) * At(y, k + 1);
    };
    int64_t i = 0;
    // When the operands are not both 16-aligned and only a is 8-aligned, the swap makes y the
    // 8-aligned operand.
    if (!(On(a, 16) && On(b, 16))) {
        if (!On(b, 8) && On(a, 8)) {
            std::swap(x, y);
        }
        // If y is still not 8-aligned, every product goes one by one into acc[0][0]. This loop
        // consumes all n, so the paired loops below do nothing.
        if (!On(y, 8)) {
            for (; i < n; ++i) {
                single(i);
            }
        }
        // Because y is 8-aligned here, this peel moves at most one element into acc[0][0] before y
        // + i reaches a 16-byte boundary.
        for (; i < n && !On(y + i, 16); ++i) {
            single(i);
        }
    }
    // With both operands on 16-byte boundaries, steps of 8 fill all four pairs, and then single
    // pairs go to pair 0. Otherwise steps of 6 fill pairs 0 to 2, and acc[3] stays zero.
    if (On(x + i, 16) && On(y + i, 16)) {
        for (; n - i >= 8; i += 8) {
            for (int s = 0; s < 4; ++s) {
                pair(s, i + 2 * s);
            }
        }
        for (; n - i >= 2; i += 2) {
            pair(0, i);
        }
    } else {
        for (; n - i >= 6; i += 6) {
            for (int s = 0; s < 3; ++s) {
                pair(s, i + 2 * s);
            }
        }
    }
    for (; i < n; ++i) {
        single(i);
    }
    // The even lanes are summed as two pairs, then the odd lanes, and the two totals are added
    // last.
    out[0] = ((acc[0][0] + acc[1][0]) + (acc[2][0] + acc[3][0])) + ((acc[0][1] + acc[1][1]) + (acc[2][1] + acc[3][1]));
}

void RealComplexDoubleModel(const double* a, const double* b, int64_t n, double* out)
{
    // Accumulator s takes index i + s of each step, except in the misaligned form, which uses only
    // 2 and 3.
    Cx<double> acc[4];
    const auto add = [&](int s, int64_t k) {
        acc[s].re += At(a, k) * At(b, 2 * k);
        acc[s].im += At(a, k) * At(b, 2 * k + 1);
    };
    int64_t i = 0;
    // Each complex element of b is 16 bytes, so a 16-aligned b keeps every element aligned. Steps
    // of 4 then feed all four accumulators. Otherwise steps of 3 alternate accumulators 2, 3, 2,
    // and the tail goes to accumulator 0.
    if (On(b, 16)) {
        for (; n - i >= 4; i += 4) {
            for (int s = 0; s < 4; ++s) {
                add(s, i + s);
            }
        }
    } else {
        for (; n - i >= 3; i += 3) {
            add(2, i);
            add(3, i + 1);
            add(2, i + 2);
        }
    }
    for (; i < n; ++i) {
        add(0, i);
    }
    out[0] = (acc[0].re + acc[1].re) + (acc[2].re + acc[3].re);
    out[1] = (acc[0].im + acc[1].im) + (acc[2].im + acc[3].im);
}

// Complex by complex in one pair of sums, element by element (T the element, A the accumulator).
template <typename T, typename A>
void InOrderComplexModel(const T* a, const T* b, int64_t n, A* re, A* im)
{
    Cx<A> byRe, byIm;
    for (int64_t k = 0; k < n; ++k) {
        // Components are converted to A as they are read. For float elements with double
        // accumulators, each product of two floats is exact, and only the additions round.
        const A ar = At(a, 2 * k), ai = At(a, 2 * k + 1), br = At(b, 2 * k), bi = At(b, 2 * k + 1);
        byRe.re += ar * br;
        byRe.im += ar * bi;
        byIm.re += ai * br;
        byIm.im += ai * bi;
    }
    *re = byRe.re - byIm.im;
    *im = byRe.im + byIm.re;
}

void ComplexDoubleModel(const double* a, const double* b, int64_t n, double* out)
{
    InOrderComplexModel<double, double>(a, b, n, &out[0], &out[1]);
}

// The generic module's members: float elements, double accumulation, exact products.
void FloatToDoubleModel(const float* a, const float* b, int64_t n, double* out)
{
    // p and q each hold two lanes. In each step of 6, elements 0-1 and 4-5 go to p and 2-3 go to
    // q, lane by element parity. Example n = 8: indices 0-5 are stepped, and 6 and 7 go to q[0].
    double p[2] = {}, q[2] = {};
    // A product of two floats has at most 48 significant bits, so computing it in double is exact.
    const auto product = [&](int64_t k) { return static_cast<double>(At(a, k)) * At(b, k); };
    int64_t i = 0;
    for (; n - i >= 6; i += 6) {
        for (int l = 0; l < 2; ++l) {
            p[l] += product(i + l);
            q[l] += product(i + 2 + l);
            p[l] += product(i + 4 + l);
        }
    }
    for (; i < n; ++i) {
        q[0] += product(i);
    }
    out[0] = (p[0] + q[0]) + (p[1] + q[1]);
}

void RealComplexToDoubleModel(const float* a, const float* b, int64_t n, double* out)
{
    Cx<double> p, q;
    const auto add = [&](Cx<double>& acc, int64_t k) {
        acc.re += static_cast<double>(At(a, k)) * At(b, 2 * k);
        acc.im += static_cast<double>(At(a, k)) * At(b, 2 * k + 1);
    };
    int64_t i = 0;
    // An a at 4 mod 8 bytes has one index peeled into p. The remaining indices alternate p, q in
    // steps of 4, and the tail goes to q.
    if ((reinterpret_cast<uintptr_t>(a) & 4) != 0) {
        add(p, i++);
    }
    for (; n - i >= 4; i += 4) {
        add(p, i);
        add(q, i + 1);
        add(p, i + 2);
        add(q, i + 3);
    }
    for (; i < n; ++i) {
        add(q, i);
    }
    out[0] = p.re + q.re;
    out[1] = p.im + q.im;
}

void ComplexToDoubleModel(const float* a, const float* b, int64_t n, double* out)
{
    InOrderComplexModel<float, double>(a, b, n, &out[0], &out[1]);
}

// The plain definition in index order, with accumulators of type A: what a member whose order
// is not sequential must differ from on the rounding rows.
template <typename T, typename A>
void IndexOrder(const T* a, const T* b, int64_t n, int aWidth, int bWidth, double* out)
{
    // Complex a takes the one-pass complex model. Otherwise it is a single running sum, with a
    // second sum for the imaginary parts when b is complex. out[1] stays zero for real members.
    if (aWidth == 2) {
        A re, im;
        InOrderComplexModel<T, A>(a, b, n, &re, &im);
        out[0] = re;
        out[1] = im;
        return;
    }
    Cx<A> s;
    for (int64_t k = 0; k < n; ++k) {
        s.re += static_cast<A>(At(a, k)) * static_cast<A>(At(b, bWidth * k));
        if (bWidth == 2) {
            s.im += static_cast<A>(At(a, k)) * static_cast<A>(At(b, 2 * k + 1));
        }
    }
    out[0] = s.re;
    out[1] = s.im;
}

// ---- data ------------------------------------------------------------------------------------

// Signed values whose magnitudes span 2^-spread to 2^spread.
template <typename T>
std::vector<T> Spread(size_t n, uint32_t seed, int spread)
{
    // The mantissa lies in [1, 2) and the exponent is uniform in [-spread, spread], so the largest
    // magnitude is just below 2^(spread + 1). The sign is random.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-spread, spread);
    std::vector<T> v(n);
    for (auto& x : v) {
        x = static_cast<T>(std::ldexp(mantissa(rng), exponent(rng)) * (rng() % 2 == 0 ? 1 : -1));
    }
    return v;
}

// Pairs of large positive products, each cancelled exactly by a later index (its a negated, its
// b repeated), with small products of either sign between them: the partial sums grow far
// beyond the exact total, and each lane rounds away a different part of the small ones.
// widthA and widthB are the components per index (1 real, 2 complex).
template <typename T>
std::pair<std::vector<T>, std::vector<T>> Cancelling(size_t n, uint32_t seed, double big, double small, int widthA,
                                                     int widthB)
{
    // The small components are small times a factor in [0.5, 1), with a random sign. The big ones
    // replace them below at chosen index pairs.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.5, 1.0);
    std::vector<T> a(n * widthA), b(n * widthB);
    for (size_t k = 0; k < n; ++k) {
        for (int c = 0; c < widthA; ++c) {
            a[k * widthA + c] = static_cast<T>(small * unit(rng) * (rng() % 2 == 0 ? 1 : -1));
        }
        for (int c = 0; c < widthB; ++c) {
            b[k * widthB + c] = static_cast<T>(small * unit(rng) * (rng() % 2 == 0 ? 1 : -1));
        }
    }
    // Consecutive entries of the shuffled order form each pair. Taking the min and max makes the
    // positive large product come first in index order and its negation later.
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) {
        order[k] = k;
    }
    std::shuffle(order.begin(), order.end(), rng);
    // The pair count is capped near 2n/5, so about four in five indices become large. Example n =
    // 10: t runs 0 to 3, giving 4 pairs, 8 large indices and 2 small ones. n = 1 gets no pairs.
    for (size_t t = 0; 2 * t + 1 < n && 5 * t < 2 * n; ++t) {
        const size_t f = std::min(order[2 * t], order[2 * t + 1]);
        const size_t s = std::max(order[2 * t], order[2 * t + 1]);
        for (int c = 0; c < widthA; ++c) {
            a[f * widthA + c] = static_cast<T>(big * unit(rng));
            // The value is negated after the cast to T, so in T the later product is the exact
            // negation of the earlier one, and every cross product of complex components cancels
            // as well.
            a[s * widthA + c] = static_cast<T>(-a[f * widthA + c]);
        }
        for (int c = 0; c < widthB; ++c) {
            b[f * widthB + c] = static_cast<T>(big * unit(rng));
            b[s * widthB + c] = b[f * widthB + c];
        }
    }
    return {a, b};
}

// Ordinary values with the special ones of the kind chosen placed among them.
enum class Special { Infinity, OpposedInfinities, NaN, Zeros, Subnormals };

template <typename T>
void Sprinkle(std::vector<T>& v, Special kind, uint32_t seed)
{
    using L = std::numeric_limits<T>;
    std::mt19937 rng(seed);
    // Infinity and NaN put one special value at a random index. Zeros and Subnormals rewrite every
    // element.
    const auto pick = [&] { return rng() % v.size(); };
    switch (kind) {
    case Special::Infinity:
        v[pick()] = L::infinity();
        break;
    case Special::OpposedInfinities:
        v[pick()] = L::infinity();
        v[pick()] = -L::infinity();
        break;
    case Special::NaN:
        v[pick()] = L::quiet_NaN();
        break;
    case Special::Zeros:
        for (auto& x : v) {
            // Random signs let the test tell whether the members keep or lose the sign of an
            // all-zero sum.
            x = rng() % 2 == 0 ? T(0) : -T(0);
        }
        break;
    case Special::Subnormals:
        for (auto& x : v) {
            // One in four each: a multiple of denorm_min up to 999 times (it may be zero), the
            // subnormal -min/3, 0.75, and -1e-3.
            const unsigned r = rng() % 4;
            x = r == 0 ? L::denorm_min() * static_cast<T>(rng() % 1000) : (r == 1 ? -L::min() / 3 : (r == 2 ? T(0.75) : T(-1e-3)));
        }
        break;
    }
}

// Bit equality, so +0 and -0 count as different. Any two NaNs match whatever their payload or
// sign.
bool Same(double x, double y)
{
    uint64_t bx, by;
    memcpy(&bx, &x, 8);
    memcpy(&by, &y, 8);
    return bx == by || (std::isnan(x) && std::isnan(y));
}

// One member: its widths in elements of T per index (1 real, 2 complex), its result count, the
// call and its model, and whether its order differs from the index order.
template <typename T>
struct Member {
    const char* name;
    // results is how many of the output parts are compared; real members produce only part 0.
    int aWidth, bWidth, results;
    void (*run)(const T*, const T*, int64_t, double*);
    void (*model)(const T*, const T*, int64_t, double*);
    // reordered requires the cancelling rows to show a difference from the index order.
    // floatAccumulators selects float or double sums for that index-order reference.
    bool reordered;
    bool floatAccumulators;
};

template <typename T>
using Operands = std::pair<std::vector<T>, std::vector<T>>;

template <typename T>
std::vector<std::pair<std::string, Operands<T>>> Rows(size_t n, uint32_t seed, int widthA, int widthB)
{
    std::vector<std::pair<std::string, Operands<T>>> rows;
    // a and b use different seeds so their values are independent. The spread of 24 puts products
    // over about 2^-48 to 2^50.
    rows.push_back({"spread", {Spread<T>(n * widthA, seed, 24), Spread<T>(n * widthB, seed + 1, 24)}});
    // Float products summed in double round only once the data spans more than 53 bits.
    rows.push_back({"cancelling", std::is_same_v<T, float> ? Cancelling<T>(n, seed, 1e12, 1.0, widthA, widthB)
                                                           : Cancelling<T>(n, seed, 1e100, 1e80, widthA, widthB)});
    // The special rows use a narrow spread of 4, so finite products stay ordinary. Infinity and
    // NaN go into a only, and b stays finite. Zeros and Subnormals rewrite both operands. Each row
    // is named by the enum's integer.
    for (Special kind : {Special::Infinity, Special::OpposedInfinities, Special::NaN, Special::Zeros, Special::Subnormals}) {
        auto a = Spread<T>(n * widthA, seed + 2, 4);
        auto b = Spread<T>(n * widthB, seed + 3, 4);
        Sprinkle(a, kind, seed + 4);
        if (kind == Special::Zeros || kind == Special::Subnormals) {
            Sprinkle(b, kind, seed + 5);
        }
        rows.push_back({"special " + std::to_string(static_cast<int>(kind)), {a, b}});
    }
    return rows;
}

// Every member against its model over lengths, operand offsets and rows; on the cancelling
// rows a member whose order is not the index order must differ from it somewhere, or the data
// could not tell the orders apart.
template <typename T>
void CheckMembers(const std::vector<Member<T>>& members, const std::vector<size_t>& offsets)
{
    // The lengths 1 to 40 reach every tail length of each step form. 63, 100 and 301 add long runs
    // of full steps.
    std::vector<int64_t> lengths;
    for (int64_t n = 1; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (int64_t n : {63, 100, 301}) {
        lengths.push_back(n);
    }
    for (const Member<T>& m : members) {
        int orderVisible = 0;
        for (int64_t n : lengths) {
            // The seed depends only on n, so every offset pair at one length sees the same values.
            const auto rows = Rows<T>(n, static_cast<uint32_t>(n * 7), m.aWidth, m.bWidth);
            for (const auto& [rowName, data] : rows) {
                for (size_t offsetA : offsets) {
                    for (size_t offsetB : offsets) {
                        coretest::GuardedArray<T> a(m.aWidth * n, offsetA), b(m.bWidth * n, offsetB);
                        a.Fill(data.first);
                        b.Fill(data.second);
                        // All parts start at -1.
                        double got[2] = {-1, -1}, want[2] = {-1, -1}, plain[2] = {-1, -1};
                        m.run(a.Data(), b.Data(), n, got);
                        m.model(a.Data(), b.Data(), n, want);
                        for (int r = 0; r < m.results; ++r) {
                            ASSERT_TRUE(Same(got[r], want[r]))
                                << m.name << " " << rowName << " n " << n << " offsets " << offsetA << "/" << offsetB
                                << " part " << r << ": " << got[r] << " vs " << want[r];
                        }
                        // Only part 0 is compared with the index order, and only on the cancelling
                        // rows, where differing groupings round differently.
                        if (rowName == "cancelling") {
                            if (m.floatAccumulators) {
                                IndexOrder<T, float>(a.Data(), b.Data(), n, m.aWidth, m.bWidth, plain);
                            } else {
                                IndexOrder<T, double>(a.Data(), b.Data(), n, m.aWidth, m.bWidth, plain);
                            }
                            // Counts the lengths, offsets and rows on which the modelled order
                            // differs from the plain index order.
                            orderVisible += Same(plain[0], want[0]) ? 0 : 1;
                        }
                    }
                }
            }
        }
        // Members marked not reordered model the index order itself, so no difference is required
        // of them.
        if (m.reordered) {
            EXPECT_GT(orderVisible, 0) << m.name << ": the data cannot tell its order from the index order";
        }
    }
}

// Adapts a float-result kernel to the double signature. Widening float to double is exact, so the
// bit comparison still holds.
template <typename T, void (*F)(const T*, const T*, int64_t, T*)>
void Widened(const T* a, const T* b, int64_t n, double* out)
{
    // The results start at -1, the same as in CheckMembers.
    T r[2] = {-1, -1};
    F(a, b, n, r);
    out[0] = r[0];
    out[1] = r[1];
}

std::vector<Member<float>> FloatMembers()
{
    using namespace Sse3Variant;
    // "complex to double" is marked not reordered because its model is the one-pass index order.
    return {
        {"real by complex, float", 1, 2, 2, Widened<float, DotProductRealComplexKernelSse>, RealComplexFloatModel, true, true},
        {"complex, float", 2, 2, 2, Widened<float, DotProductComplexKernelSse>, ComplexFloatModel, true, true},
        {"float to double", 1, 1, 1, DotProductFloatToDoubleKernel, FloatToDoubleModel, true, false},
        {"real by complex to double", 1, 2, 2, DotProductRealComplexToDoubleKernel, RealComplexToDoubleModel, true, false},
        {"complex to double", 2, 2, 2, DotProductComplexToDoubleKernel, ComplexToDoubleModel, false, false},
    };
}

std::vector<Member<double>> DoubleMembers()
{
    using namespace Sse3Variant;
    return {
        {"double", 1, 1, 1, DotProductDoubleKernelSse, DoubleModel, true, false},
        {"real by complex, double", 1, 2, 2, DotProductRealComplexDoubleKernelSse, RealComplexDoubleModel, true, false},
        {"complex, double", 2, 2, 2, DotProductComplexDoubleKernelSse, ComplexDoubleModel, false, false},
    };
}

// ---- the scaled int32 members ----------------------------------------------------------------

int32_t Saturated(double sum, double scale)
{
    // Values above the int32 range saturate to INT32_MAX, and values below it, or NaN, to
    // INT32_MIN. In range, nearbyint rounds in the current mode, by default to nearest even: 2.5
    // gives 2, and -2.5 gives -2.
    const double x = sum * scale;
    if (x > 2147483647.0) {
        return INT32_MAX;
    }
    if (x < -2147483648.0 || std::isnan(x)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(std::nearbyint(x));
}

double Wide(int64_t v)
{
    // An int32 is exact in double, but a product of two int32 values can reach 2^62, beyond
    // double's 53 bits, so each product may round.
    return static_cast<double>(v);
}

// The scaled members' sums before the scale, modelled from their step forms.
void Int32SumModel(const int32_t* a, const int32_t* b, int64_t n, double* sums)
{
    double p[2] = {}, q[2] = {};
    const auto product = [&](int64_t k) { return Wide(At(a, k)) * Wide(At(b, k)); };
    int64_t i = 0;
    if (n >= 12) {
        // The step advances 6 but needs 12 remaining, so 6 to 11 elements are left for the tail in
        // p[0]. Example n = 13: one step covers 0-5, and 6-12 go to the tail.
        for (; n - i >= 12; i += 6) {
            for (int l = 0; l < 2; ++l) {
                p[l] += product(i + l);
                q[l] += product(i + 2 + l);
                p[l] += product(i + 4 + l);
            }
        }
    }
    for (; i < n; ++i) {
        p[0] += product(i);
    }
    sums[0] = (p[0] + q[0]) + (p[1] + q[1]);
}

void RealComplexInt32SumModel(const int32_t* a, const int32_t* b, int64_t n, double* sums)
{
    Cx<double> acc[2];
    const auto add = [&](int s, int64_t k) {
        acc[s].re += Wide(At(a, k)) * Wide(At(b, 2 * k));
        acc[s].im += Wide(At(a, k)) * Wide(At(b, 2 * k + 1));
    };
    int64_t i = 0;
    if (n >= 8) {
        // This likewise advances 4 while needing 8 remaining, so the last 4 to 7 indices go to
        // acc[0]. Example n = 8: one step, then 4 tail indices.
        for (; n - i >= 8; i += 4) {
            add(0, i);
            add(1, i + 1);
            add(0, i + 2);
            add(1, i + 3);
        }
    }
    for (; i < n; ++i) {
        add(0, i);
    }
    sums[0] = acc[0].re + acc[1].re;
    sums[1] = acc[0].im + acc[1].im;
}

void ComplexInt32SumModel(const int32_t* a, const int32_t* b, int64_t n, double* sums)
{
    // One pass in index order. The integer components convert to double exactly, and only the
    // products and sums round.
    Cx<double> byRe, byIm;
    for (int64_t k = 0; k < n; ++k) {
        const double ar = At(a, 2 * k), ai = At(a, 2 * k + 1), br = At(b, 2 * k), bi = At(b, 2 * k + 1);
        byRe.re += ar * br;
        byRe.im += ar * bi;
        byIm.re += ai * br;
        byIm.im += ai * bi;
    }
    sums[0] = byRe.re - byIm.im;
    sums[1] = byRe.im + byIm.re;
}

void Int16Int32SumModel(const int16_t* a, const int32_t* b, int64_t n, double* sums)
{
    double p[2] = {}, q[2] = {};
    const auto product = [&](int64_t k) { return Wide(At(a, k)) * Wide(At(b, k)); };
    int64_t i = 0;
    // Elements go one by one into p[0] until a + i is on a 16-byte boundary. That is at most 7
    // int16 values, since 8 of them fill 16 bytes.
    for (; i < n && !On(a + i, 16); ++i) {
        p[0] += product(i);
    }
    // Each step of 8 takes two groups of 4. Elements j and j + 1 go to p and j + 2 and j + 3 go to
    // q, lane by parity.
    for (; n - i >= 8; i += 8) {
        for (int j = 0; j < 8; j += 4) {
            for (int l = 0; l < 2; ++l) {
                p[l] += product(i + j + l);
                q[l] += product(i + j + 2 + l);
            }
        }
    }
    for (; i < n; ++i) {
        p[0] += product(i);
    }
    sums[0] = (p[0] + q[0]) + (p[1] + q[1]);
}

// Cancelling int32 data: products near 2^61 that later elements cancel, with small ones between,
// so that each sum lands in the int32 range after its lanes rounded along the way.
template <typename T>
std::pair<std::vector<T>, std::vector<int32_t>> CancellingInt32(size_t n, uint32_t seed, int widthA, int widthB)
{
    // The large values are 2147483647 times [0.5, 1), so large products of two of them exceed
    // 2^60. The small ones are below 3000.
    const auto [a, b] = Cancelling<double>(n, seed, 2147483647.0, 3000.0, widthA, widthB);
    std::vector<T> ia(a.size());
    std::vector<int32_t> ib(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // int16 factors: the large ones at the int16 end, with their signs.
        ia[i] = sizeof(T) == 2 && std::fabs(a[i]) > 3000 ? static_cast<T>(a[i] > 0 ? 32767 : -32767) : static_cast<T>(a[i]);
    }
    for (size_t i = 0; i < b.size(); ++i) {
        // Each b value is below 2^31 in magnitude, so the truncating conversion stays in the int32
        // range.
        ib[i] = static_cast<int32_t>(b[i]);
    }
    return {ia, ib};
}

}  // namespace dotmembers

namespace {

using namespace dotmembers;

TEST(VectorDotProductMembers, FloatAndDoubleMembersFollowTheirOrderOnEdgeData)
{
    if (!coretest::ProcessorRunsSlot(1)) {
        GTEST_SKIP() << "this processor lacks slot 1";
    }
    // The float offsets include 2, which misaligns every float. The double offset 4 leaves doubles
    // not 8-aligned, which reaches the one-by-one path of the double model.
    CheckMembers(FloatMembers(), {0, 4, 8, 12, 2});
    CheckMembers(DoubleMembers(), {0, 8, 4});
}

// One infinite factor among finite positive ones gives an infinity in every part, at every
// position, for every member: no lane may multiply it by a zero that is not an element.
TEST(VectorDotProductMembers, AnInfiniteFactorGivesInfinity)
{
    using namespace Sse3Variant;
    if (!coretest::ProcessorRunsSlot(1)) {
        GTEST_SKIP() << "this processor lacks slot 1";
    }
    const float inf = std::numeric_limits<float>::infinity();
    {
        // With n = 1 there is no full step, so the infinity reaches the result only through the
        // tail path: inf times 1 and inf times 2.
        alignas(16) const float a[1] = {inf};
        alignas(16) const float b[2] = {1.0f, 2.0f};
        float r[2] = {0, 0};
        DotProductRealComplexKernelSse(a, b, 1, r);
        EXPECT_EQ(r[0], inf);
        EXPECT_EQ(r[1], inf);
    }
    // T is deduced from the type of one, so the same sweep serves the float and the double tables.
    const auto sweep = [](const auto& members, const std::vector<size_t>& offsets, auto one) {
        using T = decltype(one);
        for (const auto& m : members) {
            for (int64_t n : {1, 2, 3, 5, 7, 12, 13, 16, 19, 25}) {
                for (int64_t at = 0; at < n; ++at) {
                    for (size_t offsetA : offsets) {
                        for (size_t offsetB : offsets) {
                            coretest::GuardedArray<T> a(m.aWidth * n, offsetA), b(m.bWidth * n, offsetB);
                            for (int64_t i = 0; i < m.aWidth * n; ++i) {
                                // The real components of a are 1, 1.25 or 1.5, and the imaginary
                                // ones are zero. All components of b lie in [1, 1.5]. All products
                                // are positive, so no inf - inf can arise.
                                a.Set(i, i % m.aWidth == 0 ? one + static_cast<T>(i % 3) / 4 : T(0));
                            }
                            for (int64_t i = 0; i < m.bWidth * n; ++i) {
                                b.Set(i, one + static_cast<T>(i % 5) / 8);
                            }
                            // The infinity goes into the real component of index at. For complex
                            // a, its imaginary part stays 0, so the real part still gets inf minus
                            // a finite sum.
                            a.Set(m.aWidth * at, std::numeric_limits<T>::infinity());
                            double r[2] = {0, 0};
                            m.run(a.Data(), b.Data(), n, r);
                            for (int p = 0; p < m.results; ++p) {
                                // HUGE_VAL is the positive double infinity, and float infinities
                                // widen to it.
                                ASSERT_EQ(r[p], HUGE_VAL) << m.name << " n " << n << " at " << at << " offsets "
                                                          << offsetA << "/" << offsetB << " part " << p;
                            }
                        }
                    }
                }
            }
        }
    };
    sweep(FloatMembers(), {0, 4, 8, 12, 2}, 1.0f);
    sweep(DoubleMembers(), {0, 8, 4}, 1.0);
}

// The scaled int32 members: sums in double in their own order, then scaled and saturated.
struct ScaledMember {
    const char* name;
    bool shortA;  // int16 elements in a
    int widthA, widthB, results;
    // run and model take a as void pointers, so members with int16 and int32 a share one table.
    void (*run)(const void* a, const int32_t* b, int64_t n, int32_t* r, const double* scale);
    void (*model)(const void* a, const int32_t* b, int64_t n, double* sums);
    bool reordered;
};

// A scaled member and its model behind the element type of a.
template <typename A, auto Kernel>
void RunScaled(const void* a, const int32_t* b, int64_t n, int32_t* r, const double* scale)
{
    // Restores the element type of a before calling the kernel.
    Kernel(static_cast<const A*>(a), b, n, r, scale);
}

template <typename A, auto Model>
void ModelScaled(const void* a, const int32_t* b, int64_t n, double* sums)
{
    Model(static_cast<const A*>(a), b, n, sums);
}

TEST(VectorDotProductMembers, ScaledInt32MembersFollowTheirOrderAndSaturate)
{
    using namespace Sse3Variant;
    if (!coretest::ProcessorRunsSlot(1)) {
        GTEST_SKIP() << "this processor lacks slot 1";
    }
    const ScaledMember members[] = {
        {"int32", false, 1, 1, 1, RunScaled<int32_t, DotProductInt32ScaledKernelSse>,
         ModelScaled<int32_t, Int32SumModel>, true},
        {"real by complex int32", false, 1, 2, 2, RunScaled<int32_t, DotProductRealComplexInt32ScaledKernelSse>,
         ModelScaled<int32_t, RealComplexInt32SumModel>, true},
        {"complex int32", false, 2, 2, 2, RunScaled<int32_t, DotProductComplexInt32ScaledKernelSse>,
         ModelScaled<int32_t, ComplexInt32SumModel>, false},
        {"int16 by int32", true, 1, 1, 1, RunScaled<int16_t, DotProductInt16Int32ScaledKernelSse>,
         ModelScaled<int16_t, Int16Int32SumModel>, true},
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The scales cover exact, tiny and huge factors, both infinities, NaN and -0.0. A zero sum
    // times an infinite scale gives NaN, which Saturated maps to INT32_MIN.
    const double scales[] = {1.0, 0.125, 0x1p-40, 0x1p40, inf, -inf, std::nan(""), -0.0};
    for (const ScaledMember& m : members) {
        int orderVisible = 0;
        // These lengths fall on both sides of the step thresholds of 6, 8 and 12 and of the int16
        // peel, and 4001 runs long.
        for (int64_t n : {1, 5, 6, 7, 8, 11, 12, 13, 17, 24, 40, 100, 301, 4001}) {
            const auto seed = static_cast<uint32_t>(n);
            const auto wide = CancellingInt32<int32_t>(n, seed, m.widthA, m.widthB);
            const auto narrow = CancellingInt32<int16_t>(n, seed, m.widthA, m.widthB);
            for (size_t offsetA : {0, 4, 8, 12, 2, 6}) {
                for (size_t offsetB : {0, 4, 8, 12}) {
                    // Offsets 2 and 6 are meant for the int16 array. For int32 they are rounded
                    // down to a multiple of 4.
                    coretest::GuardedArray<int32_t> a32(m.widthA * n, offsetA & ~size_t{3}), b(m.widthB * n, offsetB);
                    coretest::GuardedArray<int16_t> a16(m.widthA * n, offsetA);
                    a32.Fill(wide.first);
                    a16.Fill(narrow.first);
                    b.Fill(wide.second);
                    const void* a = m.shortA ? static_cast<const void*>(a16.Data()) : a32.Data();
                    double sums[2] = {0, 0};
                    m.model(a, b.Data(), n, sums);
                    double plain[2] = {0, 0};
                    if (m.shortA) {
                        for (int64_t k = 0; k < n; ++k) {
                            // The int16 reference is summed directly from the vectors, because
                            // IndexOrder takes a single element type for both operands.
                            plain[0] += Wide(narrow.first[k]) * Wide(wide.second[k]);
                        }
                    } else {
                        IndexOrder<int32_t, double>(a32.Data(), b.Data(), n, m.widthA, m.widthB, plain);
                    }
                    // The order check uses the unscaled sums, so saturation cannot hide a
                    // difference.
                    orderVisible += Same(plain[0], sums[0]) ? 0 : 1;
                    for (double scale : scales) {
                        int32_t r[2] = {7, 7};
                        m.run(a, b.Data(), n, r, &scale);
                        for (int p = 0; p < m.results; ++p) {
                            // The expected value is the modelled sum passed through Saturated. The
                            // kernel must match both its accumulation order and the saturation
                            // rule at every scale.
                            ASSERT_EQ(r[p], Saturated(sums[p], scale))
                                << m.name << " n " << n << " offsets " << offsetA << "/" << offsetB << " scale " << scale
                                << " part " << p;
                        }
                    }
                }
            }
        }
        if (m.reordered) {
            EXPECT_GT(orderVisible, 0) << m.name << ": the data cannot tell its order from the index order";
        }
    }
}

}  // namespace
