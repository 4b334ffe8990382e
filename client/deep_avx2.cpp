// The deep renderer's vector pass four doubles wide (AVX2); this file alone
// is built for that instruction set, and runs only where the CPU has it.
#include "deep_lanes.h"

#include <immintrin.h>

namespace {

struct avx2 {
    enum { lanes = 4 };
    typedef __m256d d;
    static d set(double x) { return _mm256_set1_pd(x); }
    static d load(const double *p) { return _mm256_load_pd(p); }
    static void store(double *p, d x) { _mm256_store_pd(p, x); }
    static d add(d a, d b) { return _mm256_add_pd(a, b); }
    static d sub(d a, d b) { return _mm256_sub_pd(a, b); }
    static d mul(d a, d b) { return _mm256_mul_pd(a, b); }
    // A mask: all ones in a lane where it holds.
    typedef __m256d m;
    static m gt(d a, d b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static m lt(d a, d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static m or_m(m a, m b) { return _mm256_or_pd(a, b); }
    static unsigned bits(m a) { return (unsigned)_mm256_movemask_pd(a); }
    static __m128d entry(uintptr_t at, uintptr_t off) { return _mm_load_pd((const double *)(at + off)); }
    // Lane k's entry, at at[k] + off bytes, its (re, im) pair in one load;
    // lanes 0 and 2 share one register, 1 and 3 the other, so unpacking
    // gives the lanes in order.
    static void orbit(const uintptr_t *at, uintptr_t off, d *re, d *im)
    {
        __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(entry(at[0], off)), entry(at[2], off), 1);
        __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(entry(at[1], off)), entry(at[3], off), 1);
        *re = _mm256_unpacklo_pd(a, b);
        *im = _mm256_unpackhi_pd(a, b);
    }
};

}   // namespace

void deep_run_avx2(const deep_reference *ref, const deep_vector_ref *v, deep_job *job)
{
    deep_run_lanes<avx2>(ref, v, job);
}
