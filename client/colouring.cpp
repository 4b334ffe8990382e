// Colours from escape counts. The gradient is worked out in integers where
// the place is a whole number of passes, so a place on a stop gets exactly
// the stop's colour on every machine; fractional places use IEEE basic
// operations in a fixed order (this file is built without contraction).
#include "colouring.h"

#include <bit>

static const pixel band_colours[13] = {
    0x000033, 0x000066, 0x000099, 0x0000AA, 0x0033AA, 0x0066AA, 0x0099AA,
    0x339900, 0x669900, 0x999900, 0x996600, 0xAA3300, 0xAA0000,
};

pixel band_colour(int remaining, int count)
{
    if (remaining == 0)
        return 0x000000;
    long double ratio = (long double)remaining / (long double)count;
    long double scaled = ratio * 12;
    // Truncated toward zero by comparisons, which are exact: a conversion
    // switches the x87 rounding mode there and back for every pixel, and
    // that costs more than the passes of a pixel that escapes at once.
    // scaled lies between 0 and 12.
    int index = 0;
    for (int step = 8; step > 0; step /= 2)
        if (index + step <= 12 && scaled >= index + step)
            index += step;
    return band_colours[index];
}

double plain_log2(double x)
{
    // x = m * 2^e with m in [sqrt(1/2), sqrt(2)), then ln m from the series
    // of 2 atanh(u), u = (m - 1) / (m + 1), |u| < 0.172: eleven terms reach
    // well below the rounding of a double.
    uint64_t bits = std::bit_cast<uint64_t>(x);
    int e = (int)((bits >> 52) & 0x7FF) - 1023;
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    if (m > 1.4142135623730951) {
        m = m * 0.5;
        e += 1;
    }
    double u = (m - 1) / (m + 1);
    double u2 = u * u;
    double series = 1.0 / 21;
    for (int k = 9; k >= 0; k--)
        series = series * u2 + 1.0 / (2 * k + 1);
    double ln_m = 2 * u * series;
    return (double)e + ln_m * 1.4426950408889634;
}

double smooth_count(long escaped, long extra, double r2)
{
    // log2 |z| lies in (8, 16] once |z| first passes 256; its log2 less
    // 3 is the fraction of a pass the orbit had gone beyond the radius.
    double log2_abs = 0.5 * plain_log2(r2);
    return (double)escaped + (double)extra + 1 - plain_log2(log2_abs / 8);
}

// A whole number of passes: exact in integers.
static pixel gradient_whole(const colour_settings *s, long place)
{
    const long n = s->stops, length = s->cycle_length;
    long t = place * n;
    long k = t / length, r = t - k * length;
    pixel a = s->stop[k], b = s->stop[(k + 1) % n];
    pixel out = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        long ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        // ca * (length - r) + cb * r over length, halves up.
        long num = ca * (length - r) + cb * r;
        out |= (pixel)((2 * num + length) / (2 * length)) << shift;
    }
    return out;
}

pixel gradient_at(const colour_settings *s, double place)
{
    long whole = (long)place;
    if ((double)whole == place)
        return gradient_whole(s, whole);
    const long n = s->stops;
    double t = place * (double)n;
    long k = (long)(t / (double)s->cycle_length);
    if (k >= n)
        k = n - 1;
    double frac = (t - (double)k * (double)s->cycle_length) / (double)s->cycle_length;
    pixel a = s->stop[k], b = s->stop[(k + 1) % n];
    pixel out = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        double ca = (double)((a >> shift) & 0xFF), cb = (double)((b >> shift) & 0xFF);
        double v = ca + (cb - ca) * frac + 0.5;
        long c = (long)v;
        if (c < 0)
            c = 0;
        if (c > 255)
            c = 255;
        out |= (pixel)c << shift;
    }
    return out;
}

// A GIF holds 256 colours: black and at most 255 places of the gradient.
// Places are held to the nearest lower of 255 evenly spaced ones unless the
// cycle has no more than 255 whole places anyway.
static double gif_place(const colour_settings *s, double place)
{
    if (!s->smooth && s->cycle_length <= 255)
        return place;
    long level = (long)(place * 255 / (double)s->cycle_length);
    if (level > 254)
        level = 254;
    return (double)level * (double)s->cycle_length / 255;
}

pixel colour_of(const colour_settings *s, int count, int remaining, double smooth)
{
    if (remaining == 0)
        return 0x000000;
    if (s->colouring == COLOURING_BANDS)
        return band_colour(remaining, count);
    const long length = s->cycle_length;
    double place;
    if (s->smooth) {
        double v = smooth + (double)s->cycle_offset;
        double turns = v / (double)length;
        long q = (long)turns;
        if ((double)q > turns)
            q--;
        place = v - (double)q * (double)length;
        if (place >= (double)length || place < 0)
            place = 0;
    } else {
        long e = (long)count - remaining;
        long p = (e + s->cycle_offset) % length;
        place = (double)(p < 0 ? p + length : p);
    }
    if (s->format == FRAME_GIF)
        place = gif_place(s, place);
    return gradient_at(s, place);
}

void average_samples(const pixel *wide, int n, int width, int height, pixel *out)
{
    const long wide_width = (long)width * n, samples = (long)n * n;
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++) {
            long sum[3] = {0, 0, 0};
            for (int b = 0; b < n; b++) {
                const pixel *row = wide + ((long)j * n + b) * wide_width + (long)i * n;
                for (int a = 0; a < n; a++) {
                    sum[0] += (row[a] >> 16) & 0xFF;
                    sum[1] += (row[a] >> 8) & 0xFF;
                    sum[2] += row[a] & 0xFF;
                }
            }
            pixel colour = 0;
            for (int c = 0; c < 3; c++)
                colour = colour << 8 | (pixel)((2 * sum[c] + samples) / (2 * samples));
            out[(long)j * width + i] = colour;
        }
}
