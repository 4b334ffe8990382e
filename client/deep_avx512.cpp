// The deep renderer's vector pass eight doubles wide (AVX-512); this file
// alone is built for that instruction set, and runs only where the CPU has
// it.
#include "deep_lanes.h"

#include <immintrin.h>

namespace {

struct avx512 {
    enum { lanes = 8 };
    typedef __m512d d;
    static d set(double x) { return _mm512_set1_pd(x); }
    static d load(const double *p) { return _mm512_load_pd(p); }
    static void store(double *p, d x) { _mm512_store_pd(p, x); }
    static d add(d a, d b) { return _mm512_add_pd(a, b); }
    static d sub(d a, d b) { return _mm512_sub_pd(a, b); }
    static d mul(d a, d b) { return _mm512_mul_pd(a, b); }
    typedef __mmask8 m;
    static m gt(d a, d b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static m lt(d a, d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static m or_m(m a, m b) { return (m)(a | b); }
    static unsigned bits(m a) { return a; }
    // Lane k's (re, im) pair in one load each; the even lanes fill one
    // register and the odd the other, so unpacking gives the lanes in order.
    static __m128d entry(uintptr_t at, uintptr_t off) { return _mm_load_pd((const double *)(at + off)); }
    static __m256d pairs(const uintptr_t *at, uintptr_t off, int first)
    {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(entry(at[first], off)), entry(at[first + 2], off), 1);
    }
    // Lane k's entry, at at[k] + off bytes.
    static void orbit(const uintptr_t *at, uintptr_t off, d *re, d *im)
    {
        // The masked forms with every lane set say the same without an
        // undefined pass-through register.
        const __m512d zero = _mm512_setzero_pd();
        __m512d a = _mm512_mask_insertf64x4(zero, 0xff, zero, pairs(at, off, 0), 0);
        a = _mm512_mask_insertf64x4(a, 0xff, a, pairs(at, off, 4), 1);
        __m512d b = _mm512_mask_insertf64x4(zero, 0xff, zero, pairs(at, off, 1), 0);
        b = _mm512_mask_insertf64x4(b, 0xff, b, pairs(at, off, 5), 1);
        *re = _mm512_mask_unpacklo_pd(a, 0xff, a, b);
        *im = _mm512_mask_unpackhi_pd(a, 0xff, a, b);
    }
};

}   // namespace

void deep_run_avx512(const deep_reference *ref, const deep_vector_ref *v, deep_job *job)
{
    deep_run_lanes<avx512>(ref, v, job);
}
