// atan2, sine and cosine in double precision, written without branches so that a loop calling
// them runs several elements at once in vector registers (the C library's functions are calls
// the compiler cannot vectorise). For the engine's uses, whose results are rounded to float.
//
// Accuracy: a few units in the last place of a double (relative error below 1e-15), against
// the C library's correctly rounded results. Rounded to float, the two agree except where the
// exact value lies within that error of a float rounding boundary, about one value in 10^8,
// and then they differ by one float unit in the last place.
//
// Domains: powOfMagnitude(v, x) is pow(v, x) for a magnitude v, that is a float value (zero, a
// positive finite float, infinity or NaN, converted to double, so never a subnormal double) and
// 0 < x <= 1/2; for such v and x, exp(x log v) stays within (3 |x log v| + 3) / 2 units of 2^-52
// relative of pow: the rounding of t = x log v is amplified by exp, so a few units in the last
// place where |t| is small (the detector's x = 2/N with N >= 1024 keeps |t| below 0.18), up to
// about 32 where |t| reaches 44 (N = 4). atan2Double takes every pair of doubles, zeros, infinities and NaNs included, with
// the C library's results for them (atan2(+-0, -0) = +-pi, atan2(+-inf, -inf) = +-3 pi/4, a NaN
// gives a NaN). sinCosDouble is meant for |x| <= 5 pi/4 (phases from atan2); beyond that its
// results are not those of sin and cos, and the caller recomputes them (needsLibraryTrig).
//
// Methods: atan2 reduces to atan t with 0 <= t <= 1 (swapping the operands around the diagonal)
// and, above t = 0.66, to atan((t - 1)/(t + 1)) + pi/4, then uses the rational approximation of
// Cephes' atan on |t| <= 0.66. Sine and cosine reduce by the nearest multiple of pi/2 in two
// parts (Cody and Waite; the multiple is at most 2, so both products are exact) and use the
// fdlibm kernel polynomials on |r| <= pi/4.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace hushmark {

namespace doublemath {

inline constexpr double kPi = 3.14159265358979311600e+00;       // pi rounded to double
inline constexpr double kPiLow = 1.22464679914735317720e-16;    // pi - kPi
inline constexpr double kPiO2 = 1.57079632679489655800e+00;     // pi/2 rounded to double
inline constexpr double kPiO2Low = 6.12323399573676588610e-17;  // pi/2 - kPiO2
inline constexpr double kPiO4 = 7.85398163397448278999e-01;     // pi/4 rounded to double
inline constexpr double kPiO4Low = 3.06161699786838294305e-17;  // pi/4 - kPiO4

// atan t for |t| <= 0.66 (Cephes atan.c: t + t z P(z) / Q(z), z = t^2).
inline double atanKernel(double t) {
    const double z = t * t;
    const double p = (((-8.750608600031904122785e-1 * z - 1.615753718733365076637e1) * z - 7.500855792314704667340e1) *
                          z -
                      1.228866684490136173410e2) *
                         z -
                     6.485021904942025371773e1;
    const double q = ((((z + 2.485846490142306297962e1) * z + 1.650270098316988542046e2) * z + 4.328810604912902668951e2) *
                          z +
                      4.853903996359136964868e2) *
                         z +
                     1.945506571482613964425e2;
    return t + t * (z * p / q);
}

// log v for a positive normal double (fdlibm __ieee754_log without its special cases):
// v = 2^e m with sqrt(1/2) <= m < sqrt(2), log m = 2 atanh(f / (2 + f)), f = m - 1.
inline double logKernel(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t mantissa = bits & 0x000FFFFFFFFFFFFFull;
    // m in [1, 2); above sqrt(2) it is halved and the exponent raised by one.
    const bool high = mantissa > 0x6A09E667F3BCCull;  // mantissa bits of sqrt(2)
    const double m = std::bit_cast<double>(mantissa | (high ? 0x3FE0000000000000ull : 0x3FF0000000000000ull));
    const std::uint64_t biased = (bits >> 52) + (high ? 1u : 0u);
    // The exponent as a double, exactly: 2^52 + biased has biased in its low bits.
    const double e = std::bit_cast<double>(biased | 0x4330000000000000ull) - 4503599627370496.0 - 1023.0;
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const double t2 = z * (6.666666666666735130e-01 +
                           w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const double R = t2 + t1;
    const double hfsq = 0.5 * f * f;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    return e * kLn2Hi - ((hfsq - (s * (hfsq + R) + e * kLn2Lo)) - f);
}

// exp t for |t| <= 708 (fdlibm __ieee754_exp): t = k ln 2 + r, |r| <= ln(2)/2, then 2^k by
// adding k to the exponent bits.
inline double expKernel(double t) {
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double kInvLn2 = 1.44269504088896338700e+00;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    const double shifted = t * kInvLn2 + kRound;
    const double k = shifted - kRound;  // nearest integer to t / ln 2
    const std::uint64_t kBits = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(kRound);
    const double hi = t - k * kLn2Hi;
    const double lo = k * kLn2Lo;
    const double r = hi - lo;
    const double rr = r * r;
    const double c = r - rr * (1.66666666666666019037e-01 +
                               rr * (-2.77777777770155933842e-03 +
                                     rr * (6.61375632143793436117e-05 +
                                           rr * (-1.65339022054652515390e-06 + rr * 4.13813679705723846039e-08))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(y) + (kBits << 52));
}

}  // namespace doublemath

// pow(v, x) for a magnitude v (see Domains above) and 0 < x <= 1/2, as exp(x log v); zeros,
// infinities, NaNs and negative values give what pow gives. Branch-free.
inline double powOfMagnitude(double v, double x) {
    using namespace doublemath;
    const bool positive = (v > 0.0) & (v < 1.0 / 0.0);
    const double t = x * logKernel(positive ? v : 1.0);
    const double power = expKernel(t);
    // pow(+-0, x) = +0, pow(+-inf, x) = +inf, pow(v < 0, x) = NaN for the non-integer x here.
    const double zeroOrInfinity = v == 0.0 ? 0.0 : std::fabs(v);
    const double special = (((v < 0.0) & (v > -1.0 / 0.0)) | (v != v)) ? (v - v) / (v - v) : zeroOrInfinity;
    return positive ? power : special;
}

// atan2(y, x) in radians, between -pi and pi. Every operation runs unconditionally and only the
// results are selected, so the compiler may turn the selections into vector blends.
inline double atan2Double(double y, double x) {
    using namespace doublemath;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    // Below the diagonal t = ay / ax, above it ax / ay and the angle is pi/2 - atan t.
    const bool steep = ay > ax;
    const double num = steep ? ax : ay;
    const double den = steep ? ay : ax;
    const bool reduce = num > 0.66 * den;
    const double top = reduce ? num - den : num;
    const double bottom = reduce ? num + den : den;
    const double quotient = top / bottom;
    // Two zeros give the angle 0 (then pi or the signs below); equal magnitudes, infinities
    // included, give exactly pi/4.
    const bool diagonal = (ax == ay) & (den != 0.0);  // bitwise: no branch
    const double t = ((den == 0.0) | diagonal) ? 0.0 : quotient;
    const double base = atanKernel(t);
    const double reduced = (kPiO4 + base) + kPiO4Low;
    const double octant = (reduce | diagonal) ? reduced : base;
    const double mirrored = (kPiO2 - octant) + kPiO2Low;
    const double half = steep ? mirrored : octant;
    const double left = (kPi - half) + kPiLow;
    // The sign tests are written as comparisons, which vectorise: x's sign bit through copysign,
    // and a NaN as the value unequal to itself.
    const double whole = std::copysign(1.0, x) < 0.0 ? left : half;
    const double nan = x + y;
    return std::copysign(((x != x) | (y != y)) ? nan : whole, y);
}

// True where sinCosDouble does not give sin x and cos x: beyond 5 pi/4 (and for NaN, where
// the library's NaN is as good, but the test is cheaper as one comparison).
inline bool needsLibraryTrig(double x) { return !(std::fabs(x) <= 3.9); }

// sin x and cos x for |x| <= 5 pi/4.
inline void sinCosDouble(double x, double& sine, double& cosine) {
    // Nearest multiple q of pi/2 (|q| <= 2), by the round-to-nearest of adding 1.5 * 2^52.
    constexpr double kRound = 6755399441055744.0;
    constexpr double kTwoOverPi = 6.36619772367581382433e-01;
    constexpr double kPiO2Hi = 1.57079632673412561417e+00;   // first 33 bits of pi/2
    constexpr double kPiO2Mid = 6.07710050650619224932e-11;  // pi/2 - kPiO2Hi
    const double q = (x * kTwoOverPi + kRound) - kRound;
    const double r = (x - q * kPiO2Hi) - q * kPiO2Mid;

    // fdlibm __kernel_sin and __kernel_cos (tail y = 0) on |r| <= pi/4.
    const double z = r * r;
    const double sr = 8.33333333332248946124e-03 +
                      z * (-1.98412698298579493134e-04 +
                           z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    const double s = r + (z * r) * (-1.66666666666666324348e-01 + z * sr);
    const double cr = z * (4.16666666666666019037e-02 +
                           z * (-1.38888888888741095749e-03 +
                                z * (2.48015872894767294178e-05 +
                                     z * (-2.75573143513906633035e-07 +
                                          z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const double c = 1.0 - (0.5 * z - z * cr);

    // Quadrant q mod 4: sin x = s, c, -s, -c and cos x = c, -s, -c, s.
    // Bitwise operators: no branch.
    const bool odd = (q == 1.0) | (q == -1.0);
    const bool sineNegative = (q == 2.0) | (q == -1.0) | (q == -2.0);   // q mod 4 = 2 or 3
    const bool cosineNegative = (q == 1.0) | (q == 2.0) | (q == -2.0);  // q mod 4 = 1 or 2
    const double sinBase = odd ? c : s;
    const double cosBase = odd ? s : c;
    sine = sineNegative ? -sinBase : sinBase;
    cosine = cosineNegative ? -cosBase : cosBase;
}

}  // namespace hushmark
