// Bilinear approximation tables over a reference orbit, after Zhuoran's
// derivation for the quadratic map.
//
// One pass takes delta to 2 Z_m delta + delta^2 + dc. Dropping delta^2
// leaves the linear step a delta + b dc with a = 2 Z_m, b = 1; it is good
// to the rounding of double while |delta|^2 <= eps |2 Z_m delta|, that is
// |delta| < eps |2 Z_m| with eps = 2^-53. Two steps x then y merge into
// a = a_y a_x, b = a_y b_x + b_y. The middle delta is bounded by
// |a_x| |delta| + |b_x| |dc|, so y holds when that is below y's radius.
// Writing each step's condition as |delta| s + |dc| t < 1 with s and t the
// inverse radii, the merged condition is implied by
//     s = max(s_x, |a_x| s_y),   t = max(t_x, |b_x| s_y + t_y),
// which depends on the orbit alone: the tables fit every frame of a plan,
// and a pixel tests its own |delta| and |dc| against them.
//
// A step makes no escape tests on the passes it skips. Within its radius
// |delta| < 2^-52 |Z_m| <= 2^-51, so |Z_m + delta|^2 and |Z_m|^2 differ
// by less than 2^-48: a pixel can only escape inside a step where the
// reference itself comes that near the radius. No step is taken over such
// an index; the pixel makes those passes one by one.
//
// The coefficients stay within 2^256 and the inverse radii within 2^900,
// so a step's result and its test never leave the range of double even
// when the pixel's values are scaled by powers of two far below it (see
// deep_kernel.cpp); a step beyond either bound is marked never taken.
#include "deep_kernel.h"

#include <cmath>
#include <limits>

static const double eps_inverse = 9007199254740992.0;   // 2^53
static const double coefficient_max = 0x1p256;
static const double inv_radius_max = 0x1p900;
static const double never = std::numeric_limits<double>::infinity();
// |Z_m|^2 - 4 above which a pass is never skipped: well clear of 2^-48.
static const double near_radius = -0x1p-40;

static double modulus(double re, double im)
{
    return std::sqrt(re * re + im * im);
}

static bla_step single_step(double zr, double zi, double e)
{
    bla_step s;
    s.ar = zr + zr;
    s.ai = zi + zi;
    s.br = 1;
    s.bi = 0;
    double a = modulus(s.ar, s.ai);
    s.inv_radius = a > 0 ? eps_inverse / a : never;
    if (!(s.inv_radius <= inv_radius_max) || !(e < near_radius))
        s.inv_radius = never;
    s.inv_radius_c = 0;
    return s;
}

static bla_step merge(const bla_step &x, const bla_step &y)
{
    bla_step s;
    s.ar = y.ar * x.ar - y.ai * x.ai;
    s.ai = y.ar * x.ai + y.ai * x.ar;
    s.br = (y.ar * x.br - y.ai * x.bi) + y.br;
    s.bi = (y.ar * x.bi + y.ai * x.br) + y.bi;
    double ax = modulus(x.ar, x.ai), bx = modulus(x.br, x.bi);
    double s_y = ax * y.inv_radius, t_y = bx * y.inv_radius + y.inv_radius_c;
    s.inv_radius = x.inv_radius > s_y ? x.inv_radius : s_y;
    s.inv_radius_c = x.inv_radius_c > t_y ? x.inv_radius_c : t_y;
    // NaN from an infinite radius times a zero coefficient fails these too.
    if (!(x.inv_radius < never && y.inv_radius < never && s.inv_radius <= inv_radius_max &&
          s.inv_radius_c <= inv_radius_max && modulus(s.ar, s.ai) <= coefficient_max &&
          modulus(s.br, s.bi) <= coefficient_max))
        s.inv_radius = never;
    return s;
}

void deep_build_bla(deep_reference *ref)
{
    ref->levels.clear();
    ref->zone = 0x1p-60;
    // Level 0, the single passes, is only merged from: one plain pass
    // costs no more than a linear one and is exact.
    std::vector<bla_step> below;
    below.reserve((size_t)ref->last);
    for (long m = 0; m < ref->last; m++)
        below.push_back(single_step(ref->z[2 * m], ref->z[2 * m + 1], ref->e[m]));
    while (below.size() >= 2) {
        std::vector<bla_step> level(below.size() / 2);
        for (size_t i = 0; i < level.size(); i++) {
            level[i] = merge(below[2 * i], below[2 * i + 1]);
            double radius = 1 / level[i].inv_radius;
            if (radius > ref->zone)
                ref->zone = radius;
        }
        ref->levels.push_back(level);
        below.swap(level);
    }
}
