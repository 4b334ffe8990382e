// The companion tools: zorvik_status watches a frame ledger, zorvik_animate
// turns the stored frames into one animated GIF. Both only read what the
// server writes; everything here works on plain buffers and streams so the
// tests can call it without a server.
#pragma once

#include "cmdline.h"
#include "zorvik_common.h"

#include <cstddef>
#include <cstdio>
#include <string>


// ledger_tally.cpp: counting a ledger.
//
// Every byte value is some state, so "invalid" can only mean a line the
// server's connection table does not have: a held byte whose line number is
// `maxconn` or more. With maxconn at LEDGER_LINES every byte is valid.
struct ledger_tally {
    long total;                    // bytes seen = frames
    long done;
    long open;
    long held;                     // held by a line below maxconn
    long invalid;                  // held by a line at or above maxconn
    long first_invalid;            // frame of the first invalid byte, -1 none
    int maxconn;                   // lines the server has, 1..LEDGER_LINES
    long line_frame[LEDGER_LINES]; // first frame held by each line, -1 none
    long line_frames[LEDGER_LINES]; // frames held by each line (more than one is a fault)
};

void tally_start(ledger_tally *t, int maxconn);
// Counts n more bytes, the first of them frame t->total.
void tally_bytes(ledger_tally *t, const unsigned char *bytes, size_t n);
// Counts the ledger read from `in` to its end. Returns 0, or -1 with a
// one-line reason in err: unreadable, empty, or longer than LEDGER_FRAMES_MAX.
int tally_stream(FILE *in, int maxconn, ledger_tally *t, char *err, size_t errlen);
// Reads and counts the ledger at `path`. Returns 0, or -1 with a one-line
// reason (without the path) in err: missing, not a regular file, unreadable,
// empty or too long.
int read_ledger(const char *path, int maxconn, ledger_tally *t, char *err, size_t errlen);

// input_file.cpp: opening what the tools read.
//
// Opens `path` for reading only when it is a regular file; its size goes to
// *size. The open itself never waits (a named pipe without a writer would
// hold it for ever). Returns the descriptor, or -1 with the reason in err.
int open_regular(const char *path, long long *size, char *err, size_t errlen);

// status_text.cpp: what zorvik_status prints.
#define STATUS_BAR_WIDTH 50
#define RATE_SAMPLES 60

// The last RATE_SAMPLES (time, done) pairs, one per redraw.
struct rate_window {
    double when[RATE_SAMPLES];
    long done[RATE_SAMPLES];
    int count;
    int next;
};

// "[###++....]": done as '#', held as '+', the rest open.
void progress_bar(const ledger_tally *t, char *out, size_t outlen);
// "1:23:45", or "--:--:--" when seconds is negative (unknown).
void format_duration(double seconds, char *out, size_t outlen);
void rate_add(rate_window *w, double when, long done);
// Frames done per second over the window; -1 until it can tell.
double rate_per_second(const rate_window *w);
// The whole report for one reading of the ledger, lines ending in '\n'.
// When watching, a line with the rate (-1 unknown) and the time left follows.
std::string status_text(const char *path, const ledger_tally *t, int watching, double rate);

// gif_frame.cpp: checking a stored frame and copying it into an animation.
//
// A stored frame is a GIF87a file with one image; check_frame finds its
// parts without decoding them, and every length it follows is checked
// against the end of the buffer.
struct gif_frame {
    int screen_width;
    int screen_height;
    int left;
    int top;
    int width;
    int height;
    int interlaced;
    const unsigned char *table;   // the image's colour table: its own or the global one
    int table_bits;               // table has 2^(table_bits + 1) entries
    int table_sorted;
    const unsigned char *data;    // LZW minimum code size, sub-blocks, terminator
    size_t data_len;
};

// 0 when buf holds a sound frame (f filled), -1 with the fault in `fault`.
// Sound includes image data that decodes to exactly the image's pixels.
int check_frame(const unsigned char *buf, size_t len, gif_frame *f, char *fault, size_t faultlen);

// lzw_decode.cpp: the image data of a frame, decoded.
//
// `data` is what gif_frame.data holds: the LZW minimum code size, the
// sub-blocks and their terminator. Returns 0 when the codes make exactly
// `npixels` pixels, each below `colours`, followed by the end code; -1 with
// the fault otherwise. The pixels go to `pixels` unless it is NULL.
int lzw_decode(const unsigned char *data, size_t len, int colours, unsigned char *pixels,
               long npixels, char *fault, size_t faultlen);

// GIF89a header, logical screen without a global table, and the
// application extension that loops for ever. Returns 0, or -1 on a write error.
int write_animation_head(FILE *out, int width, int height);
// Graphic control extension with `delay` hundredths of a second, then the
// frame's image with its colour table as the local one. 0 or -1.
int write_animation_frame(FILE *out, const gif_frame *f, int delay);
// The trailer. 0 or -1.
int write_animation_tail(FILE *out);
