// The deep renderer's oracle, for the fixture maker and the benchmark: a
// pixel's remaining count by brute force in MPFR, and an MPFR value as the
// work line's extended-exponent number.
#pragma once

#include "frame_work.h"

#include <mpfr.h>

// The remaining count of c = cr + i ci after the escape-time iteration at
// `bits` bits: |z|^2 > 4 is tested before each pass.
inline int mpfr_remaining(const mpfr_t cr, const mpfr_t ci, int count, long bits)
{
    mpfr_t zr, zi, t, u;
    mpfr_inits2(bits, zr, zi, t, u, (mpfr_ptr)0);
    mpfr_set_zero(zr, 1), mpfr_set_zero(zi, 1);
    int remaining = count;
    while (remaining > 0) {
        mpfr_sqr(t, zr, MPFR_RNDN), mpfr_sqr(u, zi, MPFR_RNDN), mpfr_add(t, t, u, MPFR_RNDN);
        if (mpfr_cmp_ui(t, 4) > 0)
            break;
        remaining--;
        mpfr_mul(t, zr, zi, MPFR_RNDN), mpfr_sqr(zr, zr, MPFR_RNDN), mpfr_sqr(u, zi, MPFR_RNDN);
        mpfr_sub(zr, zr, u, MPFR_RNDN), mpfr_add(zr, zr, cr, MPFR_RNDN);
        mpfr_mul_2ui(zi, t, 1, MPFR_RNDN), mpfr_add(zi, zi, ci, MPFR_RNDN);
    }
    mpfr_clears(zr, zi, t, u, (mpfr_ptr)0);
    return remaining;
}

inline xfloat mpfr_xfloat(const mpfr_t v)
{
    if (mpfr_zero_p(v))
        return {0, 0};
    long e;
    double d = mpfr_get_d_2exp(&e, v, MPFR_RNDN);
    return {2 * d, e - 1};
}
