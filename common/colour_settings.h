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

// Left as it is made, a record colours as the bands do, with no gradient
// (stops 0) until a palette is set.
struct colour_settings {
    colouring_kind colouring = COLOURING_BANDS;
    long cycle_length = 64;          // passes per turn of the gradient, at least 2
    long cycle_offset = 0;           // passes the gradient is shifted by
    int stops = 0;                   // colours of the gradient, 2 to 32
    pixel stop[PALETTE_STOPS_MAX] = {};  // 0x00RRGGBB, stop k at k * cycle_length / stops
    int smooth = 0;                  // 1: the fractional escape count too
    int samples = 1;                 // samples a pixel along each axis, 1 to 8
    frame_format format = FRAME_GIF;  // GIF: a gradient is held to 255 colours
};

// Today's colouring (bands, one sample, GIF frames) with the first
// built-in palette ready for a cycle.
void colour_defaults(colour_settings *s);
// 1 when s colours as today's frames do: bands, one sample, GIF.
int colour_is_classic(const colour_settings *s);
// The palette as a work line carries it: "#RRGGBB,#RRGGBB,...".
std::string palette_text(const colour_settings *s);
// A palette setting: a built-in name (any case) or 2 to 32 "#RRGGBB"
// separated by blanks. 0, or -1 with the reason filled.
int parse_palette(const char *text, colour_settings *s, std::string *reason);
// The built-in palettes' names, for help texts; nullptr after the last.
const char *palette_name(int k);
