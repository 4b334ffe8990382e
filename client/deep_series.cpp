// A series over the reference orbit that takes every pixel of a shallow
// deep frame past the first passes at once.
//
// Before its first rebase a pixel's delta is a function of its dc alone:
// delta_1 = dc, delta_{n+1} = 2 Z_n delta_n + delta_n^2 + dc. Its Taylor
// polynomial of degree K,
//     P_n(dc) = A_{n,1} dc + ... + A_{n,K} dc^K,
// follows from the same step, term by term:
//     A_{n+1,1} = 2 Z_n A_{n,1} + 1,
//     A_{n+1,j} = 2 Z_n A_{n,j} + sum_{i=1}^{j-1} A_{n,i} A_{n,j-i}.
// Bilinear steps are exact to double only while |delta| < 2^-53 |2 Z|,
// which a frame wider than about 2^-60 never has; the series keeps the
// squares, so there it skips the hundreds or thousands of passes the
// pixels make before the reference nears 0.
//
// How far it may go is worked out for the frame, from the largest |dc| of
// its pixels, R. The rest T_n = delta_n - P_n is bounded on |dc| <= R by
// t_n, with t_1 = 0 and
//     t_{n+1} = 2 |Z_n| t_n + H_n + 2 p_n t_n + t_n^2,
// where p_n = sum_j |A_{n,j}| R^j bounds |P_n| and H_n = sum over degrees
// d = K+1 .. 2K of |sum_{i+j=d} A_{n,i} A_{n,j}| R^d bounds the terms of
// P_n^2 the polynomial drops. The series stands in for the passes up to
// index n when, for every m < n, |Z_m| >= 2 (p_m + t_m) (so
// |Z_m + delta_m| >= |delta_m|: no rebase) and (|Z_m| + p_m + t_m)^2 stays
// below the escape test's radius, and when at n
//     t_n <= 2^-53 L,   L = |A_{n,1}| R - sum_{j>=2} |A_{n,j}| R^j.
// That makes the dropped part below the rounding of double for every pixel:
// T_n has a zero of order K + 1 at dc = 0, so at |dc| = rho it is at most
// (rho/R)^(K+1) t_n, while |P_n(dc)| >= (rho/R) L. The bounds are worked
// in double, each widened by a relative 2^-40 against their own rounding
// (and H_n's sums by their absolute rounding, as they may cancel). The
// coefficients themselves are rounded at every step, as the passes they
// stand for would round delta: measured against MPFR the series' delta is
// closer to the exact one than those passes' (about 20 units in the last
// place against 60 after a thousand passes).
//
// Everything is IEEE double arithmetic in a fixed order, so the skip and
// the polynomial are the same on every machine.
#include "deep_kernel.h"

#include <cmath>

static const double widen = 1 + 0x1p-40;
static const double narrow = 1 - 0x1p-40;
// Frames narrower than this start in the zone, where bilinear steps take
// over; the series' powers of R would leave the range of double there.
static const double series_radius_min = 0x1p-60;

static double modulus(double re, double im)
{
    return std::sqrt(re * re + im * im);
}

// The largest |dc| of the frame's pixels: at one of its corners.
static double frame_radius(const deep_grid *g)
{
    double u = deep_pow2(-g->shift), best = 0;
    double xs[2] = {g->x0, g->x0 + (double)(g->width - 1) * g->dx};
    double ys[2] = {g->y0, g->y0 + (double)(g->height - 1) * g->dy};
    for (double x : xs)
        for (double y : ys) {
            double r = modulus(x * u, y * u);
            best = r > best ? r : best;
        }
    return best * widen;
}

void deep_series_for(const deep_reference *ref, const deep_grid *grid, deep_series *s)
{
    enum { K = DEEP_SERIES_TERMS };
    s->skip = 0;
    double R = frame_radius(grid);
    if (!(R >= series_radius_min && R < 1) || grid->count < 2)
        return;
    double power[2 * K + 1];
    power[0] = 1;
    for (int d = 1; d <= 2 * K; d++)
        power[d] = power[d - 1] * R * widen;
    // a[2j], a[2j + 1]: A_{n,j+1}.
    double a[2 * K] = {1, 0}, next[2 * K];
    double t = 0;
    long limit = ref->last < grid->count ? ref->last : grid->count;
    for (long n = 1;; n++) {
        double p = 0, rest = 0;
        for (int j = 0; j < K; j++) {
            double term = modulus(a[2 * j], a[2 * j + 1]) * power[j + 1];
            p += term;
            if (j > 0)
                rest += term;
        }
        p *= widen;
        double low = (modulus(a[0], a[1]) * R * narrow - rest * widen) * narrow;
        if (t <= 0x1p-53 * low) {
            s->skip = n;
            for (int i = 0; i < 2 * K; i++)
                s->a[i] = a[i];
        }
        if (n >= limit)
            break;
        double zr = ref->z[2 * n], zi = ref->z[2 * n + 1];
        double zm = modulus(zr, zi), reach = (p + t) * widen;
        if (!(zm * narrow >= 2 * reach) || !((zm + reach) * (zm + reach) * widen < deep_near_radius))
            break;
        double h = 0;
        for (int d = K + 1; d <= 2 * K; d++) {
            double sr = 0, si = 0, size = 0;
            for (int i = d - K; i <= K; i++) {
                const double *x = a + 2 * (i - 1), *y = a + 2 * (d - i - 1);
                sr += x[0] * y[0] - x[1] * y[1];
                si += x[0] * y[1] + x[1] * y[0];
                size += modulus(x[0], x[1]) * modulus(y[0], y[1]);
            }
            // The sum's roundings, a few to each of its at most K terms,
            // err by less than 4K 2^-53 of the sizes it adds.
            h += (modulus(sr, si) * widen + size * (4 * K * 0x1p-53)) * power[d];
        }
        t = ((2 * zm * t + h) + (2 * p * t + t * t)) * widen * widen;
        for (int j = 0; j < K; j++) {
            double sr = 2 * (zr * a[2 * j] - zi * a[2 * j + 1]), si = 2 * (zr * a[2 * j + 1] + zi * a[2 * j]);
            for (int i = 0; i < j; i++) {
                const double *x = a + 2 * i, *y = a + 2 * (j - 1 - i);
                sr += x[0] * y[0] - x[1] * y[1];
                si += x[0] * y[1] + x[1] * y[0];
            }
            next[2 * j] = sr;
            next[2 * j + 1] = si;
        }
        next[0] += 1;
        for (int i = 0; i < 2 * K; i++)
            a[i] = next[i];
        if (!(t < __DBL_MAX__))
            break;
    }
    if (s->skip < 2)
        s->skip = 0;
}

void deep_series_apply(const deep_series *s, deep_lane *l)
{
    enum { K = DEEP_SERIES_TERMS };
    double u = deep_pow2(-l->cshift);
    double cr = l->cr * u, ci = l->ci * u;
    double pr = s->a[2 * K - 2], pi = s->a[2 * K - 1];
    for (int j = K - 2; j >= 0; j--) {
        double qr = (pr * cr - pi * ci) + s->a[2 * j], qi = (pr * ci + pi * cr) + s->a[2 * j + 1];
        pr = qr;
        pi = qi;
    }
    l->dr = pr * cr - pi * ci;
    l->di = pr * ci + pi * cr;
}
