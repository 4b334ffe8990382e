// One frame's work as the server hands it out and the client reads it: the
// record, the reply line that carries it, and the reader of that line. The
// server writes the line from the record and the client reads the record
// back, through these two routines only, so the two ends can't drift apart.
//
// Two forms of the line:
//   classic  ">> compute W,H,RS,RE,IS,IE,COUNT,N\r\n", every plan whose frame
//            the four double bounds describe and that sets nothing more;
//   named    ">> frame key=value ...\r\n", one field a setting, for frames
//            the doubles can't place and for settings the classic line has
//            no field for: the reference point as decimal text and the view
//            as offsets from it with exponents of their own. A reader
//            refuses a key it does not know and a missing one.
#pragma once

#include "colour_settings.h"

#include <cstddef>
#include <string>

// The longest reply line a client takes for the named form, without its
// CR LF: two centres of up to 20,000 digits and the rest of the fields.
#define WORK_LINE_MAX 65536

enum work_form { WORK_CLASSIC, WORK_NAMED };

// A number m * 2^e: m is 0 or 1 <= |m| < 2, so values far below the
// doubles' range keep 53 bits.
struct xfloat {
    double m;
    long e;
};

struct frame_work {
    enum work_form form;
    int width, height;
    // The view's bounds. A named line does not carry them: its reader fills
    // them from the reference point and the offsets as near as doubles go.
    double real_start, real_end, imaginary_start, imaginary_end;
    int count;
    int frame;  // the ledger's frame number, -1 when a classic line lacks it
    // Named form only.
    std::string centre_real, centre_imaginary;  // the reference point, decimal
    long precision;                             // the reference orbit's bits
    long orbit_length;                          // its passes: the plan's largest count
    struct xfloat x0, y0;                       // view start minus the reference point
    struct xfloat dx, dy;                       // one sample: width / (W samples), height / (H samples)
    // How the frame is coloured and stored; a named line carries what
    // differs from the bands in GIF, so every client colours alike.
    colour_settings colour;
};

// The reply line of `w` with its ">> " and CR LF. A classic line gives its
// bounds with six decimals where that moves none of them by more than a
// thousandth of a pixel and its text fits a classic reader, and with 17
// significant digits otherwise. Its length, or -1 when the line would be
// longer than a client reads (REPLY_LINE_MAX classic, WORK_LINE_MAX named).
int write_work_line(const frame_work *w, std::string *line);

// Reads the fields after the reply word (`word` "compute" or "frame") into
// `w`. 0, or -1 with what is wrong in `why` (to follow "Refused the
// compute line: "). A classic line needs its first seven values and four
// finite bounds; its frame number may be missing (-1).
int read_work_line(const char *word, const char *fields, frame_work *w, char *why, size_t size);

// The frame number, the eighth field of a classic line's fields, read
// even when the rest is refused; -1 when it is missing or not a number.
int frame_number(const char *fields);

// "%.17gp%ld" of x, and its reader: 0, or -1 unless `text` is exactly such
// a number with m 0 or 1 <= |m| < 2.
std::string xfloat_text(struct xfloat x);
int read_xfloat(const char *text, struct xfloat *x);

// The seven console lines of a frame's view, width, height and count, each
// label ending in the sixteenth column.
void print_view_lines(const double view[4], int width, int height, int count);
