// How a frame's escape counts become colours: today's bands, or a gradient
// cycled along the escape count itself, with an optional fractional count
// and several samples a pixel. Pure functions over plain records, so the
// client, the single-frame renderer and the tests colour alike.
#pragma once

#include "colour_settings.h"

// log2 of a positive, finite, normal number from basic operations only, so
// that it rounds alike on every machine.
double plain_log2(double x);
// The fractional escape count of an orbit that passed the escape test
// `escaped` times, took `extra` passes more to get past SMOOTH_RADIUS, and
// ended at |z|^2 = r2 (beyond SMOOTH_RADIUS^2): from escaped + extra to
// escaped + extra + 1.
double smooth_count(long escaped, long extra, double r2);

// Today's colours: black inside, else one of 13 by remaining / count.
pixel band_colour(int remaining, int count);
// The colour of a pixel from its remaining count (0: inside, black) and,
// under smooth colouring, its fractional escape count.
pixel colour_of(const colour_settings *s, int count, int remaining, double smooth);
// The gradient's colour at a place of the cycle, 0 <= place < cycle_length.
pixel gradient_at(const colour_settings *s, double place);

// The mean of each n x n block of `wide` (n*width x n*height, row 0 first)
// into `out` (width x height), each channel rounded to nearest, halves up.
void average_samples(const pixel *wide, int n, int width, int height, pixel *out);
