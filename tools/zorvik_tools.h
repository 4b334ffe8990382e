// The companion tools: zorvik_status watches a frame ledger, zorvik_animate
// turns the stored frames into one animated GIF or a video. Both only read what the
// server writes; everything here works on plain buffers and streams so the
// tests can call it without a server.
#pragma once

#include "cmdline.h"
#include "colour_settings.h"
#include "gif_frame.h"
#include "zorvik_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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
    // The record of frame checks beside the ledger, when the server checks.
    int checked;                   // 1 when there is one
    long verified;                 // frames two renders agreed on
    long waiting;                  // frames waiting for a check, open in the ledger
    long barred;                   // addresses that lost a check
    char barred_list[256];         // the first of them, separated by ", "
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
// Counts the record of frame checks beside the ledger at `path`, if any.
void tally_checks(const char *path, ledger_tally *t);
// The same reading, keeping the ledger's bytes in `bytes` as well.
int read_ledger_bytes(const char *path, int maxconn, ledger_tally *t, std::string *bytes, char *err,
                      size_t errlen);

// format_text.cpp: formatting for the routines that leave printing to callers.
//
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
// What zorvik_animate shows while it encodes a video: on a terminal, with
// `bar` set, "[####......] 12 of 120 frames, 40.0 frames/s, 0:00:03 left";
// otherwise "encoded 12 of 120 frames, ...". `seconds` since the start.
void encode_progress(long done, long total, double seconds, int bar, char *out, size_t outlen);
// The whole report for one reading of the ledger, lines ending in '\n'.
// When watching, a line with the rate (-1 unknown) and the time left follows.
std::string status_text(const char *path, const ledger_tally *t, int watching, double rate);

// gif_frame.cpp: copying a checked frame (common/gif_frame.h) into an animation.
//
// GIF89a header, logical screen without a global table, and the
// application extension that loops for ever. Returns 0, or -1 on a write error.
int write_animation_head(FILE *out, int width, int height);
// Graphic control extension with `delay` hundredths of a second, then the
// frame's image with its colour table as the local one. 0 or -1.
int write_animation_frame(FILE *out, const gif_frame *f, int delay);
// The trailer. 0 or -1.
int write_animation_tail(FILE *out);
// The frame's colours (0x00RRGGBB) over its whole logical screen, row by
// row into rgb[screen_width * screen_height]; pixels the image leaves
// uncovered are black. Returns 0, or -1 with the fault.
int frame_colours(const gif_frame *f, uint32_t *rgb, char *fault, size_t faultlen);

// png_frame.cpp: a stored PNG frame.
//
// 0 when buf holds one whole frame as clients write it (8-bit RGB, IHDR,
// one run of IDAT, IEND, every length and CRC right, image data that
// inflates to exactly its rows), its size in *width and *height; -1 with
// the fault otherwise.
int check_png_frame(const unsigned char *buf, size_t len, int *width, int *height, char *fault,
                    size_t faultlen);
// A checked frame's colours (0x00RRGGBB), decoded by libpng, row by row
// into rgb[width * height]. 0, or -1 with the fault.
int png_frame_colours(const unsigned char *buf, size_t len, int width, int height, uint32_t *rgb,
                      char *fault, size_t faultlen);

// colour_reduce.cpp: a full-colour frame for a GIF.
//
// Brings the n colours of rgb to at most 256, in place: 1 when it had more
// and was reduced, 0 when it had 256 or fewer and is left as it was.
int reduce_colours(uint32_t *rgb, long n);

// animation.cpp: the stored frames joined into one animation, used by
// zorvik_animate for its file and by the page for the animation so far.
//
// Hundredths of a second per frame unless asked otherwise: 25 frames a second.
#define ANIMATION_DELAY 4
#define FRAME_PATH_MAX 4200

// Reads the whole file into a fresh buffer (the caller frees it), if it is
// a regular file. Returns 0, or -1 with the reason in err.
int read_frame_file(const char *path, unsigned char **bytes, size_t *len, char *err, size_t errlen);
// The file of frame n under `dir`, in the format (FRAME_GIF or FRAME_PNG)
// of its plan, into path[FRAME_PATH_MAX].
void frame_path(const char *dir, int format, long n, char *path);

enum frame_added {
    FRAME_WRITTEN = 0,
    FRAME_REFUSED = 1,   // not done, missing, damaged or of another size
};

struct animation {
    const char *dir;     // where the frame files are
    int format;          // theirs, FRAME_GIF or FRAME_PNG, from the plan's record
    long reduced;        // PNG frames that had more colours than a GIF holds
    FILE *out;
    int delay;           // hundredths of a second per frame
    long written;
    int width;           // logical screen of the first frame written
    int height;
    long first;          // its number, -1 before it
    char fault[8192];    // why the last frame was refused
};

// The first frame at or after `from` that would start an animation: done
// in `ledger` and with a sound file under `dir` in `format`. -1 when there
// is none.
long first_sound_frame(const char *dir, int format, const std::string &ledger, size_t from);

// The frames' format is read from the plan's record under `dir`.
void animation_start(animation *a, const char *dir, FILE *out, int delay);
// Adds frame n, whose ledger byte is `state`; the first frame written
// also writes the head. A PNG frame goes in with its colours reduced to
// 256 where it has more (counted in a->reduced). FRAME_WRITTEN, FRAME_REFUSED (the reason in
// a->fault, nothing written) or -1 on a write error.
int animation_add(animation *a, long n, int state);
// The same frames as animation_add takes, as colours: frame n's pixels
// (0x00RRGGBB, a->width x a->height) into *rgb, and it counts as written.
// FRAME_WRITTEN or FRAME_REFUSED (the reason in a->fault). Every format of
// stored frame is read here.
int animation_image(animation *a, long n, int state, std::vector<uint32_t> *rgb);

// video.cpp: an MP4 (H.264) or WebM (VP9) file made with libavcodec.
enum video_format { VIDEO_NONE, VIDEO_MP4, VIDEO_WEBM };

// The format an output's name asks for: VIDEO_MP4 for ".mp4", VIDEO_WEBM
// for ".webm" (in any case), VIDEO_NONE (an animated GIF) for anything else.
int video_format_of(const char *path);
// The quality scale of a format: its encoder's constant-quality number,
// lower is better, from 0 to the most, and the default.
int video_quality_max(int format);
int video_quality_default(int format);

struct video_settings {
    int format;            // VIDEO_MP4 or VIDEO_WEBM
    int width;             // the asked size; the frames' own when 0
    int height;
    int rate_num;          // frames per second as rate_num / rate_den
    int rate_den;
    int quality;           // within video_quality_max
};

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

struct video_out {
    AVFormatContext *format;
    AVCodecContext *codec;
    AVStream *stream;
    AVFrame *frame;        // the picture handed to the encoder, yuv420p
    AVPacket *packet;
    SwsContext *scale;     // to the asked size, when the frames differ from it
    SwsContext *convert;   // colours to yuv420p
    std::vector<uint32_t> scaled;
    int frame_width;       // the pictures put
    int frame_height;
    int width;             // the asked size
    int height;
    int video_width;       // what is encoded: the asked size, even
    int video_height;
    long frames;           // pictures encoded
};

// Opens the file at `path` for pictures of frame_width x frame_height,
// encoded at the settings' size, which yuv420p needs even: an odd side
// leaves out its last column or row. 0, or -1 with the reason in err;
// video_close frees what was made either way.
int video_open(video_out *v, const char *path, const video_settings *s, int frame_width,
               int frame_height, char *err, size_t errlen);
// Encodes one picture of frame_width x frame_height colours. 0 or -1.
int video_put(video_out *v, const uint32_t *rgb, char *err, size_t errlen);
// Drains the encoder and completes the file. 0 or -1.
int video_finish(video_out *v, char *err, size_t errlen);
void video_close(video_out *v);
// The video of every done frame of `ledger` (its bytes) under `dir`, the
// others left out as the page's animation leaves them, into the file at
// `path`. Returns the frames written, 0 when none is done, or -1 with the
// reason in err.
long video_of_frames(const char *dir, const std::string &ledger, const char *path, const video_settings *s,
                     char *err, size_t errlen);

// zoom_path.cpp: the steady zoom a plan makes and its frames' format,
// read from its record.
//
// In a steady zoom each frame is the one before scaled by a constant factor
// about a fixed point, which therefore sits at the same place on the
// screen in every frame. Per axis: that place as a part of the frame's
// width or height from column or row 0, and the factor per frame.
struct zoom_path {
    int width;             // the frames' size, as the plan gives it
    int height;
    int frames;
    double fixed[2];       // real, imaginary
    double ratio[2];       // frame n+1's width over frame n's
};

// Reads the record of the plan (frames.plan beside the ledger) and says
// whether its frames are a steady zoom. 0 with z filled, or -1 with the
// reason in why: no readable record, or frames that are not a steady zoom.
int read_zoom_path(const char *record, zoom_path *z, char *why, size_t whylen);
// The format of the frames under `dir`, from the record of their plan
// there: FRAME_PNG for FRAME_FORMAT PNG, FRAME_GIF otherwise, as for a
// record from before PNG frames or no record at all.
int plan_frame_format(const char *dir);
// m-th root of a positive ratio, to the last bit or so, from basic
// arithmetic alone so that every machine finds the same double.
double ratio_root(double ratio, long m);

// between.cpp: the frames between two rendered frames of a steady zoom.
//
// Into out (out_width x out_height) the view `step` of `steps` of the way
// from frame `from` toward frame `to` (each z->width x z->height colours),
// taken from `from` and, where `to` covers the view more finely, from `to`.
// At step 0 only `from` is used (`to` may be nullptr): the frame itself,
// scaled to the output's size.
void between_frame(const zoom_path *z, const uint32_t *from, const uint32_t *to, int step, int steps,
                   uint32_t *out, int out_width, int out_height);

// page_state.cpp: what the page of `zorvik_status --serve` shows, one
// reading of the ledger at a time.
#define PAGE_ADDRESS "127.0.0.1"   // nothing is exposed unless asked
#define PAGE_RECENT 12             // latest done frames shown
#define PAGE_GRID_CELLS 4096       // the most cells the page's grid is drawn in
#define PAGE_BLOCK 4096            // frames whose changes a reading notes together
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
    // For each PAGE_BLOCK frames from frame 0, the generation in which they
    // last changed, so an answer can carry only what moved since a reader's.
    std::vector<long> block_changed;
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
// The reading as the JSON of /status.json; `path` names the ledger. `more`
// (",\"name\":value" members) goes last, for a readable ledger.
std::string status_json(const char *path, const page_snapshot *snap, const std::string &more = "");
// The grid of frames from..to-1 in `cells` cells, as a JSON object: each
// cell a run of frames with how many are done, held and held by a line the
// server does not have, and the first line holding one (-1 none). With
// `since` a generation of this reading's page run (`run`), only the cells
// changed after it; -1 for all. A view outside the ledger is its whole.
std::string grid_json(const page_snapshot *snap, long run, long from, long to, long cells, long since);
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
void page_publish(std::shared_ptr<const page_snapshot> snap);
