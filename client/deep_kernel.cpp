// The deep renderer's passes, one pixel at a time, and the frame's rows
// shared out to threads and vector paths.
//
// A pixel at c = C + dc iterates its difference delta = z - Z_m from the
// reference orbit Z: delta <- 2 Z_m delta + delta^2 + dc, m <- m + 1, with
// the escape test |Z_m + delta|^2 > 4 before each pass. When
// |Z_m + delta| < |delta|, or the reference ends, the pixel rebases:
// delta <- Z_m + delta and m <- 0 (Z_0 = 0), so the difference stays small
// against the reference it follows and no second reference is needed.
//
// An orbit may pass closer to the escape radius than double resolves:
// |Z_m + delta|^2 then rounds to 4 though it lies above it, and the pixel
// would go on for many passes it never makes. So the test in double only
// says whether the pixel is near the radius (deep_near_radius); there the
// exact form decides,
//     |Z_m + delta|^2 - 4 = e_m + 2 Re(conj(Z_m) delta) + |delta|^2 > 0,
// with e_m = |Z_m|^2 - 4 from the orbit's own precision. A pixel near the
// radius that does not escape makes that pass here, one at a time, so the
// vector paths never meet the same pixel near the radius twice.
//
// Below the range of double delta and dc are held scaled: delta =
// (dr, di) 2^-scale and dc = (cr, ci) 2^-cshift, each scale a whole number
// of at least 0. A pass then reads
//     delta' = 2 Z delta + (dr 2^-scale) delta + dc 2^(scale - cshift)
// in the scaled units; the squares vanish into 0 where 2^-scale is below
// double, as they are below its rounding there. After each such pass the
// scale follows delta's size by exact powers of two (rescale).
//
// On frames too wide for bilinear steps a series over the reference
// (deep_series.cpp) takes every pixel past its first passes at once; the
// pixel then goes on from there as above.
//
// Every decision is the pixel's own: which path a pass takes depends only
// on its state, never on its neighbours, so the counts are the same on the
// scalar and vector paths, in any lane and with any number of threads. All
// of it is IEEE double arithmetic in the order written (the file is built
// with -ffp-contract=off), powers of two are made from their bits, and no
// library function is called in a pass.
#include "deep_kernel.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

double deep_pow2(long e)
{
    if (e < -1022)
        return 0;
    if (e > 1023)
        return __builtin_inf();
    uint64_t bits = (uint64_t)(e + 1023) << 52;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// The binary exponent of a positive finite x (-1023 for a subnormal).
static long exponent_of(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return (long)((bits >> 52) & 0x7ff) - 1023;
}

// x 2^k, exact while the result is normal; k may reach twice the range.
static double scale2(double x, long k)
{
    long half = k / 2;
    return x * deep_pow2(half) * deep_pow2(k - half);
}

static double magnitude1(double re, double im)
{
    return __builtin_fabs(re) + __builtin_fabs(im);
}

static void set_scale(deep_lane *l, long scale)
{
    l->scale = scale;
    l->u = deep_pow2(-scale);
    long fe = scale - l->cshift;
    l->f = deep_pow2(fe > 1023 ? 1023 : fe);
}

// Keeps scaled values about 1: a delta 2^-64 or below gets a scale of its
// own, and a scaled one that has grown is brought back, to none at all
// once plain doubles hold it.
static void rescale(deep_lane *l)
{
    double big = __builtin_fabs(l->dr) > __builtin_fabs(l->di) ? __builtin_fabs(l->dr) : __builtin_fabs(l->di);
    if (!(big > 0 && big <= __DBL_MAX__))
        return;
    long e = exponent_of(big), k;
    if (l->scale > 0 && e - l->scale >= -64)
        k = -l->scale;
    else if (l->scale > 0 && e > 32)
        k = -e;
    else if (e < -64)
        k = -e;
    else
        return;
    l->dr = scale2(l->dr, k);
    l->di = scale2(l->di, k);
    set_scale(l, l->scale + k);
}

// A pixel starts in the zone and goes back to it at every rebase; it
// leaves once its delta is a plain double above the zone. Outside it the
// delta only grows (a pass that would shrink it far is one where
// |Z + delta| < |delta|, a rebase), so it is not looked at there.
static int in_zone(const deep_reference *ref, deep_lane *l)
{
    if (l->zoned && l->scale == 0 && !(magnitude1(l->dr, l->di) < ref->zone))
        l->zoned = 0;
    return l->zoned;
}

// The exact escape test of a pixel near the radius, delta = (du, dv) in
// plain units.
static int escapes(const deep_reference *ref, long m, double du, double dv)
{
    double p = ref->z[2 * m] * du + ref->z[2 * m + 1] * dv;
    return ref->e[m] + ((p + p) + (du * du + dv * dv)) > 0;
}

static void rebase(deep_lane *l, double zr, double zi)
{
    l->dr = zr;
    l->di = zi;
    l->m = 0;
    l->zoned = 1;
    set_scale(l, 0);
}

// The longest bilinear step the pixel may take at m, or nullptr. Steps of
// 2^j passes start where m is a multiple of 2^j.
static const bla_step *bla_lookup(const deep_reference *ref, const deep_lane *l, long *passes)
{
    if (l->m == 0)
        return nullptr;
    int j = __builtin_ctzl((unsigned long)l->m);
    if (j > (int)ref->levels.size())
        j = (int)ref->levels.size();
    double dm = magnitude1(l->dr, l->di), cm = magnitude1(l->cr, l->ci) * l->f;
    double bound = deep_pow2(l->scale);
    for (; j >= 1; j--) {
        long step = 1L << j;
        size_t i = (size_t)(l->m >> j);
        if (step > l->rem || i >= ref->levels[j - 1].size())
            continue;
        const bla_step *s = &ref->levels[j - 1][i];
        if (dm * s->inv_radius + cm * s->inv_radius_c < bound) {
            *passes = step;
            return s;
        }
    }
    return nullptr;
}

// One pass in the zone: rescaled, then a bilinear step where one holds,
// else a plain scaled pass. 1 when the pixel escaped.
static int zone_pass(const deep_reference *ref, deep_lane *l)
{
    rescale(l);
    double zr0 = ref->z[2 * l->m], zi0 = ref->z[2 * l->m + 1];
    double du = l->dr * l->u, dv = l->di * l->u;
    double zr = zr0 + du, zi = zi0 + dv;
    double r2 = zr * zr + zi * zi;
    if (r2 > deep_near_radius && escapes(ref, l->m, du, dv)) {
        l->zr = zr;
        l->zi = zi;
        return 1;
    }
    double d2 = du * du + dv * dv;
    if (l->m == ref->last || r2 < d2) {
        rebase(l, zr, zi);
        return 0;
    }
    double cr = l->cr * l->f, ci = l->ci * l->f;
    long passes;
    const bla_step *s = bla_lookup(ref, l, &passes);
    if (s) {
        double nr = (s->ar * l->dr - s->ai * l->di) + (s->br * cr - s->bi * ci);
        double ni = (s->ar * l->di + s->ai * l->dr) + (s->br * ci + s->bi * cr);
        l->dr = nr;
        l->di = ni;
        l->m += passes;
        l->rem -= passes;
        return 0;
    }
    double t = zr0 * l->dr - zi0 * l->di, v = zr0 * l->di + zi0 * l->dr;
    double nr = ((t + t) + (du * l->dr - dv * l->di)) + cr;
    double w = du * l->di;
    double ni = ((v + v) + (w + w)) + ci;
    l->dr = nr;
    l->di = ni;
    l->m++;
    l->rem--;
    return 0;
}

void deep_lane_start(deep_lane *l, const deep_series *series, double cr, double ci, long shift, int count,
                     long index)
{
    l->index = index;
    l->cr = cr;
    l->ci = ci;
    l->cshift = shift;
    l->rem = count;
    l->m = 0;
    l->dr = 0;
    l->di = 0;
    l->zoned = 1;
    set_scale(l, shift);
    if (count <= 0)
        return;
    // From z = 0 the first pass always passes and leaves delta = dc.
    l->rem = count - 1;
    l->dr = cr;
    l->di = ci;
    l->m = 1;
    if (!series || series->skip < 2)
        return;
    long skip = series->skip < count ? series->skip : count;
    deep_series_apply(series, l);
    set_scale(l, 0);
    l->m = skip;
    l->rem = count - skip;
}

// The plain pass of a settled pixel, as every vector lane makes it:
// delta <- (Z_m + z) delta + dc with z = Z_m + delta, the sum the escape
// test has just made, so a pass costs eight products and ten sums. The
// factor 2 Z_m + delta comes without cancellation: a pass is made only when
// |z| >= |delta| (else the pixel rebases), and then |Z_m + z| >= 2|z| -
// |delta| >= max(|delta|, |Z_m| / 2), so both sums err by a few roundings
// of the factor itself.
static void plain_pass(const deep_reference *ref, deep_lane *l)
{
    double zr = ref->z[2 * l->m], zi = ref->z[2 * l->m + 1];
    double dr = l->dr, di = l->di;
    double sr = zr + (zr + dr), si = zi + (zi + di);
    l->dr = (sr * dr - si * di) + l->cr * l->f;
    l->di = (sr * di + si * dr) + l->ci * l->f;
    l->m++;
    l->rem--;
}

int deep_lane_settle(const deep_reference *ref, deep_lane *l)
{
    for (;;) {
        if (l->rem <= 0)
            return 1;
        if (in_zone(ref, l)) {
            if (zone_pass(ref, l))
                return 1;
            continue;
        }
        double zr = ref->z[2 * l->m] + l->dr, zi = ref->z[2 * l->m + 1] + l->di;
        double r2 = zr * zr + zi * zi;
        int near = r2 > deep_near_radius;
        if (near && escapes(ref, l->m, l->dr, l->di)) {
            l->zr = zr;
            l->zi = zi;
            return 1;
        }
        if (l->m == ref->last || r2 < l->dr * l->dr + l->di * l->di) {
            rebase(l, zr, zi);
            continue;
        }
        if (near) {
            plain_pass(ref, l);
            continue;
        }
        return 0;
    }
}

int deep_lane_run(const deep_reference *ref, deep_lane *l)
{
    while (!deep_lane_settle(ref, l))
        plain_pass(ref, l);
    return (int)l->rem;
}

// The rows of a frame, handed out in order to whichever thread asks; each
// thread takes its pixels from its current row one by one.
struct deep_queue {
    const deep_reference *ref;
    const deep_grid *grid;
    deep_series series;
    int *counts;
    double *escapes;
    std::atomic<int> next_row;
    deep_isa isa;
};

struct deep_job {
    deep_queue *queue;
    int row;      // the row being handed out, height when none is left
    int column;   // its next pixel
    double y;     // its scaled imaginary offset
};

int deep_job_next_pixel(deep_job *job, deep_lane *l)
{
    const deep_grid *g = job->queue->grid;
    if (job->column >= g->width) {
        job->row = job->queue->next_row.fetch_add(1);
        job->column = 0;
        if (job->row >= g->height) {
            job->row = g->height;
            return 0;
        }
        job->y = g->y0 + (double)job->row * g->dy;
    }
    if (job->row >= g->height)
        return 0;
    int i = job->column++;
    double x = g->x0 + (double)i * g->dx;
    deep_lane_start(l, &job->queue->series, x, job->y, g->shift, g->count, (long)job->row * g->width + i);
    return 1;
}

void deep_job_finish(deep_job *job, const deep_lane *l)
{
    job->queue->counts[l->index] = (int)l->rem;
    if (job->queue->escapes && l->rem > 0) {
        job->queue->escapes[2 * l->index] = l->zr;
        job->queue->escapes[2 * l->index + 1] = l->zi;
    }
}



static void run_scalar(const deep_reference *ref, deep_job *job)
{
    deep_lane l;
    while (deep_job_next_pixel(job, &l)) {
        deep_lane_run(ref, &l);
        deep_job_finish(job, &l);
    }
}

static void *run_thread(void *arg)
{
    deep_queue *queue = (deep_queue *)arg;
    deep_job job = {queue, 0, queue->grid->width, 0};
    switch (queue->isa) {
#if defined(__x86_64__)
    case DEEP_ISA_AVX512:
    case DEEP_ISA_AVX2: {
        const deep_reference *ref = queue->ref;
        deep_vector_ref v = {ref->z.data(), ref->last, ref->zone};
        if (queue->isa == DEEP_ISA_AVX512)
            deep_run_avx512(ref, &v, &job);
        else
            deep_run_avx2(ref, &v, &job);
        break;
    }
#endif
    default:
        run_scalar(queue->ref, &job);
        break;
    }
    return nullptr;
}

#define DEEP_THREADS_MAX 1024

void deep_counts(int *counts, double *escapes, const deep_reference *ref, const deep_grid *grid, int threads,
                 deep_isa isa)
{
    if (grid->width <= 0 || grid->height <= 0)
        return;
    deep_queue queue;
    queue.ref = ref;
    queue.grid = grid;
    deep_series_for(ref, grid, &queue.series);
    queue.counts = counts;
    queue.escapes = escapes;
    queue.next_row = 0;
    queue.isa = isa;
    if (threads > grid->height)
        threads = grid->height;
    if (threads > DEEP_THREADS_MAX)
        threads = DEEP_THREADS_MAX;
    // A helper that can't be started leaves its rows to the others; the
    // calling thread works until none is left, so the frame is whole.
    std::vector<pthread_t> helpers(threads > 1 ? (size_t)threads : 0);
    int started = 0;
    for (int t = 1; t < threads; t++)
        if (pthread_create(&helpers[started], nullptr, run_thread, &queue) == 0)
            started++;
    run_thread(&queue);
    for (int t = 0; t < started; t++)
        pthread_join(helpers[t], nullptr);
}

const char *deep_isa_name(deep_isa isa)
{
    switch (isa) {
    case DEEP_ISA_AVX512:
        return "avx512";
    case DEEP_ISA_AVX2:
        return "avx2";
    default:
        return "scalar";
    }
}

static int cpu_has(deep_isa isa)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (isa == DEEP_ISA_AVX512)
        return __builtin_cpu_supports("avx512f");
    if (isa == DEEP_ISA_AVX2)
        return __builtin_cpu_supports("avx2");
#endif
    return isa == DEEP_ISA_SCALAR;
}

int deep_isa_choose(deep_isa *isa, std::string *reason)
{
    const char *asked = getenv("ZORVIK_ISA");
    if (!asked || !*asked) {
        *isa = cpu_has(DEEP_ISA_AVX512) ? DEEP_ISA_AVX512 : cpu_has(DEEP_ISA_AVX2) ? DEEP_ISA_AVX2 : DEEP_ISA_SCALAR;
        return 0;
    }
    const deep_isa all[] = {DEEP_ISA_SCALAR, DEEP_ISA_AVX2, DEEP_ISA_AVX512};
    for (deep_isa each : all) {
        if (strcmp(asked, deep_isa_name(each)) != 0)
            continue;
        if (!cpu_has(each)) {
            *reason = std::string("ZORVIK_ISA=") + asked + ": this CPU can't run that path";
            return -1;
        }
        *isa = each;
        return 0;
    }
    *reason = std::string("ZORVIK_ISA=") + asked + ": not one of scalar, avx2, avx512";
    return -1;
}
