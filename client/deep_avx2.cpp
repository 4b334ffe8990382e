// The deep renderer's vector pass four doubles wide (AVX2); this file alone
// is built for that instruction set, and runs only where the CPU has it.
#include "deep_lanes.h"

#include <immintrin.h>

namespace {

struct avx2 {
    enum { lanes = 4 };
    typedef __m256d d;
    typedef __m256i i;
    static d set(double x) { return _mm256_set1_pd(x); }
    static i seti(long x) { return _mm256_set1_epi64x(x); }
    static d load(const double *p) { return _mm256_load_pd(p); }
    static i loadi(const int64_t *p) { return _mm256_load_si256((const __m256i *)p); }
    static void store(double *p, d x) { _mm256_store_pd(p, x); }
    static void storei(int64_t *p, i x) { _mm256_store_si256((__m256i *)p, x); }
    static d add(d a, d b) { return _mm256_add_pd(a, b); }
    static d sub(d a, d b) { return _mm256_sub_pd(a, b); }
    static d mul(d a, d b) { return _mm256_mul_pd(a, b); }
    static d abs(d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static i addi(i a, i b) { return _mm256_add_epi64(a, b); }
    static i subi(i a, i b) { return _mm256_sub_epi64(a, b); }
    static unsigned gt(d a, d b) { return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GT_OQ)); }
    static unsigned lt(d a, d b) { return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ)); }
    static unsigned eqi(i a, i b) { return (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b))); }
    // Lane k's (re, im) pair in one load each; lanes 0 and 2 share one
    // register, 1 and 3 the other, so unpacking gives the lanes in order.
    static void orbit(const double *z, i m, d *re, d *im)
    {
        alignas(32) int64_t at[4];
        _mm256_store_si256((__m256i *)at, m);
        __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(z + 2 * at[0])), _mm_load_pd(z + 2 * at[2]), 1);
        __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(z + 2 * at[1])), _mm_load_pd(z + 2 * at[3]), 1);
        *re = _mm256_unpacklo_pd(a, b);
        *im = _mm256_unpackhi_pd(a, b);
    }
};

}   // namespace

void deep_run_avx2(const deep_reference *ref, const deep_vector_ref *v, deep_job *job)
{
    deep_run_lanes<avx2>(ref, v, job);
}
