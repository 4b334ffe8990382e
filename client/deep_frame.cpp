// A deep frame from its work: the pixel offsets scaled into the range of
// double, the counts from the kernel, and the colours the frame's settings
// ask for, over samples where there are several a pixel.
#include "deep.h"

#include <vector>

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

// The fractional escape count of a pixel that escaped at z after
// `escaped` passes: the orbit is followed on in doubles, from the
// reference point's double and the pixel's offset, to SMOOTH_RADIUS.
static double smooth_at(double zr, double zi, double cr, double ci, long escaped)
{
    long extra = 0;
    double r2 = zr * zr + zi * zi;
    while (!(r2 > SMOOTH_RADIUS * SMOOTH_RADIUS) && extra < 64) {
        double t = zr * zi;
        zr = (zr * zr - zi * zi) + cr;
        zi = (t + t) + ci;
        r2 = zr * zr + zi * zi;
        extra++;
    }
    return smooth_count(escaped, extra, r2);
}

int deep_render(pixel *buffer, int *counts, const frame_work *w, int threads, deep_isa isa, std::string *reason)
{
    std::shared_ptr<const deep_reference> ref =
        deep_reference_for(w->centre_real, w->centre_imaginary, w->precision, w->orbit_length, reason);
    if (!ref)
        return -1;
    if (w->width <= 0 || w->height <= 0)
        return 0;
    const colour_settings *colour = &w->colour;
    int n = colour->samples >= 1 && colour->samples <= SAMPLES_MAX ? colour->samples : 1;
    // The samples of a pixel lie on a grid n times finer, from its corner;
    // the line's steps are that grid's, worked out exactly by the server,
    // so a frame of n x n samples is the mean of the frame n times its size.
    frame_work samples = *w;
    samples.width = w->width * n;
    samples.height = w->height * n;
    deep_grid grid;
    deep_grid_for(&samples, &grid);
    size_t wide = (size_t)samples.width * (size_t)samples.height;
    std::vector<int> own;
    if (!counts) {
        own.resize(wide);
        counts = own.data();
    }
    std::vector<double> escapes(colour->smooth ? 2 * wide : 0);
    deep_counts(counts, colour->smooth ? escapes.data() : nullptr, ref.get(), &grid, threads, isa);
    std::vector<pixel> colours(n > 1 ? wide : 0);
    pixel *out = n > 1 ? colours.data() : buffer;
    const double pr = ref->z.size() > 2 ? ref->z[2] : 0, pi = ref->z.size() > 3 ? ref->z[3] : 0;
    for (size_t k = 0; k < wide; k++) {
        double smooth = 0;
        if (colour->smooth && counts[k] > 0) {
            size_t i = k % (size_t)samples.width, j = k / (size_t)samples.width;
            double cr = pr + (grid.x0 + (double)i * grid.dx) * deep_pow2(-grid.shift);
            double ci = pi + (grid.y0 + (double)j * grid.dy) * deep_pow2(-grid.shift);
            smooth = smooth_at(escapes[2 * k], escapes[2 * k + 1], cr, ci, (long)w->count - counts[k]);
        }
        out[k] = colour_of(colour, w->count, counts[k], smooth);
    }
    if (n > 1)
        average_samples(colours.data(), n, w->width, w->height, buffer);
    return 0;
}
