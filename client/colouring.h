// How a frame's escape counts become colours: today's bands, or a gradient
// cycled along the escape count itself, with an optional fractional count
// and several samples a pixel. Pure functions over plain records, so the
// client, the single-frame renderer and the tests colour alike.
#pragma once

#include <cstdint>
#include <string>

// The pixel buffer holds width x height colours 0x00RRGGBB, row 0 (at
// imaginary_start) first and topmost.
typedef uint32_t pixel;

enum colouring_kind {
    COLOURING_BANDS,  // 13 colours by remaining count / count
    COLOURING_CYCLE,  // a gradient repeating every cycle_length passes
};
enum frame_format { FRAME_GIF, FRAME_PNG };

#define PALETTE_STOPS_MAX 32
#define SAMPLES_MAX 8
// Where a smooth count's orbit is followed to after it escaped.
#define SMOOTH_RADIUS 256.0

struct colour_settings {
    colouring_kind colouring;
    long cycle_length;               // passes per turn of the gradient, at least 2
    long cycle_offset;               // passes the gradient is shifted by
    int stops;                       // colours of the gradient, 2 to 32
    pixel stop[PALETTE_STOPS_MAX];   // 0x00RRGGBB, stop k at k * cycle_length / stops
    int smooth;                      // 1: the fractional escape count too
    int samples;                     // samples a pixel along each axis, 1 to 8
    frame_format format;             // GIF: a gradient is held to 255 colours
};

// Today's colouring: bands, one sample, GIF frames.
void colour_defaults(colour_settings *s);
// A palette setting: a built-in name (any case) or 2 to 32 "#RRGGBB"
// separated by blanks. 0, or -1 with the reason filled.
int parse_palette(const char *text, colour_settings *s, std::string *reason);
// The built-in palettes' names, for help texts; nullptr after the last.
const char *palette_name(int k);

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
