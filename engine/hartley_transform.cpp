// Fast Hartley transform and the real Fourier transform and its inverse built on it.
//
// Computes: transform() is the unnormalised discrete Hartley transform
//   H[k] = sum_m x[m] cas(2 pi m k / n),   cas t = cos t + sin t,
// by radix-4 decimation in time on bit-reversed input, in place. The first pass is radix 4
// for an even log2 n and radix 8 for an odd one; each later stage combines four quarter
// blocks with twiddles that a rotation recurrence builds from two table entries per stage,
// so no sine or cosine is evaluated at run time; the recurrence runs at compile time into a
// read-only table, bit for bit as it would run inside the stage. Every intermediate value is a
// 32-bit float, and every butterfly keeps its operations in their order, whether it runs alone
// or beside others in vector registers (SSE2, or AVX2 or AVX-512 chosen at load time where the
// CPU has them).
// The real wrappers fold the Hartley result into (or out of) a packed Fourier spectrum; neither
// scales, so forward followed by inverse gives n times the input.
//
// Preconditions: n is a power of two, 4 <= n <= 131072 (asserted in debug builds); the
// arrays hold n floats. Nothing else is checked.
//
// For even log2 n from 64 up, the first pass and the first radix-4 stage run together over
// 4, 8 or 16 blocks of 16 elements at a time, one block per vector lane.
//
// realForwardPadded takes its input out of place, zero-padded: the bit reversal reads the samples
// straight into the output array, so the padding costs no pass of its own.
//
// Cost: about (n/4) log2 n butterflies per transform and one pass of moves for the bit reversal, in
// place, no allocation, no state: the tables (512 KB of twiddles, of which a length-n
// transform reads n/4 entries of each of its four arrays) are read-only constants and the class
// has no data, so any number of threads may use it at once.
#include "engine/fht_transform.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/vector_clones.h"

namespace hushmark {
namespace {

// sqrt(2) rounded to float (bit pattern 0x3FB504F3).
constexpr float kSqrt2 = 1.4142135f;

// kCos[k] = cos(pi / 2^(k+1)) and kSin[k] = sin(pi / 2^(k+1)), each rounded to the nearest
// float. A stage with quarter-block length 2^k rotates by pi / 2^(k+1) per step; only entries
// 2 .. 15 are read (k = 15 is the last stage of n = 131072).
constexpr std::array<float, 16> kCos = {
    0.0f,           0x1.6a09e6p-1f, 0x1.d906bcp-1f, 0x1.f6297cp-1f, 0x1.fd88dap-1f, 0x1.ff621ep-1f,
    0x1.ffd886p-1f, 0x1.fff622p-1f, 0x1.fffd88p-1f, 0x1.ffff62p-1f, 0x1.ffffd8p-1f, 0x1.fffff6p-1f,
    0x1.fffffep-1f, 1.0f,           1.0f,           1.0f,
};
constexpr std::array<float, 16> kSin = {
    1.0f,           0x1.6a09e6p-1f,  0x1.87de2ap-2f,  0x1.8f8b84p-3f,  0x1.917a6cp-4f,  0x1.91f660p-5f,
    0x1.921560p-6f, 0x1.921d20p-7f,  0x1.921f10p-8f,  0x1.921f8cp-9f,  0x1.921faap-10f, 0x1.921fb2p-11f,
    0x1.921fb4p-12f, 0x1.921fb6p-13f, 0x1.921fb6p-14f, 0x1.921fb6p-15f,
};

// The rotations of every radix-4 stage, built at compile time by the same float recurrence
// that the stage would run (so the values are bit for bit those of the recurrence), instead of
// once per stage and call: the recurrence is a chain of dependent multiplications that would
// otherwise cost about as much as the butterflies of the last stages. Stage k (2 <= k <= 15)
// holds its rotations i = 1 .. 2^(k-1) - 1 at [2^(k-1) + i]; 4 x 128 KB of read-only data, of
// which a transform of length n reads the first n/4 entries of each array.
constexpr std::int32_t kLastStage = 15;
constexpr std::size_t kTwiddleCount = std::size_t{1} << kLastStage;
// One entry more than the stages use: the last vector run of a block also forms, in a lane whose
// result is thrown away, the rotation i = kx, which for the last stage lies just past the end.
constexpr std::size_t kTwiddleRoom = kTwiddleCount + 1;

struct TwiddleTable {
    std::array<float, kTwiddleRoom> c{};   // rotation (c, s) after i steps of the stage angle
    std::array<float, kTwiddleRoom> s{};
    std::array<float, kTwiddleRoom> c2{};  // the doubled rotation c^2 - s^2, 2 c s
    std::array<float, kTwiddleRoom> s2{};
};

constexpr TwiddleTable makeTwiddles() {
    TwiddleTable t;
    for (std::int32_t k = 2; k <= kLastStage; ++k) {
        const std::size_t kx = std::size_t{1} << (k - 1);
        const float stepCos = kCos[static_cast<std::size_t>(k)];
        const float stepSin = kSin[static_cast<std::size_t>(k)];
        float c = 1.0f;
        float s = 0.0f;
        for (std::size_t i = 1; i < kx; ++i) {
            const float cPrev = c;
            c = cPrev * stepCos - s * stepSin;
            s = cPrev * stepSin + s * stepCos;
            t.c[kx + i] = c;
            t.s[kx + i] = s;
            t.c2[kx + i] = c * c - s * s;
            t.s2[kx + i] = 2.0f * c * s;
        }
    }
    return t;
}

constexpr TwiddleTable kTwiddles = makeTwiddles();

constexpr bool isSupportedLength(std::int32_t n) {
    return n >= FhtTransform::kMinLength && n <= FhtTransform::kMaxLength && (n & (n - 1)) == 0;
}

// Vectors of W floats (GCC vector extensions, which clang shares): arithmetic on them is lane by lane, the same
// float operation in every lane, so a butterfly formed on a vector gives in each lane exactly
// what the scalar butterfly gives. GCC maps them onto whatever registers the function's target
// has (a vector of 8 is two SSE registers or one AVX register); every use is inlined into a
// function built for one target, so no vector crosses a call.

template <int W>
struct VectorTypes;
template <>
struct VectorTypes<4> {
    typedef float Vector __attribute__((vector_size(16)));
    typedef std::int32_t Mask __attribute__((vector_size(16)));
    [[maybe_unused]] static constexpr Mask kAllButLast = {-1, -1, -1, 0};
    [[gnu::always_inline]] static Vector reversed(Vector v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
};
template <>
struct VectorTypes<8> {
    typedef float Vector __attribute__((vector_size(32)));
    typedef std::int32_t Mask __attribute__((vector_size(32)));
    [[maybe_unused]] static constexpr Mask kAllButLast = {-1, -1, -1, -1, -1, -1, -1, 0};
    [[gnu::always_inline]] static Vector reversed(Vector v) {
        return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
    }
};
template <>
struct VectorTypes<16> {
    typedef float Vector __attribute__((vector_size(64)));
    typedef std::int32_t Mask __attribute__((vector_size(64)));
    [[maybe_unused]] static constexpr Mask kAllButLast = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0};
    [[gnu::always_inline]] static Vector reversed(Vector v) {
        return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }
};

template <int W>
struct Lanes {
    using Vector = typename VectorTypes<W>::Vector;

    [[gnu::always_inline]] static Vector load(const float* p) {
        Vector v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static void store(float* p, Vector v) { std::memcpy(p, &v, sizeof v); }
    // Lane t := p[-t], and lane t of `v` to p[-t]: the runs that the rotations walk backwards.
    // A shuffle moves bits; the values are unchanged.
    [[gnu::always_inline]] static Vector loadBackwards(const float* p) {
        return VectorTypes<W>::reversed(load(p - (W - 1)));
    }
    [[gnu::always_inline]] static void storeBackwards(float* p, Vector v) {
        store(p - (W - 1), VectorTypes<W>::reversed(v));
    }
    // Lane l of the two halves of a transposition step at distance h: from `a` where bit h of l
    // is clear, else from `b` shifted by h (low); and the same with a shifted instead (high).
    template <int H, std::size_t... Lane>
    [[gnu::always_inline]] static Vector transposeLow(Vector a, Vector b, std::index_sequence<Lane...>) {
        return __builtin_shufflevector(a, b, ((Lane & H) == 0 ? Lane : W + Lane - H)...);
    }
    template <int H, std::size_t... Lane>
    [[gnu::always_inline]] static Vector transposeHigh(Vector a, Vector b, std::index_sequence<Lane...>) {
        return __builtin_shufflevector(a, b, ((Lane & H) == 0 ? Lane + H : W + Lane)...);
    }
    // v[r] lane c := v[c] lane r for the W x W matrix of rows v[first + r * step], r < W: for
    // h = W/2 .. 1 the rows i and i + h (bit h of i clear) trade their off-diagonal halves.
    // Shuffles move bits; the values are unchanged.
    template <int H = W / 2>
    [[gnu::always_inline]] static void transpose(Vector* v, int first, int step) {
        if constexpr (H >= 1) {
            for (int i = 0; i < W; ++i) {
                if ((i & H) != 0) continue;
                const Vector a = v[first + i * step];
                const Vector b = v[first + (i + H) * step];
                v[first + i * step] = transposeLow<H>(a, b, std::make_index_sequence<W>{});
                v[first + (i + H) * step] = transposeHigh<H>(a, b, std::make_index_sequence<W>{});
            }
            transpose<H / 2>(v, first, step);
        }
    }
    [[gnu::always_inline]] static Vector broadcast(float value) {
        Vector v;
        for (int t = 0; t < W; ++t) v[t] = value;
        return v;
    }

    // `fresh` in every lane but the last, which takes `old`: a selection of bits.
    [[gnu::always_inline]] static Vector allButLast(Vector fresh, Vector old) {
        using Mask = typename VectorTypes<W>::Mask;
        constexpr Mask keep = VectorTypes<W>::kAllButLast;
        return reinterpret_cast<Vector>((reinterpret_cast<Mask>(fresh) & keep) | (reinterpret_cast<Mask>(old) & ~keep));
    }
};

// kReverse8[b] = the bits of the byte b in reverse order.
constexpr std::array<std::uint8_t, 256> makeReverse8() {
    std::array<std::uint8_t, 256> r{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t v = 0;
        for (std::uint32_t bit = 0; bit < 8; ++bit) v |= ((b >> bit) & 1u) << (7 - bit);
        r[b] = static_cast<std::uint8_t>(v);
    }
    return r;
}
constexpr std::array<std::uint8_t, 256> kReverse8 = makeReverse8();

// The bit-reversal permutation: x[i] and x[rev(i)] trade places for every i < rev(i). A move
// copies a value without arithmetic, so any order of the moves gives the same array.
//
// Small lengths (n < 64): with L = log2 n = 2h + m (m = 0 or 1), an index is i = a 2^(h+m) +
// mid 2^h + b with a, b of h bits and the middle bit mid present when L is odd; its reversal
// is rev(b) 2^(h+m) + mid 2^h + rev(a), so i < rev(i) exactly when a < rev(b), and the swaps
// run over the a below rev(b) without a data-dependent branch.
void bitReverseSmall(float* x, std::int32_t log2n) {
    const std::int32_t h = log2n / 2;
    const std::int32_t rowLength = std::int32_t{1} << (log2n - h);  // 2^(h+m)
    const std::int32_t half = std::int32_t{1} << h;                  // 2^h values of a and of b
    const std::int32_t shift = 8 - h;                                // rev_h(v) = rev_8(v) >> (8 - h)
    const std::int32_t middles = log2n % 2 == 1 ? 2 : 1;
    for (std::int32_t b = 0; b < half; ++b) {
        const std::int32_t rb = kReverse8[static_cast<std::size_t>(b)] >> shift;
        for (std::int32_t mid = 0; mid < middles; ++mid) {
            float* const column = x + mid * half + b;            // i = a rowLength + mid 2^h + b
            float* const row = x + rb * rowLength + mid * half;  // rev(i) = row + rev(a)
            for (std::int32_t a = 0; a < rb; ++a) {
                float* const p = column + a * rowLength;
                float* const q = row + (kReverse8[static_cast<std::size_t>(a)] >> shift);
                const float t = *p;
                *p = *q;
                *q = t;
            }
        }
    }
}

// From 64 to 128, by tiles of 8 x 8: an index is i = hi 2^(L-3) + mid 8 + lo with hi and lo of
// 3 bits, and rev(i) = rev(lo) 2^(L-3) + rev(mid) 8 + rev(hi). The 8 x 8 elements sharing mid
// (eight runs of eight, one per hi) therefore trade places with those sharing rev(mid),
// transposed, each with its row and column order reversed: x'[hi, mid, lo] = x[rev(lo),
// rev(mid), rev(hi)].
void bitReverseTiles8(float* x, std::int32_t log2n) {
    constexpr std::array<std::int32_t, 8> kReverse3 = {0, 4, 2, 6, 1, 5, 3, 7};
    const std::int32_t midBits = log2n - 6;
    const std::size_t stride = std::size_t{1} << (log2n - 3);  // from one hi to the next
    const std::int32_t midCount = std::int32_t{1} << midBits;
    float tile[8][8];
    float partner[8][8];
    for (std::int32_t mid = 0; mid < midCount; ++mid) {
        const auto rmid = static_cast<std::int32_t>(kReverse8[static_cast<std::size_t>(mid)] >> (8 - midBits));
        if (rmid < mid) continue;  // done with its partner
        float* const a = x + static_cast<std::size_t>(mid) * 8;
        float* const b = x + static_cast<std::size_t>(rmid) * 8;
        for (std::size_t hi = 0; hi < 8; ++hi) {
            for (std::size_t lo = 0; lo < 8; ++lo) {
                tile[hi][lo] = a[hi * stride + lo];
                partner[hi][lo] = b[hi * stride + lo];
            }
        }
        for (std::size_t hi = 0; hi < 8; ++hi) {
            for (std::size_t lo = 0; lo < 8; ++lo) {
                const auto r = static_cast<std::size_t>(kReverse3[lo]);
                const auto c = static_cast<std::size_t>(kReverse3[hi]);
                a[hi * stride + lo] = partner[r][c];
                b[hi * stride + lo] = tile[r][c];
            }
        }
    }
}

// dst[hi][lo] := src[rev(lo)][rev(hi)] for a 16 x 16 tile (4-bit reversals), the source rows
// `stride` floats apart. With hi = 4 h1 + h0 and lo = 4 l1 + l0, rev(lo) = 4 rev(l0) + rev(l1)
// and rev(hi) = 4 rev(h0) + rev(h1) (2-bit reversals), so the four values of one output quad
// (fixed hi, l1; l0 = 0 .. 3) lie in column rev(hi) of the rows 4 rev(l0) + rev(l1): the quads
// rev(h0) of those four rows, transposed as 4 x 4, give the output quads of the four hi that
// share h0, in the order h1 = rev(e) of their element e. Shuffles move bits, so the values
// arrive unchanged.
void reverseTransposeTile16(const float* src, std::size_t stride, float (&dst)[16][16]) {
    using L = Lanes<4>;
    constexpr std::array<std::size_t, 4> kReverse2 = {0, 2, 1, 3};
    for (std::size_t l1 = 0; l1 < 4; ++l1) {
        const std::size_t row = kReverse2[l1];
        for (std::size_t h0 = 0; h0 < 4; ++h0) {
            const float* const column = src + 4 * kReverse2[h0];
            // Rows 4 rev(l0) + rev(l1) for l0 = 0 .. 3.
            L::Vector r[4] = {L::load(column + row * stride), L::load(column + (row + 8) * stride),
                              L::load(column + (row + 4) * stride), L::load(column + (row + 12) * stride)};
            L::transpose(r, 0, 1);
            // Element e of the quads is column 4 rev(h0) + e, the output row hi = 4 rev(e) + h0.
            L::store(&dst[0 + h0][4 * l1], r[0]);
            L::store(&dst[8 + h0][4 * l1], r[1]);
            L::store(&dst[4 + h0][4 * l1], r[2]);
            L::store(&dst[12 + h0][4 * l1], r[3]);
        }
    }
}

// log2 n for a power of two n.
std::int32_t log2Of(std::int32_t n) {
    std::int32_t log2n = 0;
    while ((std::int32_t{1} << log2n) < n) ++log2n;
    return log2n;
}

// From 256 up, by tiles of 16 x 16: i = hi 2^(L-4) + mid 16 + lo with hi and lo of 4 bits, and
// x'[hi, mid, lo] = x[rev(lo), rev(mid), rev(hi)] as above. Both tiles are read, reversed and
// transposed into local arrays first (a tile may be its own partner), then written back as
// runs of sixteen floats.
void bitReverse(float* x, std::int32_t n) {
    const std::int32_t log2n = log2Of(n);
    if (n < 64) {
        bitReverseSmall(x, log2n);
        return;
    }
    if (n < 256) {
        bitReverseTiles8(x, log2n);
        return;
    }
    const std::int32_t midBits = log2n - 8;
    const std::size_t stride = std::size_t{1} << (log2n - 4);  // from one hi to the next
    const std::int32_t midCount = std::int32_t{1} << midBits;
    alignas(16) float intoA[16][16];
    alignas(16) float intoB[16][16];
    for (std::int32_t mid = 0; mid < midCount; ++mid) {
        const auto v = static_cast<std::uint32_t>(mid);
        const std::uint32_t reversed16 = (static_cast<std::uint32_t>(kReverse8[v & 255u]) << 8) | kReverse8[v >> 8];
        const auto rmid = static_cast<std::int32_t>(reversed16 >> (16 - midBits));
        if (rmid < mid) continue;  // done with its partner
        float* const a = x + static_cast<std::size_t>(mid) * 16;
        float* const b = x + static_cast<std::size_t>(rmid) * 16;
        reverseTransposeTile16(b, stride, intoA);
        reverseTransposeTile16(a, stride, intoB);
        for (std::size_t hi = 0; hi < 16; ++hi) {
            std::copy_n(intoA[hi], 16, a + hi * stride);
            std::copy_n(intoB[hi], 16, b + hi * stride);
        }
    }
}

// out := the bit-reversal permutation of samples[0 .. count - 1] followed by zeros up to n, that is
// out[i] = samples[rev(i)] where rev(i) < count and 0 elsewhere, in one pass of moves (as for
// bitReverse, no value passes through arithmetic), writing out from start to end.
//
// From 256 up: with L = log2 n and M = 2^(L-8), an index is i = a 256 + b with b of 8 bits, and
// rev(i) = rev(b) M + rev(a). Block a of the output (256 floats in a row) therefore takes
// out[a 256 + rev(j)] = samples[j M + rev(a)] for j = 0 .. 255, and the j whose source lies
// before count are the first J of them: the output is zeroed and those J samples are moved into
// each block, so every sample is moved once, and no padding is read or moved. Shorter lengths
// copy, fill and reverse in place.
void bitReversePadded(const float* samples, std::int32_t count, float* out, std::int32_t n) {
    const std::int32_t log2n = log2Of(n);
    if (n < 256) {
        std::copy_n(samples, count, out);
        std::fill(out + count, out + n, 0.0f);
        bitReverse(out, n);
        return;
    }
    const std::int32_t highBits = log2n - 8;
    const std::size_t M = std::size_t{1} << highBits;  // the number of blocks, and the stride of j
    const auto available = static_cast<std::size_t>(count);
    // The zeros first, in one sequential fill (a fill per block would cost more than the moves).
    std::fill(out, out + n, 0.0f);
    for (std::size_t a = 0; a < M; ++a) {
        const auto v = static_cast<std::uint32_t>(a);
        const std::uint32_t reversed16 = (static_cast<std::uint32_t>(kReverse8[v & 255u]) << 8) | kReverse8[v >> 8];
        const std::size_t ra = reversed16 >> (16 - highBits);
        float* const block = out + a * 256;
        // j M + ra < count exactly for j < J.
        if (available <= ra) continue;
        const std::size_t J = std::min<std::size_t>(256, (available - ra - 1) / M + 1);
        const float* const source = samples + ra;
        for (std::size_t j = 0; j < J; ++j) {
            std::memcpy(block + kReverse8[j], source + j * M, sizeof(float));
        }
    }
}

// Radix-4 Hartley butterflies on groups of four (log2 n even).
void firstPassRadix4(float* x, std::int32_t n) {
    for (std::int32_t g = 0; g < n; g += 4) {
        const float f0 = x[g] + x[g + 1];
        const float f1 = x[g] - x[g + 1];
        const float f2 = x[g + 2] + x[g + 3];
        const float f3 = x[g + 2] - x[g + 3];
        x[g] = f0 + f2;
        x[g + 2] = f0 - f2;
        x[g + 1] = f1 + f3;
        x[g + 3] = f1 - f3;
    }
}

// Radix-8 Hartley butterflies on groups of eight (log2 n odd).
void firstPassRadix8(float* x, std::int32_t n) {
    for (std::int32_t g = 0; g < n; g += 8) {
        float* y = x + g;
        const float s0 = y[0] + y[1], c0 = y[0] - y[1];
        const float s1 = y[2] + y[3], c1 = y[2] - y[3];
        const float s2 = y[4] + y[5], c2 = y[4] - y[5];
        const float s3 = y[6] + y[7], c3 = y[6] - y[7];
        const float p01 = s0 + s1, m01 = s0 - s1;
        const float p23 = s2 + s3, m23 = s2 - s3;
        const float q01 = c0 + c1, r01 = c0 - c1;
        const float t2 = kSqrt2 * c2, t3 = kSqrt2 * c3;
        y[0] = p01 + p23;
        y[4] = p01 - p23;
        y[2] = m01 + m23;
        y[6] = m01 - m23;
        y[1] = q01 + t2;
        y[5] = q01 - t2;
        y[3] = r01 + t3;
        y[7] = r01 - t3;
    }
}

// The rotated butterfly i of a block, on the elements F_q = F_q[i] = x[base + q k1 + i] and
// G_q = G_q[-i] = x[base + (q + 1) k1 - i] of its quarters q = 0 .. 3, with the rotation (c, s)
// and its double (c2, s2), in place. V is float, or a vector of floats holding several
// butterflies, one per lane, each with the same operations in the same order.
template <typename V>
[[gnu::always_inline]] inline void rotatedButterfly(V& F0, V& F1, V& F2, V& F3, V& G0, V& G1, V& G2, V& G3, V c, V s,
                                                    V c2, V s2) {
    V a = c2 * F1 + s2 * G1;
    V d = s2 * F1 - c2 * G1;
    const V f0 = F0 + a;
    const V f1 = F0 - a;
    const V g0 = G0 + d;
    const V g1 = G0 - d;
    a = c2 * F3 + s2 * G3;
    d = s2 * F3 - c2 * G3;
    const V f2 = F2 + a;
    const V f3 = F2 - a;
    const V g2 = G2 + d;
    const V g3 = G2 - d;
    a = c * f2 + s * g3;
    d = s * f2 - c * g3;
    F0 = f0 + a;
    F2 = f0 - a;
    G1 = g1 + d;
    G3 = g1 - d;
    a = s * g2 + c * f3;
    d = c * g2 - s * f3;
    G0 = g0 + a;
    G2 = g0 - a;
    F1 = f1 + d;
    F3 = f1 - d;
}

// The radix-4 first pass (log2 n even) and the first radix-4 stage
// (k = 2: blocks of 16 elements, quarters of 4) over W blocks at a time, one block per vector
// lane: after a transposition, element e = 4 q + j of every block (x[16 b + e]) lies in one
// vector, so the first pass (within a group q) and the stage (within a column j) are both
// plain lane-wise operations, each lane doing exactly the scalar butterflies in their order.
// Needs n to be a multiple of 16 W.
template <int W>
[[gnu::always_inline]] inline void firstPassAndStage2In(float* x, std::int32_t n) {
    using L = Lanes<W>;
    using V = typename L::Vector;
    const V sqrt2 = L::broadcast(kSqrt2);
    // The one rotation of stage 2, i = 1.
    const V c = L::broadcast(kTwiddles.c[3]);
    const V s = L::broadcast(kTwiddles.s[3]);
    const V c2 = L::broadcast(kTwiddles.c2[3]);
    const V s2 = L::broadcast(kTwiddles.s2[3]);
    for (std::int32_t base = 0; base < n; base += 16 * W) {
        float* const y = x + base;
        // Chunk h of block b (its elements h W .. h W + W - 1) is loaded into r[h + kChunks b].
        // Chunk h of the W blocks is a W x W matrix with rows r[h + kChunks b]; transposed, its
        // row t (still at r[h + kChunks t]) holds element h W + t of every block, lane b from
        // block b: v[e] for e = 4 q + j.
        constexpr int kChunks = 16 / W;
        V r[16];
        for (int b = 0; b < W; ++b) {
            for (int h = 0; h < kChunks; ++h) r[h + kChunks * b] = L::load(y + 16 * b + W * h);
        }
        for (int h = 0; h < kChunks; ++h) L::transpose(r, h, kChunks);
        V v[16];
        for (int h = 0; h < kChunks; ++h) {
            for (int t = 0; t < W; ++t) v[h * W + t] = r[h + kChunks * t];
        }
        const auto at = [&](int q, int j) -> V& { return v[4 * q + j]; };
        for (int q = 0; q < 4; ++q) {
            const V f0 = at(q, 0) + at(q, 1);
            const V f1 = at(q, 0) - at(q, 1);
            const V f2 = at(q, 2) + at(q, 3);
            const V f3 = at(q, 2) - at(q, 3);
            at(q, 0) = f0 + f2;
            at(q, 2) = f0 - f2;
            at(q, 1) = f1 + f3;
            at(q, 3) = f1 - f3;
        }
        // Column 0: the butterfly without rotation at f = base.
        {
            const V f0 = at(0, 0) + at(1, 0);
            const V f1 = at(0, 0) - at(1, 0);
            const V f2 = at(2, 0) + at(3, 0);
            const V f3 = at(2, 0) - at(3, 0);
            at(0, 0) = f0 + f2;
            at(2, 0) = f0 - f2;
            at(1, 0) = f1 + f3;
            at(3, 0) = f1 - f3;
        }
        // Column 2: the butterfly at pi/4, g = base + 2.
        {
            const V g0 = at(0, 2) + at(1, 2);
            const V g1 = at(0, 2) - at(1, 2);
            const V g2 = sqrt2 * at(2, 2);
            const V g3 = sqrt2 * at(3, 2);
            at(0, 2) = g0 + g2;
            at(2, 2) = g0 - g2;
            at(1, 2) = g1 + g3;
            at(3, 2) = g1 - g3;
        }
        // Columns 1 and 3: the rotated butterfly, f = base + 1, g = base + 3.
        rotatedButterfly(at(0, 1), at(1, 1), at(2, 1), at(3, 1), at(0, 3), at(1, 3), at(2, 3), at(3, 3), c, s, c2, s2);
        for (int h = 0; h < kChunks; ++h) {
            for (int t = 0; t < W; ++t) r[h + kChunks * t] = v[h * W + t];
        }
        for (int h = 0; h < kChunks; ++h) L::transpose(r, h, kChunks);
        for (int b = 0; b < W; ++b) {
            for (int h = 0; h < kChunks; ++h) L::store(y + 16 * b + W * h, r[h + kChunks * b]);
        }
    }
}

// The first pass and stage 2 for n >= 64 (log2 n even), in the widest vectors the CPU has that
// n fills (chosen once at load time where GCC can; the default build uses SSE2 vectors of four).
#if HUSHMARK_LOAD_TIME_DISPATCH
__attribute__((target("default"))) void firstPassAndStage2(float* x, std::int32_t n) {
    firstPassAndStage2In<4>(x, n);
}
__attribute__((target("avx2"))) void firstPassAndStage2(float* x, std::int32_t n) {
    if (n >= 128) {
        firstPassAndStage2In<8>(x, n);
    } else {
        firstPassAndStage2In<4>(x, n);
    }
}
__attribute__((target("avx512f"))) void firstPassAndStage2(float* x, std::int32_t n) {
    if (n >= 256) {
        firstPassAndStage2In<16>(x, n);
    } else {
        firstPassAndStage2In<4>(x, n);
    }
}
#else
void firstPassAndStage2(float* x, std::int32_t n) { firstPassAndStage2In<4>(x, n); }
#endif

// Butterflies of one stage's block at angles 0 and pi/4, which need no twiddle multiplications.
inline void unrotatedButterflies(float* x, std::int32_t base, std::int32_t k1) {
    const std::int32_t k2 = 2 * k1;
    const std::int32_t k3 = 3 * k1;
    const std::int32_t kx = k1 / 2;

    const std::int32_t f = base;
    const float f0 = x[f] + x[f + k1];
    const float f1 = x[f] - x[f + k1];
    const float f2 = x[f + k2] + x[f + k3];
    const float f3 = x[f + k2] - x[f + k3];
    x[f] = f0 + f2;
    x[f + k2] = f0 - f2;
    x[f + k1] = f1 + f3;
    x[f + k3] = f1 - f3;

    const std::int32_t g = base + kx;
    const float g0 = x[g] + x[g + k1];
    const float g1 = x[g] - x[g + k1];
    const float g2 = kSqrt2 * x[g + k2];
    const float g3 = kSqrt2 * x[g + k3];
    x[g] = g0 + g2;
    x[g + k2] = g0 - g2;
    x[g + k1] = g1 + g3;
    x[g + k3] = g1 - g3;
}

// The rotated butterflies i = first .. first + W - 1 of the block at q0 (quarters of k1 = 2 kx),
// one per lane, on F_q[i] = q0[q k1 + i] and G_q[-i] = q0[(q + 1) k1 - i], with the rotations of
// the stage at tc[i] .. ts2[i], by rotatedButterfly. Every element is loaded before any is stored; the lanes' elements are distinct
// except in the last run of a block (keepLast false), whose last lane is i = kx, where F_q[kx]
// and G_q[-kx] are one element (the butterfly at pi/4, done by unrotatedButterflies): that lane
// is computed but its old values are stored back, so the element keeps its value.
template <int W>
[[gnu::always_inline]] inline void rotatedRun(float* q0, std::int32_t k1, std::int32_t first, const float* tc,
                                              const float* ts, const float* tc2, const float* ts2, bool keepLast) {
    using L = Lanes<W>;
    using V = typename L::Vector;
    float* const F0 = q0 + first;
    float* const F1 = F0 + k1;
    float* const F2 = F1 + k1;
    float* const F3 = F2 + k1;
    float* const G0 = q0 + k1 - first;
    float* const G1 = G0 + k1;
    float* const G2 = G1 + k1;
    float* const G3 = G2 + k1;
    const V c = L::load(tc + first);
    const V s = L::load(ts + first);
    const V c2 = L::load(tc2 + first);
    const V s2 = L::load(ts2 + first);
    const V F0v = L::load(F0), F1v = L::load(F1), F2v = L::load(F2), F3v = L::load(F3);
    const V G0v = L::loadBackwards(G0), G1v = L::loadBackwards(G1), G2v = L::loadBackwards(G2),
            G3v = L::loadBackwards(G3);
    V outF0 = F0v, outF1 = F1v, outF2 = F2v, outF3 = F3v;
    V outG0 = G0v, outG1 = G1v, outG2 = G2v, outG3 = G3v;
    rotatedButterfly(outF0, outF1, outF2, outF3, outG0, outG1, outG2, outG3, c, s, c2, s2);
    if (!keepLast) {
        outF0 = L::allButLast(outF0, F0v);
        outF1 = L::allButLast(outF1, F1v);
        outF2 = L::allButLast(outF2, F2v);
        outF3 = L::allButLast(outF3, F3v);
        outG0 = L::allButLast(outG0, G0v);
        outG1 = L::allButLast(outG1, G1v);
        outG2 = L::allButLast(outG2, G2v);
        outG3 = L::allButLast(outG3, G3v);
    }
    L::store(F0, outF0);
    L::store(F1, outF1);
    L::store(F2, outF2);
    L::store(F3, outF3);
    L::storeBackwards(G0, outG0);
    L::storeBackwards(G1, outG1);
    L::storeBackwards(G2, outG2);
    L::storeBackwards(G3, outG3);
}

// All rotated butterflies i = 1 .. kx - 1 of every block of a stage with kx >= W, in runs of W
// lanes: i = 1 .. W, W + 1 .. 2 W, ..., the last run ending at i = kx with that lane kept.
template <int W>
[[gnu::always_inline]] inline void rotatedButterfliesIn(float* x, std::int32_t n, std::int32_t k1, const float* tc,
                                                        const float* ts, const float* tc2, const float* ts2) {
    const std::int32_t kx = k1 / 2;
    const std::int32_t k4 = 4 * k1;
    for (std::int32_t base = 0; base < n; base += k4) {
        float* const q0 = x + base;
        std::int32_t first = 1;
        for (; first + W <= kx; first += W) rotatedRun<W>(q0, k1, first, tc, ts, tc2, ts2, true);
        rotatedRun<W>(q0, k1, first, tc, ts, tc2, ts2, false);
    }
}

// The rotated butterflies of a stage whose quarters hold k1 >= 16 elements, in the widest
// vectors the CPU has (chosen once at load time where GCC can; the default build uses SSE2
// vectors of four), never wider than the kx = k1/2 rotations of a block.
#if HUSHMARK_LOAD_TIME_DISPATCH
__attribute__((target("default"))) void rotatedButterflies(float* x, std::int32_t n, std::int32_t k1, const float* tc,
                                                           const float* ts, const float* tc2, const float* ts2) {
    rotatedButterfliesIn<4>(x, n, k1, tc, ts, tc2, ts2);
}
__attribute__((target("avx2"))) void rotatedButterflies(float* x, std::int32_t n, std::int32_t k1, const float* tc,
                                                        const float* ts, const float* tc2, const float* ts2) {
    rotatedButterfliesIn<8>(x, n, k1, tc, ts, tc2, ts2);
}
__attribute__((target("avx512f"))) void rotatedButterflies(float* x, std::int32_t n, std::int32_t k1, const float* tc,
                                                           const float* ts, const float* tc2, const float* ts2) {
    if (k1 >= 32) {
        rotatedButterfliesIn<16>(x, n, k1, tc, ts, tc2, ts2);
    } else {
        rotatedButterfliesIn<8>(x, n, k1, tc, ts, tc2, ts2);
    }
}
#else
void rotatedButterflies(float* x, std::int32_t n, std::int32_t k1, const float* tc, const float* ts, const float* tc2,
                        const float* ts2) {
    rotatedButterfliesIn<4>(x, n, k1, tc, ts, tc2, ts2);
}
#endif

// Blocks at least this long go through rotatedButterflies; shorter ones (the first stages) take each
// rotation across all blocks, as the rotations are too few per block for vectors.
constexpr std::int32_t kVectorBlock = 64;

// One radix-4 stage whose quarter blocks hold k1 = 2^k elements (blocks of 4 k1).
//
// The butterflies of a stage touch disjoint elements, so their order does not change a
// result. Every butterfly keeps its own operations in their order and its rotation is the one
// the recurrence gives (kTwiddles), so the result is bit for bit that of the recurrence run
// rotation by rotation.
void radix4Stage(float* x, std::int32_t n, std::int32_t k) {
    const std::int32_t k1 = std::int32_t{1} << k;
    const std::int32_t k4 = 4 * k1;
    const std::int32_t kx = k1 / 2;
    const float* const tc = kTwiddles.c.data() + kx;
    const float* const ts = kTwiddles.s.data() + kx;
    const float* const tc2 = kTwiddles.c2.data() + kx;
    const float* const ts2 = kTwiddles.s2.data() + kx;

    for (std::int32_t base = 0; base < n; base += k4) unrotatedButterflies(x, base, k1);

    if (k4 >= kVectorBlock) {
        rotatedButterflies(x, n, k1, tc, ts, tc2, ts2);
        return;
    }
    for (std::int32_t i = 1; i < kx; ++i) {
        const float c = tc[i];
        const float s = ts[i];
        const float c2 = tc2[i];
        const float s2 = ts2[i];
        for (std::int32_t base = 0; base < n; base += k4) {
            float* const F0 = x + base;
            float* const F1 = F0 + k1;
            float* const F2 = F1 + k1;
            float* const F3 = F2 + k1;
            float* const G3 = F3 + k1;
            // G_q[-i] = F_(q+1)[-i]: distinct elements from every F_q[i] (1 <= i < kx).
            rotatedButterfly(F0[i], F1[i], F2[i], F3[i], F1[-i], F2[-i], F3[-i], G3[-i], c, s, c2, s2);
        }
    }
}

// The pairs (k, n - k), 1 <= k < n/2, of a real spectrum: low[t] is element 1 + t and
// highEnd[-t] element n - 1 - t. The two runs are disjoint (below and above n/2), hence
// restrict, which lets several pairs go at once through vector registers.
HUSHMARK_VECTOR_CLONES void hartleyToPacked(float* __restrict low, float* __restrict highEnd, std::int32_t count) {
    for (std::int32_t t = 0; t < count; ++t) {
        const float a = low[t];
        const float b = highEnd[-t];
        low[t] = (a + b) * 0.5f;
        highEnd[-t] = (a - b) * 0.5f;
    }
}

HUSHMARK_VECTOR_CLONES void packedToHartley(float* __restrict low, float* __restrict highEnd, std::int32_t count) {
    for (std::int32_t t = 0; t < count; ++t) {
        const float a = low[t];
        const float b = highEnd[-t];
        low[t] = a + b;
        highEnd[-t] = a - b;
    }
}

}  // namespace

namespace {

// The transform of data already in bit-reversed order: the first pass and the radix-4 stages.
void transformReversed(float* data, std::int32_t n, std::int32_t log2n) {
    std::int32_t k = log2n % 2;
    if (log2n % 2 == 0 && n >= 64) {
        // Even lengths from 64 up: the first pass and the first stage together, over several
        // blocks at a time.
        firstPassAndStage2(data, n);
        k = 2;  // the stages go on from k = 4 (n >= 64 always has one)
    } else {
        if (log2n % 2 == 0) {
            firstPassRadix4(data, n);
        } else {
            firstPassRadix8(data, n);
        }
        if (n < 16) return;
    }

    std::int32_t k4 = 0;
    do {
        k += 2;
        k4 = std::int32_t{4} << k;
        radix4Stage(data, n, k);
    } while (k4 < n);
}

}  // namespace

void FhtTransform::transform(float* data, std::int32_t n) const {
    assert(isSupportedLength(n));
    bitReverse(data, n);
    transformReversed(data, n, log2Of(n));
}

void FhtTransform::realForward(std::int32_t n, float* data) const {
    transform(data, n);
    // H[k] = Re X[k] - Im X[k] and H[n-k] = Re X[k] + Im X[k].
    hartleyToPacked(data + 1, data + (n - 1), n / 2 - 1);
}

void FhtTransform::realForwardPadded(std::int32_t n, const float* samples, std::int32_t count, float* out) const {
    assert(isSupportedLength(n));
    assert(count >= 0 && count <= n);
    bitReversePadded(samples, count, out, n);
    transformReversed(out, n, log2Of(n));
    hartleyToPacked(out + 1, out + (n - 1), n / 2 - 1);
}

void FhtTransform::realInverse(std::int32_t n, float* data) const {
    // Rebuild the Hartley spectrum (no halving); the Hartley transform is its own inverse up
    // to the factor n.
    packedToHartley(data + 1, data + (n - 1), n / 2 - 1);
    transform(data, n);
}

float FhtTransform::magnitude(float a, float b) const {
    const double da = a;
    const double db = b;
    return static_cast<float>(std::sqrt(da * da + db * db));
}

}  // namespace hushmark
