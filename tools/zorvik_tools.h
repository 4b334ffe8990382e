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
#include <vector>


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
// The same reading, keeping the ledger's bytes in `bytes` as well.
int read_ledger_bytes(const char *path, int maxconn, ledger_tally *t, std::string *bytes, char *err,
                      size_t errlen);

// format_text.cpp: formatting for the routines that leave printing to callers.
//
// Writes the fault into fault[faultlen] and returns -1, so a check can say
// `return fault_at(...)` where it finds the fault.
int fault_at(char *fault, size_t faultlen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the formatted text to s, however long it is.
void add_format(std::string &s, const char *format, ...) __attribute__((format(printf, 2, 3)));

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
// Seconds until every frame is done at `rate` frames/s: 0 when none is
// left, -1 (unknown) while the rate is unknown or nothing moves.
double time_left(const ledger_tally *t, double rate);
// The whole report for one reading of the ledger, lines ending in '\n'.
// When watching, a line with the rate (-1 unknown) and the time left follows.
std::string status_text(const char *path, const ledger_tally *t, int watching, double rate);

// gif_frame.cpp: checking a stored frame and copying it into an animation.
//
// A stored frame is a GIF87a file with one image; check_frame finds its
// parts, checking every length it follows against the end of the buffer,
// and decodes the image data once to see that it makes the whole image.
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

// animation.cpp: the stored frames joined into one animation, used by
// zorvik_animate for its file and by the page for the animation so far.
//
// Hundredths of a second per frame unless asked otherwise: 25 frames a second.
#define ANIMATION_DELAY 4
#define FRAME_PATH_MAX 4200

// Reads the whole file into a fresh buffer (the caller frees it), if it is
// a regular file. Returns 0, or -1 with the reason in err.
int read_frame_file(const char *path, unsigned char **bytes, size_t *len, char *err, size_t errlen);
// The file of frame n under `dir`, into path[FRAME_PATH_MAX].
void frame_path(const char *dir, long n, char *path);

enum frame_added {
    FRAME_WRITTEN = 0,
    FRAME_REFUSED = 1,   // not done, missing, damaged or of another size
};

struct animation {
    const char *dir;     // where the frame files are
    FILE *out;
    int delay;           // hundredths of a second per frame
    long written;
    int width;           // logical screen of the first frame written
    int height;
    long first;          // its number, -1 before it
    char fault[8192];    // why the last frame was refused
};

// The first frame at or after `from` that would start an animation: done
// in `ledger` and with a sound file under `dir`. -1 when there is none.
long first_sound_frame(const char *dir, const std::string &ledger, size_t from);

void animation_start(animation *a, const char *dir, FILE *out, int delay);
// Adds frame n, whose ledger byte is `state`; the first frame written
// also writes the head. FRAME_WRITTEN, FRAME_REFUSED (the reason in
// a->fault, nothing written) or -1 on a write error.
int animation_add(animation *a, long n, int state);

// page_state.cpp: what the page of `zorvik_status --serve` shows, one
// reading of the ledger at a time.
#define PAGE_ADDRESS "127.0.0.1"   // nothing is exposed unless asked
#define PAGE_RECENT 12             // latest done frames shown
#define PAGE_THREADS 64            // connections answered at once, one thread each
#define PAGE_PEER_CONNECTIONS 16   // connections one peer address may hold at once

struct page_snapshot {
    int readable;              // 1 when the ledger was read; else err says why
    char err[256];
    std::string ledger;        // its bytes, as read
    ledger_tally tally;
    double rate;               // frames done per second, -1 unknown
    long recent[PAGE_RECENT];  // the latest done frames, newest first
    int recent_count;
    long generation;           // moves on whenever the bytes or readability change
};

// The latest done frames in `now`, given the ledger `before` it and the
// frames shown then (an empty `before` for the first reading).
void note_recent(const std::string &before, const long *recent_before, int count_before,
                 const std::string &now, long *recent, int *count);
// Where the last n done frames of the ledger begin: the index of the
// first of them (0 when there are n or fewer).
size_t last_done_from(const std::string &ledger, long n);
// One reading of the ledger at time `now` into next: the rate from w, which
// it updates, and the latest frames carried on from prev (nullptr at first).
void page_read(const char *path, int maxconn, double now, rate_window *w, const page_snapshot *prev,
               page_snapshot *next);
// The reading as the JSON of /status.json; `path` names the ledger.
std::string status_json(const char *path, const page_snapshot *snap);
// "[ADDRESS:]PORT" with an IPv4 address (PAGE_ADDRESS when left out) and a
// port from 0 (any free one) to 65535. 0, or -1 when malformed.
int parse_listen_address(const char *text, char *addr, size_t addrlen, int *port);

// Whether a request's Host header (NAME or NAME:PORT) names this page: the
// address it is bound to, "localhost" too when that is a loopback address,
// the address the request came to (`local`) when bound to 0.0.0.0, or one
// of `names`, in any case. 1 or 0; a missing Host is refused.
int host_allowed(const char *host, const char *bound, const char *local,
                 const std::vector<std::string> &names);

// page_server.cpp: serving the page over HTTP, in threads of its own.
//
// Binds addr:port and starts answering; the frames are looked for in
// frames_dir. Returns the port bound (the chosen one for port 0), or -1
// with the reason in err.
int page_start(const char *addr, int port, const char *ledger_path, const char *frames_dir,
               char *err, size_t errlen);
// A further name the page answers to (see host_allowed); before page_start.
void page_allow_host(const char *name);
// Hands a new reading to the handlers; the page shows it from now on.
void page_publish(const page_snapshot *snap);
