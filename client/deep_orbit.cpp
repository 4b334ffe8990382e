// The reference orbit of a deep plan, in MPFR, and a frame of it rendered.
//
// The orbit depends on the plan's point, precision and length alone, never
// on a frame, and it is kept from one frame to the next: rendering frames in
// any order, on any client, uses the same doubles. Each Z_m is rounded to
// the nearest double (MPFR rounds correctly, so alike everywhere); the
// orbit stops where it escapes (|Z|^2 > 4) or its length runs out.
#include "deep.h"

#include <mpfr.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

struct orbit_key {
    std::string centre_real, centre_imaginary;
    long precision, orbit_length;
};

std::mutex cache_lock;
orbit_key cached_key;
std::shared_ptr<const deep_reference> cached;

}   // namespace

static int compute_orbit(deep_reference *ref, const std::string &re, const std::string &im, long precision,
                         long length, std::string *reason)
{
    if (precision < 64)
        precision = 64;
    if (precision > 1L << 24)
        precision = 1L << 24;
    if (length < 1)
        length = 1;
    mpfr_t cr, ci, zr, zi, t;
    mpfr_inits2((mpfr_prec_t)precision, cr, ci, zr, zi, t, (mpfr_ptr)0);
    int result = 0;
    if (mpfr_set_str(cr, re.c_str(), 10, MPFR_RNDN) != 0 || mpfr_set_str(ci, im.c_str(), 10, MPFR_RNDN) != 0 ||
        !mpfr_number_p(cr) || !mpfr_number_p(ci)) {
        *reason = "the reference point is not a decimal number";
        result = -1;
    } else {
        mpfr_set_zero(zr, 1);
        mpfr_set_zero(zi, 1);
        ref->z.clear();
        ref->z.reserve(2 * (size_t)(length + 1));
        for (long m = 0;; m++) {
            double a = mpfr_get_d(zr, MPFR_RNDN), b = mpfr_get_d(zi, MPFR_RNDN);
            ref->z.push_back(a);
            ref->z.push_back(b);
            if (a * a + b * b > 4 || m == length) {
                ref->last = m;
                break;
            }
            // z <- z^2 + c, from the squares and the product of the parts.
            mpfr_mul(t, zr, zi, MPFR_RNDN);
            mpfr_sqr(zr, zr, MPFR_RNDN);
            mpfr_sqr(zi, zi, MPFR_RNDN);
            mpfr_sub(zr, zr, zi, MPFR_RNDN);
            mpfr_add(zr, zr, cr, MPFR_RNDN);
            mpfr_mul_2ui(zi, t, 1, MPFR_RNDN);
            mpfr_add(zi, zi, ci, MPFR_RNDN);
        }
    }
    mpfr_clears(cr, ci, zr, zi, t, (mpfr_ptr)0);
    return result;
}

std::shared_ptr<const deep_reference> deep_reference_for(const std::string &centre_real,
                                                         const std::string &centre_imaginary, long precision,
                                                         long orbit_length, std::string *reason)
{
    std::lock_guard<std::mutex> hold(cache_lock);
    if (cached && cached_key.centre_real == centre_real && cached_key.centre_imaginary == centre_imaginary &&
        cached_key.precision == precision && cached_key.orbit_length == orbit_length)
        return cached;
    std::shared_ptr<deep_reference> ref = std::make_shared<deep_reference>();
    if (compute_orbit(ref.get(), centre_real, centre_imaginary, precision, orbit_length, reason) != 0)
        return nullptr;
    deep_build_bla(ref.get());
    cached_key = {centre_real, centre_imaginary, precision, orbit_length};
    cached = ref;
    return cached;
}

// An xfloat times 2^k as a double (0 when it falls below the range).
static double scaled(xfloat x, long k)
{
    if (x.m == 0)
        return 0;
    long e = x.e + k;
    if (e < -1100)
        return 0;
    long half = e / 2;
    return x.m * deep_pow2(half) * deep_pow2(e - half);
}

// The largest binary exponent among the frame's offsets and extents.
static long span_exponent(const frame_work *w)
{
    long e = -(1L << 40);
    auto widen = [&](xfloat x, int n) {
        if (x.m == 0)
            return;
        long bits = 0;
        while (n >> bits)
            bits++;
        if (x.e + bits > e)
            e = x.e + bits;
    };
    widen(w->x0, 1);
    widen(w->y0, 1);
    widen(w->dx, w->width);
    widen(w->dy, w->height);
    return e;
}

void deep_grid_for(const frame_work *w, deep_grid *grid)
{
    long e = span_exponent(w);
    grid->shift = e < 0 ? -e : 0;
    grid->x0 = scaled(w->x0, grid->shift);
    grid->y0 = scaled(w->y0, grid->shift);
    grid->dx = scaled(w->dx, grid->shift);
    grid->dy = scaled(w->dy, grid->shift);
    grid->width = w->width;
    grid->height = w->height;
    grid->count = w->count;
}

int deep_render(pixel *buffer, int *counts, const frame_work *w, int threads, deep_isa isa, std::string *reason)
{
    std::shared_ptr<const deep_reference> ref =
        deep_reference_for(w->centre_real, w->centre_imaginary, w->precision, w->orbit_length, reason);
    if (!ref)
        return -1;
    if (w->width <= 0 || w->height <= 0)
        return 0;
    deep_grid grid;
    deep_grid_for(w, &grid);
    size_t n = (size_t)w->width * (size_t)w->height;
    std::vector<int> own;
    if (!counts) {
        own.resize(n);
        counts = own.data();
    }
    deep_counts(counts, ref.get(), &grid, threads, isa);
    for (size_t k = 0; k < n; k++)
        buffer[k] = band_colour(counts[k], w->count);
    return 0;
}
