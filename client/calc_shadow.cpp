// Points of the main cardioid told black by a shadow orbit in doubles.
//
// Why: near the cardioid's edge, and above all near its neck toward the
// period-2 bulb, the attracting fixed point's multiplier is close to 1 in
// modulus, the orbit takes thousands of passes to settle, and the
// closed-form test of calc_inside.cpp can't reach there (its proof needs
// the whole filled Julia set inside the escape radius, which it is not by
// the neck). Such a point is still black, and that can be proved for each
// pixel by following its orbit in doubles, with a bound on how far the
// loop's 80-bit orbit can be from it, until the 80-bit orbit is caught in a
// disk about the fixed point that one step, or two, map into itself, or
// the count has run out. Double passes, two pixels to an SSE2 instruction,
// cost a fraction of the 80-bit ones, and the disks about the fixed point
// catch an orbit far sooner than the kernel's own interior test (whose
// disk is about the orbit's point and must keep |z| below 1/2). A pixel
// the shadow can't prove black goes to the kernel, which iterates it as
// before.
//
// Notation: u = 2^-53; the pixel's coordinate c = x + iy is the frame
// walk's 80-bit value, cd its rounding to doubles; z_n is the loop's
// 80-bit orbit and s_n the shadow's in doubles, z_0 = s_0 = 0. The shadow
// steps a' = (a*a - b*b) + x, b' = ((a*2)*b) + y in doubles.
//
// The 80-bit step. For |z| <= 1.42 and |c| <= 1.26 the loop's pass gives
// z^2 + c + e with |e| <= 5e-19, and every z with |z| <= 1.4128 passes its
// escape test (calc_inside.cpp shows both).
//
// The double step. While |s|^2 <= 1.9901 and |cd| <= 1: the real part
// rounds a*a and b*b (each off by at most 1.9901 u), their difference
// (1.991 u) and the sum with x (at most 2.992, so 2.992 u): 8.96 u; the
// imaginary part rounds (a*2)*b (a*2 is exact; 1.9901 u) and the sum with
// y (2.99 u): 4.98 u; so s' is off from s^2 + cd by at most 10.25 u <
// 1.15e-15 (an underflow adds under 1e-300). And |c - cd| <= u |c| <
// 1.2e-16.
//
// The distance. d_n = z_n - s_n obeys d_{n+1} = z_n^2 - s_n^2 + xi_n =
// d_n (2 s_n + d_n) + xi_n with |xi_n| <= eta = 2e-15 (the three errors
// above together). With E_n >= |d_n|^2, (p + q)^2 <= (1 + t) p^2 +
// (1 + 1/t) q^2 for t = 2^-20, once for each sum, gives
//     |d_{n+1}|^2 <= E_n ((1 + t)^2 4 |s_n|^2 + (1 + t)(1 + 1/t) E_n)
//                    + (1 + 1/t) eta^2.
// The shadow takes M_n = K1 r_n + K2 E_n, with r_n = a*a + b*b in doubles
// (at least |s_n|^2 (1 - u)^2), and E_{n+1} = M_n E_n + K3, with K1 = 4 +
// 2^-16, K2 = 2^20 + 4 and K3 = 5e-24. Each constant exceeds its exact
// counterpart above by more than a relative 2^-40, and each of the six
// roundings on the way (all on sums and products of non-negative terms)
// takes at most a relative u off, so E_{n+1} stays above the bound (an
// underflow costs less than 1e-300, far below K3's margin). E grows by
// about |2 s_n|^2 a pass, as the square of the orbit's own derivative.
//
// A pass is safe while M_n <= 7.96: then 4 |s_n|^2 + 2^20 E_n <= 7.96 (1 +
// 6u), and by Cauchy-Schwarz |s_n| + sqrt(E_n) <= sqrt((4 |s_n|^2 + 2^20
// E_n) (1/4 + 2^-20)) < 1.4107. So |s_n|^2 <= 1.9901 (the double step's
// bound holds) and |z_n| <= |s_n| + |d_n| < 1.4107 (the loop's test at z_n
// passes and its step's bound holds, |c| <= 1 + u). The shadow runs in
// blocks of passes and keeps each lane's largest M_n. A NaN can't hide a
// failure: while the M_n stay within the bound, the next state is finite,
// so the first M_n beyond it is a number, and the running maximum (which
// ignores a NaN operand) keeps it.
//
// Black after N passes with every M_n <= 7.96 for n < N, either:
//   - N >= count: the loop's tests of z_0 ... z_{count-1} all pass and its
//     count runs out;
//   - or z_N lies in a disk D = {|z - w| <= rho} that the 80-bit step maps
//     into itself, so every later z does too. For a w of doubles with
//     W >= |w|, 2W < 1 and rho <= (1 - 2W)/2, a z = w + h in D has
//     |z^2 + c - w| <= g + 2|w| rho + rho^2 <= g + rho - rho^2 with g =
//     |w^2 + c - w|, so the 80-bit step maps D into itself when g + 5e-19
//     <= rho^2 (in D, |z| <= W + rho <= 1/2, so the step's bound holds
//     and the tests pass). The shadow takes w as the attracting fixed
//     point (1 - sqrt(1 - 4c))/2 worked out in doubles: the check makes
//     the disk sound whatever w's own rounding, and g is then tiny, so
//     rho can be nearly (1 - 2|w|)/2, that is (1 - |mu|)/2 for the
//     fixed point's multiplier mu;
//   - or z_N lies in a disk D2 = {|z - w| <= rho}, rho <= 0.1, that two
//     80-bit steps map into itself: every later z lies in D2 or in its
//     image, within 0.5 + g + 0.11 < 1 of 0 (g <= 1/4 by the check
//     above), so the tests pass and the steps' bound holds. With
//     z = w + h, u = 2wh + h^2 and g0 = w^2 + c - w, f(z) - w = g0 + u;
//     the first step adds e1 and the second e2 (|e1|, |e2| <= e = 5e-19),
//     and f(F(z)) - w = g0 + 2w (g0 + u + e1) + (g0 + u + e1)^2, which is
//     4w^2 h + 2w (1 + 2w) h^2 + 4w h^3 + h^4 (the terms in h alone) plus
//     g0 (1 + 2w) + 2w e1 + 2u (g0 + e1) + (g0 + e1)^2, at most 2g + e +
//     0.22 (g + e) + 0.25 (g + e), and the second step's e2 adds e more:
//     under 2.47 (g + e) in all. So D2 is kept when
//         rho (1 - 4W^2) >= 2WV rho^2 + 4W rho^3 + rho^4 + 3g + 1.5e-18
//     with V >= |1 + 2w|. As 2w is the multiplier mu, the linear term
//     4w^2 h = mu^2 h contracts by |mu|^2 and the quadratic one carries
//     |1 + mu|: away from mu = -1 this disk can be far larger than the
//     first, as (1 - |mu|^2) / |1 + mu|, and it catches the orbits by the
//     cardioid's neck thousands of passes sooner. The shadow tries radii
//     from 0.1 down and takes the largest disk it proves.
// For either disk, |z_N - w| <= |s_N - w| + sqrt(E_N).
// The checks' own doubles are padded: |w|, g, 4W^2, V, the right-hand side
// above, |s_N - w| and sqrt(E_N) are scaled up by 1 + 1e-14 (each is a few
// roundings of relative u), g gains 4e-15 for the rounding of w^2 + cd - w
// (four operations on values below 2) and for c - cd, and rho, rho^2 and
// 1 - 4W^2 are scaled down by 1 - 1e-14, as is the final sum.
#include "zorvik_client.h"

#if ZORVIK_X87_KERNEL

#include <emmintrin.h>

namespace {

// Pixels in flight: two per SSE2 register, three registers interleaved so
// that the others' operations fill each one's latency (two ran about 10 %
// slower, four no faster).
const int SHADOW_LANES = 6;
// Passes between two looks at a lane: its end, its failure, its disk.
const int SHADOW_BLOCK = 16;

// The fixed-point disk of a pixel, and the lanes' state between blocks.
struct shadow_lanes {
    alignas(16) double a[SHADOW_LANES], b[SHADOW_LANES];  // s_n
    alignas(16) double x[SHADOW_LANES], y[SHADOW_LANES];  // cd
    alignas(16) double e[SHADOW_LANES];                   // E_n
    alignas(16) double top[SHADOW_LANES];                 // the largest multiplier so far
    double wa[SHADOW_LANES], wb[SHADOW_LANES], rho[SHADOW_LANES];
    long passes[SHADOW_LANES];
    int col[SHADOW_LANES];                               // -1 for an idle lane
};

// The IEEE square root, without the library call a math-errno build keeps.
double root(double v)
{
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v)));
}

}   // namespace

int fixed_point_disk(double x, double y, double *wa, double *wb, double *rho)
{
    if (!(x * x + y * y <= 1))
        return 0;
    // w = (1 - sqrt(t)) / 2 with t = 1 - 4c, the root in the right half-plane.
    double tx = 1 - 4 * x, ty = -4 * y;
    double t = root(tx * tx + ty * ty);
    double sr = root((t + tx) / 2);
    if (!(sr > 0))
        return 0;
    double si = ty / (2 * sr);
    double a = (1 - sr) / 2, b = -si / 2;
    double w = root(a * a + b * b) * (1 + 1e-14);
    if (!(w + w < 1))
        return 0;
    double r = (1 - (w + w)) / 2 * (1 - 1e-14);
    double gx = ((a * a - b * b) + x) - a, gy = ((a + a) * b + y) - b;
    double g = root(gx * gx + gy * gy) * (1 + 1e-14) + 4e-15;
    if (!(g + 5e-19 <= r * r * (1 - 1e-14)))
        return 0;
    // A larger disk that two steps keep, where it exists.
    double w4 = (w + w) * (w + w) * (1 + 1e-14);
    double v = root((1 + (a + a)) * (1 + (a + a)) + (b + b) * (b + b)) * (1 + 1e-14);
    double gap = (1 - w4) * (1 - 1e-14);
    double r2 = 0.1;
    if (2 * w * v * r2 > gap)
        r2 = gap / (2 * w * v);
    for (int i = 0; i < 40 && r2 > r; i++, r2 *= 0.8) {
        double rest = ((2 * w * v * r2 + 4 * w * r2 * r2 + r2 * r2 * r2) * r2 + 3 * g + 1.5e-18) *
                      (1 + 1e-14);
        if (r2 * gap >= rest) {
            r = r2;
            break;
        }
    }
    *wa = a;
    *wb = b;
    *rho = r;
    return 1;
}

// Starts the next candidate that has a disk in lane k, or leaves the lane
// idle at c = 0, where it stays at 0. A candidate without one is the
// kernel's.
static void shadow_fill(shadow_lanes *l, int k, const long double *xs, double y, const int *cand,
                        int ncand, int *next, int *cols, int *n)
{
    l->a[k] = l->b[k] = l->e[k] = l->top[k] = 0;
    l->passes[k] = 0;
    l->x[k] = l->y[k] = 0;
    l->col[k] = -1;
    while (*next < ncand) {
        int col = cand[(*next)++];
        double x = (double)xs[col];
        if (fixed_point_disk(x, y, &l->wa[k], &l->wb[k], &l->rho[k])) {
            l->x[k] = x;
            l->y[k] = y;
            l->col[k] = col;
            return;
        }
        cols[(*n)++] = col;
    }
}

// SHADOW_BLOCK passes of every lane, in SHADOW_LANES / 2 registers of two.
static void shadow_block(shadow_lanes *l)
{
    const int regs = SHADOW_LANES / 2;
    const __m128d two = _mm_set1_pd(2), k1 = _mm_set1_pd(4 + 0x1p-16),
                  k2 = _mm_set1_pd(0x1p20 + 4), k3 = _mm_set1_pd(5e-24);
    __m128d a[regs], b[regs], e[regs], top[regs];
    for (int v = 0; v < regs; v++) {
        a[v] = _mm_load_pd(l->a + 2 * v);
        b[v] = _mm_load_pd(l->b + 2 * v);
        e[v] = _mm_load_pd(l->e + 2 * v);
        top[v] = _mm_load_pd(l->top + 2 * v);
    }
    for (int pass = 0; pass < SHADOW_BLOCK; pass++) {
        for (int v = 0; v < regs; v++) {
            __m128d aa = _mm_mul_pd(a[v], a[v]), bb = _mm_mul_pd(b[v], b[v]);
            __m128d q = _mm_mul_pd(_mm_mul_pd(a[v], two), b[v]);
            __m128d m = _mm_add_pd(_mm_mul_pd(k1, _mm_add_pd(aa, bb)), _mm_mul_pd(k2, e[v]));
            top[v] = _mm_max_pd(m, top[v]);
            e[v] = _mm_add_pd(_mm_mul_pd(m, e[v]), k3);
            a[v] = _mm_add_pd(_mm_sub_pd(aa, bb), _mm_load_pd(l->x + 2 * v));
            b[v] = _mm_add_pd(q, _mm_load_pd(l->y + 2 * v));
        }
    }
    for (int v = 0; v < regs; v++) {
        _mm_store_pd(l->a + 2 * v, a[v]);
        _mm_store_pd(l->b + 2 * v, b[v]);
        _mm_store_pd(l->e + 2 * v, e[v]);
        _mm_store_pd(l->top + 2 * v, top[v]);
    }
}

// Whether lane k's orbit is caught in its pixel's disk.
static int shadow_caught(const shadow_lanes *l, int k)
{
    double dx = l->a[k] - l->wa[k], dy = l->b[k] - l->wb[k];
    double far = root(dx * dx + dy * dy) * (1 + 1e-14) + root(l->e[k]) * (1 + 1e-14);
    return far * (1 + 1e-14) <= l->rho[k];
}

int shadow_row(pixel *counts, const long double *xs, long double y, int count, const int *cand,
               int ncand, int *cols, int n)
{
    shadow_lanes l;
    const double yd = (double)y;
    int next = 0, busy = 0;
    for (int k = 0; k < SHADOW_LANES; k++) {
        shadow_fill(&l, k, xs, yd, cand, ncand, &next, cols, &n);
        busy += l.col[k] >= 0;
    }
    while (busy) {
        shadow_block(&l);
        for (int k = 0; k < SHADOW_LANES; k++) {
            if (l.col[k] < 0)
                continue;
            l.passes[k] += SHADOW_BLOCK;
            if (!(l.top[k] <= 7.96))
                cols[n++] = l.col[k];
            else if (l.passes[k] >= count || shadow_caught(&l, k))
                counts[l.col[k]] = 0;
            else
                continue;
            shadow_fill(&l, k, xs, yd, cand, ncand, &next, cols, &n);
            busy -= l.col[k] < 0;
        }
    }
    return n;
}

#endif
