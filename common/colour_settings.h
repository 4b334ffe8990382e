// How a plan colours its frames, as the server reads it from the plan and
// the client from a frame's work line: the colouring, the gradient and its
// cycle, the fractional count, the samples a pixel and the frames' format.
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
