// The oracle of a geometric zoom, worked out in quadruple precision straight
// from the zoom's fixed point, for tests that check the views a plan gives.
// A test that includes it links quadmath.
#pragma once

#include <cmath>
#include <quadmath.h>

// Bound `i` (real start, real end, imaginary start, imaginary end) of frame
// n of the steady zoom from `first` toward `last` in `frames` frames: the
// width changes by r = R^(1/frames) per frame, R = last width / first width,
// about the fixed point p = (s_last - s R) / (1 - R), so s_n = p + (s - p) r^n.
inline double steady_bound(const double first[4], const double last[4], int frames, int i, int n)
{
    int a = i / 2 * 2;
    __float128 w = (__float128)first[a + 1] - first[a];
    __float128 w_last = (__float128)last[a + 1] - last[a];
    __float128 R = w_last / w;
    __float128 r = powq(R, 1 / (__float128)frames);
    __float128 p = ((__float128)last[i] - first[i] * R) / (1 - R);
    return (double)(p + (first[i] - p) * powq(r, n));
}

// Units in the last place of `want` between two doubles of one sign.
inline double ulps(double got, double want)
{
    return fabs(got - want) / (nextafter(fabs(want), INFINITY) - fabs(want));
}
