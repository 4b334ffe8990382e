// The deep renderer's pixel arithmetic: perturbation from one reference
// orbit held as doubles, bilinear steps over it, scaled deltas below the
// range of double. Nothing here needs more than double arithmetic, so the
// same code builds for every machine and gives the same counts on each.
#pragma once

#include <string>
#include <vector>

// One bilinear step: from reference index m it takes delta to
// a * delta + b * dc, 2^level passes at once. It may be taken while
// |delta| * inv_radius + |dc| * inv_radius_c < 1 (|.| the sum of the
// absolute parts); an infinite inv_radius marks a step never taken.
struct bla_step {
    double ar, ai, br, bi;
    double inv_radius, inv_radius_c;
};

// The reference orbit and the tables built on it: the same for every frame
// of a plan.
struct deep_reference {
    // Z_m as (re, im) pairs for m = 0 .. last, so one 16-byte load fetches
    // both parts of an entry.
    std::vector<double> z;
    // e[m] = |Z_m|^2 - 4, worked out at the orbit's precision and then
    // rounded: near the escape radius |Z_m + delta|^2 rounds to 4 in double
    // while the sign of the difference is still known (see deep_kernel.cpp).
    std::vector<double> e;
    long last;   // the last index held: the orbit escaped there or its length ran out
    // levels[j - 1][i]: the step of 2^j passes from m = i * 2^j, for
    // every such step that ends at or before last.
    std::vector<std::vector<bla_step>> levels;
    // Below this |delta| (after its start or a rebase) a pixel is worked
    // one at a time, where bilinear steps and rescaling apply; above it in
    // vector lanes.
    double zone;
};

// Above this |Z_m + delta|^2 in double a pixel may escape: the exact test
// from e decides. Far above the rounding of either sum, so every pixel the
// exact test lets escape is caught by this one first.
static const double deep_near_radius = 4 - 0x1p-32;

// Builds levels and zone from z, e and last.
void deep_build_bla(deep_reference *ref);

// A frame's pixel offsets from the reference point, in double after
// multiplying by 2^shift: pixel (i, j) is at (x0 + i dx, y0 + j dy) 2^-shift.
struct deep_grid {
    double x0, y0, dx, dy;
    long shift;
    int width, height, count;
};

enum deep_isa { DEEP_ISA_SCALAR, DEEP_ISA_AVX2, DEEP_ISA_AVX512 };

// The best path this CPU runs, or the one ZORVIK_ISA names; -1 with the
// refusal's line in reason for a value that is not a path or that this CPU
// lacks.
int deep_isa_choose(deep_isa *isa, std::string *reason);
const char *deep_isa_name(deep_isa isa);

// Every pixel's remaining count, row by row, with `threads` threads (below 1
// counts as 1), and unless nullptr, where each escaping pixel escaped (z as
// re, im pairs; left alone for the others). The same for any path and
// thread count.
void deep_counts(int *counts, double *escapes, const deep_reference *ref, const deep_grid *grid, int threads,
                 deep_isa isa);

// 2^e for whole e, made from its bits: 0 below the normal range, infinity
// above it.
double deep_pow2(long e);


// The state of one pixel between passes.
struct deep_lane {
    double dr, di;  // delta = (dr, di) 2^-scale
    double cr, ci;  // dc = (cr, ci) 2^-cshift
    double u;       // 2^-scale, or 0 below the range of double
    double f;       // 2^(scale - cshift): dc in delta's units
    long scale, cshift;
    long m;         // the reference index
    long rem;       // the remaining count
    long index;     // the pixel's place in the frame
    int zoned;      // in the zone: one at a time, with bilinear steps
    double zr, zi;  // z where the pixel escaped
};

// A frame's series over the reference orbit (deep_series.cpp): every pixel
// starts at index skip, its delta A_1 dc + ... + A_K dc^K with A_j =
// (a[2j - 2], a[2j - 1]); a skip of 0 means none.
enum { DEEP_SERIES_TERMS = 8 };
struct deep_series {
    long skip;
    double a[2 * DEEP_SERIES_TERMS];
};
void deep_series_for(const deep_reference *ref, const deep_grid *grid, deep_series *s);

// Starts a pixel: its first pass (from z = 0, which always passes) is made,
// and with a series (or nullptr) the passes it stands for.
void deep_lane_start(deep_lane *l, const deep_series *series, double cr, double ci, long shift, int count,
                     long index);
// Sets a started pixel's delta to the series' value at its dc.
void deep_series_apply(const deep_series *s, deep_lane *l);
// Runs the pixel one at a time until it ends (1: rem is its count) or it
// stands where the plain vector pass takes it (0): out of the zone, not
// near the escape radius, and needing no rebase.
int deep_lane_settle(const deep_reference *ref, deep_lane *l);

// Runs a settled or fresh pixel to its end; its remaining count.
int deep_lane_run(const deep_reference *ref, deep_lane *l);

// One thread's share of a frame: its pixels one by one from the rows it
// takes from the frame's queue (0 when none is left), and where each
// pixel's count goes.
struct deep_job;
int deep_job_next_pixel(deep_job *job, deep_lane *l);
void deep_job_finish(deep_job *job, const deep_lane *l);

// The vector paths (x86-64, each in a file built for its instruction set):
// the plain pass of settled pixels in 4 or 8 lanes; whatever else a pixel
// needs goes through deep_lane_settle.
struct deep_vector_ref {
    const double *z;
    long last;
    double zone;
};
void deep_run_avx2(const deep_reference *ref, const deep_vector_ref *v, deep_job *job);
void deep_run_avx512(const deep_reference *ref, const deep_vector_ref *v, deep_job *job);
