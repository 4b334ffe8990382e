// A plan's colour settings: COLOURING, PALETTE, CYCLE_LENGTH, CYCLE_OFFSET,
// SMOOTH, SAMPLES and FRAME_FORMAT, each kept as given and read here, so
// that a malformed one refuses the plan with one line instead of giving
// frames of another look than the one asked for.
#include "zorvik_server.h"
#include "numbers.h"

#include <climits>
#include <strings.h>

// A whole number from lo to hi, as given; -1 for anything else.
static int whole_in(const std::string &text, long lo, long hi, long *value)
{
    long long v;
    const char *end = scan_integer(text.c_str(), &v);
    if (end == text.c_str() || *end || v < lo || v > hi)
        return -1;
    *value = (long)v;
    return 0;
}

// One of two words in any case: 0 for the first, 1 for the second, -1 else.
static int one_of(const std::string &text, const char *first, const char *second)
{
    if (strcasecmp(text.c_str(), first) == 0)
        return 0;
    if (strcasecmp(text.c_str(), second) == 0)
        return 1;
    return -1;
}

int colour_from_plan(const plan_rec *p, colour_settings *out, char *why, size_t size)
{
    colour_defaults(out);
    int word;
    long v;
    if (!p->colouring.empty()) {
        if ((word = one_of(p->colouring, "BANDS", "CYCLE")) < 0) {
            snprintf(why, size, "Plan refused: COLOURING must be BANDS or CYCLE.");
            return -1;
        }
        out->colouring = word ? COLOURING_CYCLE : COLOURING_BANDS;
    }
    if (!p->palette.empty()) {
        std::string reason;
        if (parse_palette(p->palette.c_str(), out, &reason) < 0) {
            snprintf(why, size, "Plan refused: %s", reason.c_str());
            return -1;
        }
    }
    if (!p->cycle_length.empty()) {
        if (whole_in(p->cycle_length, 2, INT_MAX, &v) < 0) {
            snprintf(why, size, "Plan refused: CYCLE_LENGTH %.40s is not a whole number of at least 2.",
                     p->cycle_length.c_str());
            return -1;
        }
        out->cycle_length = v;
    }
    if (!p->cycle_offset.empty()) {
        if (whole_in(p->cycle_offset, INT_MIN, INT_MAX, &v) < 0) {
            snprintf(why, size, "Plan refused: CYCLE_OFFSET %.40s is not a whole number.", p->cycle_offset.c_str());
            return -1;
        }
        out->cycle_offset = v;
    }
    if (!p->smooth.empty()) {
        if ((word = one_of(p->smooth, "OFF", "ON")) < 0) {
            snprintf(why, size, "Plan refused: SMOOTH must be ON or OFF.");
            return -1;
        }
        out->smooth = word;
    }
    if (!p->samples.empty()) {
        if (whole_in(p->samples, 1, SAMPLES_MAX, &v) < 0) {
            snprintf(why, size, "Plan refused: SAMPLES %.40s is not a whole number from 1 to %d.",
                     p->samples.c_str(), SAMPLES_MAX);
            return -1;
        }
        out->samples = (int)v;
    }
    if (!p->frame_format.empty()) {
        if ((word = one_of(p->frame_format, "GIF", "PNG")) < 0) {
            snprintf(why, size, "Plan refused: FRAME_FORMAT must be GIF or PNG.");
            return -1;
        }
        out->format = word ? FRAME_PNG : FRAME_GIF;
    }
    // The mean of several samples has more colours than a GIF holds.
    if (out->samples > 1 && out->format == FRAME_GIF) {
        snprintf(why, size, "Plan refused: SAMPLES %d needs FRAME_FORMAT PNG: a GIF holds only 256 colours.",
                 out->samples);
        return -1;
    }
    // A client renders the samples of a frame at once.
    long long samples = (long long)p->width * p->height * out->samples * out->samples;
    if (samples > FRAME_PIXELS_MAX) {
        snprintf(why, size, "Plan refused: %d x %d pixels of %d x %d samples are more than the %ld a client renders.",
                 p->width, p->height, out->samples, out->samples, (long)FRAME_PIXELS_MAX);
        return -1;
    }
    return 0;
}
