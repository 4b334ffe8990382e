// Points the escape-time loop is bound to leave black, told from c alone.
//
// Why: most black pixels of a frame lie in the main cardioid or the
// period-2 bulb, and near their edges an orbit takes many thousands of
// passes to settle, so the kernel spends most of a frame's passes on points
// whose colour is known in advance. known_inside says 1 only where a proof
// shows that the rounded orbit the loop computes at c = x + iy (the 80-bit
// coordinates the frame walk gives, so their own rounding is already in
// them) passes the escape test on every pass for ever: the remaining count
// then runs out, whatever the count, and the pixel is black. Near the edges
// it says 0: split_row hands the rest of the main cardioid to the shadow
// orbits of calc_shadow.cpp, and what they can't prove to the kernel.
//
// The rounded step. With u = 2^-64, a pass computes from z = a + ib the
// point F(z) = f(z) + e, f(z) = z^2 + c, where for |z| <= 1.42 and
// |c| <= 1.26:
//   - a*a, b*b each err by u times themselves, so p = a*a - b*b errs by at
//     most 2.01 u |z|^2, and the new a = p + x by 3.02 u |z|^2 + u |x|
//     <= 7.4 u;
//   - q = (a + a) * b errs by u |z|^2 (a + a is exact), the new b = q + y by
//     2.01 u |z|^2 + u |y| <= 5.4 u;
// so |e| <= 9.2 u < 5e-19 (an underflow adds at most 1e-4900), below
// eps = 1e-18. The test value p*p + q*q is |z|^4 within a relative 10 u, so
// every z with |z| <= 1.4128 passes it: 1.4128^4 = 3.984. The first pass
// maps z = 0 to c exactly.
//
// Main cardioid. c = mu/2 - mu^2/4 with m = |mu| < 1 has the attracting
// fixed point alpha = mu/2 with multiplier mu = 1 - sqrt(1 - 4c), and
// |mu|^2 = 1 + |t| - sqrt(2 (|t| + Re t)) with t = 1 - 4c. The test asks
// |c|^2 <= 0.34 and that formula, in doubles, at most 0.9998. Its error is
// below 1e-6: the parts of t err by under 1e-15 (x and y rounded to
// doubles, then 1 - 4c), so |t|, a vector's length, by under 3e-15; the
// last root's argument by under 1e-14, and a root moves by at most the
// square root of its argument's error. So m <= 1 - 9.9e-5 and |c| <=
// 0.5831. Then:
//   1. K, the points with bounded exact orbits, lies in |z| <= R =
//      (1 + sqrt(1 + 4|c|)) / 2 <= 1.4128: beyond R, |f(z)| - |z| >=
//      |z|^2 - |z| - |c| > 0 grows with |z|, and the orbit runs away.
//   2. Let A be the component of the interior of K that holds alpha. It
//      holds the critical point 0 and is simply connected, f maps it onto
//      itself with degree 2, and it contains the disk |z - alpha| < 1 - m:
//      there |f(z) - alpha| = |z - alpha| |z - alpha + mu| <= q |z - alpha|
//      with q = |z - alpha| + m < 1, so the orbit converges to alpha.
//   3. A Riemann map Phi from A to the unit disk with Phi(alpha) = 0 turns
//      f into a Blaschke product of degree 2, B(w) = k w (w - a)/(1 - a* w)
//      with |k| = 1, |a| = m (B'(0) = f'(alpha) = mu). So |B(w)| <=
//      T(r) = r (r + m)/(1 + m r) for |w| <= r. B's critical point
//      Phi(0) has modulus s = m / (1 + sqrt(1 - m^2)) and the critical
//      value Phi(c) = B(Phi(0)) modulus s^2.
//   4. Psi, the inverse of Phi (turned so that Psi'(0) > 0), has Psi'(0)
//      >= 1 - m (Schwarz, from the disk in 2) and |Psi'(w)| >= Psi'(0)
//      (1 - |w|)/(1 + |w|)^3 (Koebe distortion), and it maps a disk of
//      radius h about w inside the unit disk onto a set that holds the
//      disk of radius h |Psi'(w)| / 4 about Psi(w) (Koebe 1/4).
//   5. Let r = max(s^2, 1/4) and U = Psi(|w| <= r): U holds c and lies in A,
//      so in |z| <= 1.4128. For z in U, f(z) = Psi(w') with |w'| <= T(r) <
//      r, and the disk of radius h = r - T(r) about w' lies in |w| < r. So
//      F(z) stays in U when eps < h |Psi'(w')| / 4. For r = s^2 >= 1/4 that
//      bound is at least (1 - r)^2 (1 - m)^2 / 256 >= (1 - m)^3 / 1024 (as
//      1 - s^2 >= 1 - s >= sqrt(1 - m) / 2) > 9e-16; for r = 1/4 (then
//      m < 0.8) it is at least 0.0144 (1 - m)^2. Both exceed eps.
// So from the first pass on every z lies in U, and every test passes.
//
// Period-2 bulb. c near -1 has the 2-cycle p1 = (-1 + sqrt(d))/2, p2 =
// -1 - p1 with d = -3 - 4c (f(p1) = p2, f(p2) = p1) and c - p2 = -p1^2.
// f(p + h) = f(p) + 2ph + h^2, so with P1 >= |p1| and P2 >= |p2|, the
// rounded step maps |z - p2| <= r2 into |z - p1| <= r1 = 2 P2 r2 + r2^2 +
// eps, and |z - p1| <= r1 into |z - p2| <= r2 when 2 P1 r1 + r1^2 + eps <=
// r2. The test takes r2 = P1^2 >= |c - p2|, so the orbit starts in the
// second disk, and asks that both disks lie in |z| <= 1.41. Its doubles are
// padded: P1 and P2 by 1e-6 (d lies in the right half-plane, and the
// parts of its root, from |d| +- Re d, move by at most the square roots of
// those sums' errors, under 1e-7),
// each radius and the final sum by a relative 1e-12. A NaN or an infinity
// fails every comparison.
#include "zorvik_client.h"

#if ZORVIK_X87_KERNEL

#include <emmintrin.h>

// The IEEE square root, without the library call a math-errno build keeps.
static double root(double v)
{
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v)));
}

static int in_cardioid(double x, double y)
{
    if (!(x * x + y * y <= 0.34))
        return 0;
    double tx = 1 - 4 * x, ty = -4 * y;
    double t = root(tx * tx + ty * ty);
    return 1 + t - root(2 * (t + tx)) <= 0.9998;
}

static int in_bulb(double x, double y)
{
    double dx = x + 1;
    if (!(dx * dx + y * y <= 0.0625))
        return 0;
    double ex = -3 - 4 * x, ey = -4 * y;
    double e = root(ex * ex + ey * ey);
    double sx = root((e + ex) / 2), sy = root((e - ex) / 2);
    if (ey < 0)
        sy = -sy;
    double p1x = (sx - 1) / 2, p1y = sy / 2;
    double near = root(p1x * p1x + p1y * p1y) + 1e-6;
    double far = root((1 + p1x) * (1 + p1x) + p1y * p1y) + 1e-6;
    double r2 = near * near * (1 + 1e-12);
    double r1 = (2 * far * r2 + r2 * r2 + 1e-18) * (1 + 1e-12);
    return (2 * near * r1 + r1 * r1 + 1e-18) * (1 + 1e-12) <= r2 && far + r2 <= 1.41 &&
           near + r1 <= 1.41;
}

int known_inside(long double x, long double y)
{
    return in_cardioid((double)x, (double)y) || in_bulb((double)x, (double)y);
}

// The classic test for the main cardioid, with q = |c - 1/4|^2: whether a
// point is worth the shadow's try. Its rounding decides nothing but that.
static int near_cardioid(double x, double y)
{
    double q = (x - 0.25) * (x - 0.25) + y * y;
    return q * (q + (x - 0.25)) <= 0.25 * y * y;
}

int split_row(pixel *counts, const long double *xs, int width, long double y, int count, int *cols)
{
    const double row_y = (double)y;
    int n = 0, ncand = 0;
    int *cand = cols + width;
    // The main cardioid lies within |y| <= 0.65, the closed-form regions
    // within |y| <= 0.59: most rows far from the real axis need no test.
    if (!(row_y * row_y <= 0.43)) {
        for (int i = 0; i < width; i++)
            cols[i] = i;
        return width;
    }
    for (int i = 0; i < width; i++) {
        double x = (double)xs[i];
        if (in_cardioid(x, row_y) || in_bulb(x, row_y))
            counts[i] = 0;
        else if (near_cardioid(x, row_y))
            cand[ncand++] = i;
        else
            cols[n++] = i;
    }
    return shadow_row(counts, xs, y, count, cand, ncand, cols, n);
}

#endif
