// The frame server: records, globals and routines shared by its files.
//
// Threads: main runs start-up and then accepts for ever; worker thread k
// (0..3) owns the connections of lines k, k+4, k+8, ... (chat.cpp, where
// the design of a connection's life is written); the sync thread
// (ledger_sync.cpp, started with the first finished frame) makes finished
// frames lasting and posts each result to the frame's worker.
//
// Locks:
//   table_lock  guards every entry of `users` and every record's `status`.
//   ledger_lock guards `ledger`: its copy of the file, its cursor and queues.
//   sync_lock   guards the frames handed to the sync thread (ledger_sync.cpp).
//   a worker's post_lock guards what other threads post to it (chat.cpp).
// No two are ever held together, and no socket is written while one is held.
#pragma once

#include "frame_work.h"
#include "png_check.h"
#include "zorvik_common.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

struct sockaddr_in;
struct in_addr;

// How the view moves from the first frame toward the last view.
enum zoom_kind {
    ZOOM_LINEAR,     // every bound in equal steps
    ZOOM_GEOMETRIC,  // widths by a constant factor, about the zoom's fixed point
    ZOOM_UNKNOWN,    // a ZOOM value that names neither; refused at start-up
};

// Which open frame "next" hands out first.
enum frame_order {
    ORDER_FIRST,    // the lowest
    ORDER_LAST,     // the highest: a deep zoom's costliest frames go out first
    ORDER_UNKNOWN,  // an ORDER value that names neither; refused at start-up
};

// One axis of a geometric zoom, derived by compute_steps: frame n's bounds
// lie expm1(n * rate) / span of the way from the first view to the last.
struct zoom_axis {
    int geometric;    // 0: the axis moves in the plan's linear steps
    long double rate;  // log of the per-frame factor of the width
    long double span;  // expm1(frames * rate): last width / first width - 1
    int frames;        // the plan's frames, at least 1: a linear axis's divisor
};

// The animation plan. The first seven fields are, in order, the seven
// values of a compute line. Written by setup before any thread starts.
struct plan_rec {
    int width;
    int height;
    double real_start;
    double real_end;
    double imaginary_start;
    double imaginary_end;
    int count;
    int frames;
    double real_start_last;
    double real_end_last;
    double imaginary_start_last;
    double imaginary_end_last;
    double real_start_step;
    double real_end_step;
    double imaginary_start_step;
    double imaginary_end_step;
    enum zoom_kind zoom;
    zoom_axis axes[2];  // real, imaginary; derived by compute_steps
    // A deep zoom, as given: decimal texts of any length, empty when not
    // set. With all three the plan zooms about the centre to a last frame
    // last_width wide, worked out in arbitrary precision (deep_plan.cpp).
    std::string centre_real, centre_imaginary, last_width;
    std::string count_last;  // the last frame's count, empty: every frame gets count
    enum frame_order order;
    // How frames are coloured and stored, as given (empty: not set), and
    // as read by compute_steps for the frames' work (colour_plan.cpp).
    std::string colouring, palette, cycle_length, cycle_offset, smooth, samples, frame_format;
    colour_settings colour;
};

// Walks an upload or a stored frame block by block (frame_check.cpp).
enum gif_state {
    GIF_HEADER,           // gathering signature and logical screen
    GIF_GLOBAL_TABLE,     // passing over the global colour table
    GIF_BLOCK,            // expecting the image descriptor
    GIF_DESCRIPTOR,       // gathering an image descriptor
    GIF_LOCAL_TABLE,      // passing over an image's own colour table
    GIF_CODE_SIZE,        // expecting the image's LZW code size
    GIF_SUB_LENGTH,       // expecting a sub-block length, 0 ending the chain
    GIF_SUB_DATA,         // passing over a sub-block
    GIF_AFTER_IMAGE,      // expecting the trailer
    GIF_TRAILER,          // the trailer was the last byte so far
    GIF_BAD,              // not a sound frame of the wanted size, whatever follows
};
struct gif_check {
    gif_state state;
    unsigned char head[13];  // header or descriptor bytes gathered so far
    int have;                // how many of head
    long skip;               // bytes still to pass over
    int tables;              // colour tables seen
    int width, height;       // the logical screen a frame must have
};

// An upload walked as it arrives, in the format of the plan's frames.
struct upload_check {
    frame_format format;
    gif_check gif;
    png_check png;
};

// A line's state in the table, kept in one byte of its record.
enum line_status : uint8_t {
    LINE_FREE = 0,
    LINE_CONNECTED = 1,
    LINE_SEND_FAILED = 2,   // a send failed: its worker ends the line
};

// One connection. From init's post until kill_user it is its worker's
// alone; while free, init's and the idle reaper's, under table_lock.
struct user_rec {
    char location[64];            // peer address, dotted quad
    char linebuf[514];            // input line being assembled; handlers' scratch
    char recvbuf[514];            // received, not yet consumed; NUL after rlen
    int32_t last_active;          // accept, last complete line, or end; -1 only in nulluser
    std::atomic<uint8_t> status;  // a line_status
    int line = -1;                // its entry in users, and the ledger's "held by" byte
    int sock;
    int rpos;                     // next byte of recvbuf to consume
    int rlen;                     // valid bytes in recvbuf
    int llen;                     // characters in linebuf so far
    int frame;                    // held frame, -1 for none
    int upload_left;              // 0 none, -1 waiting for the size, >0 bytes to come
    FILE *upload_fp;              // open exactly while upload_left != 0
    unsigned char size_bytes[4];  // the upload's size as it arrives
    int size_have;                // how many of size_bytes have arrived
    int upload_size;              // the size they announced
    upload_check check;           // the upload so far, walked as it arrives
    std::string outbox;           // replies queued by message, not yet taken by the socket
    long long outbox_since;       // when the oldest of them was queued, in ms
    bool after_cr;                // the last line ended with a CR: an LF next is its pair
    bool round_failed;            // its last frame was not made lasting: the next command is told
    bool commanded;               // it has sent a command since its greeting
    long long greeted_ms;         // when init greeted it (steady_ms)
    // Since when it has been idle without a frame (seconds since the
    // epoch), or -1 while it holds one, uploads or settles. Its worker
    // writes it, init reads it to choose a line for a newcomer to a full
    // table.
    std::atomic<int32_t> idle_since;
    bool evicted;                 // init has asked for its line: its worker ends it
    std::string challenge;        // sent with the greeting when a secret is required
    bool proven;                  // it has answered the challenge (or none is required)
    long long unknown_until;      // end (steady_ms) of the second unrecognized commands are counted in
    int unknown_told;             // those told in full in it
    long unknown_quiet;           // those only counted
    // True while the line's finished frame is with the sync thread: its
    // next command waits until the worker has the round's result.
    bool settling;
    bool as_check;  // its finished upload went to the frame's check name (verify.cpp)
};

// What the sync thread posts to a worker: how a line's frame ended.
struct settled_frame {
    int line;
    int frame;
    int done;  // 1 on disk and marked done, 0 open again
};

#define WORKERS 4
// One worker thread. `owned` and the records in it are the thread's alone;
// other threads only post to it, under post_lock, and wake it.
struct worker_rec {
    int k;
    int wake_fd = -1;                    // eventfd: something was posted
    std::vector<user_rec *> owned;       // its connected lines
    std::mutex post_lock;                // guards the two below
    std::vector<user_rec *> arrived;     // lines init has given it
    std::vector<settled_frame> settled;  // results of the sync thread's rounds
    std::vector<int> evictions;          // idle lines init wants for newcomers
};

// Settings: written by main and setup before any other thread starts.
extern plan_rec plan;
// The configuration file read when none is named.
#define DEFAULT_CONFIG "zorvik_server.conf"
extern int port;
// The one address to listen on, as dotted IPv4 text; "0.0.0.0" is every
// address. setup checks it before the socket is opened.
extern std::string listen_address;
extern int maxconn;
extern int minconn;
extern int maxconn_per_host;   // lines one peer address may hold; 0 for any number
extern std::string secret_file;  // SECRET_FILE, or "" for none
extern std::string secret;     // its bytes, read at start-up; "" when no line must prove it
extern char configdir[256];
extern int debug;
extern int32_t uptime;

// Connection table: built by main at start-up, guarded by table_lock.
extern user_rec **users;
extern user_rec nulluser;
extern std::mutex table_lock;

// The frame ledger in memory. Every change goes into `bytes` and to the file
// at once; "next" looks only at `given_back`, then at `bytes` from `cursor`
// on, so a claim costs the same at ten frames as at ten million. Frames are
// still handed out lowest first (highest first with ORDER LAST), a
// given-back frame before any after it in that order.
struct ledger_rec {
    int fd = -1;               // the ledger file, open for the whole run
    int dirfd = -1;            // its directory: locked for this server, synced for new files
    char dir[256];             // that directory's path
    unsigned char *bytes = nullptr;  // copy of the file, one byte per frame
    long len = 0;              // bytes in the file
    int limit = 0;             // frames below this (and below len) are handed out
    int cursor = 0;            // frames below it are open only if in given_back or at_back
    int done = 0;              // done frames below limit
    // ORDER LAST: frames are handed out highest first, and the cursor runs
    // down instead: frames at or above it are open only if in given_back.
    int highest_first = 0;
    std::set<int> given_back;  // open frames below cursor, lowest handed out first
    std::set<int> unwritable;  // held frames whose file could not be written
    std::deque<int> at_back;   // given-back unwritable frames: out only when nothing else is open
};
extern ledger_rec ledger;
extern std::mutex ledger_lock;
// Room for every setting a plan record holds, three of them texts as long
// as a plan may give.
#define PLAN_RECORD_MAX (4096 + 3 * (CENTRE_TEXT_MAX + 32))
// A line number is stored in one ledger byte below LEDGER_DONE.
#define MAX_LINES LEDGER_LINES

// Listening socket and greeting: written by main before the first accept.
extern int sockfd;
extern char welcome[256];
extern int welcomelen;

// general.cpp: configuration and small shared routines.
int setup(int argc, char **argv);         // 0 ok, -1 unusable command line (reason printed)
// Looks only for --help, --version and unknown "--" options, before
// anything is created; a cli_action, with the refusal's line in reason.
int server_command_line(int argc, char **argv, std::string *reason);
extern const struct cli_program server_program;
int read_config(void);                    // 1 file read, 0 missing (defaults stay)
int read_config_stream(FILE *f);          // parses every piece of f; pieces applied
int parse_config_piece(const char *piece);  // 1 a setting was stored, 0 ignored
// Pieces of at most this many characters, so a long line is parsed in parts.
#define CONFIG_PIECE_MAX 99
// The keyword and the value of a piece as the reader takes them, into
// word[CONFIG_PIECE_MAX + 1] and value[...] (empty when there is none);
// 0 for a comment or a line that starts with a blank, else 1.
int split_config_piece(const char *piece, char *word, char *value);

// config_warning.cpp: what the reader takes otherwise than a person reads.
#define CONFIG_WARNING_MAX 320
// 1 with one line of warning (no line number, no line end) in warning when
// the piece, a line's start, names no keyword, glues characters to a
// number, or joins its keyword and value by something other than blanks;
// 0 when it reads as it looks. The reader's rules stay as they are.
int config_warning(const char *piece, char *warning, size_t len);
void print_plan(void);
void fit_table_limits(void);              // keeps maxconn/minconn usable as a table
#define TIMEDIFF_MAX 80                   // room timediff needs in `text`
char *timediff(long a, long b, char *text);

// settings.cpp: the keywords of the configuration file, one line each.
enum setting_kind {
    SETTING_INT,     // leading decimal integer, 0 if none, held at the int range's ends
    SETTING_DOUBLE,  // leading plain decimal number, 0.0 if none
    SETTING_ZOOM,    // LINEAR or GEOMETRIC in any case, ZOOM_UNKNOWN otherwise
    SETTING_ADDRESS, // the value's text, kept for start-up to check as an IPv4 address
    SETTING_ORDER,   // FIRST or LAST in any case, ORDER_UNKNOWN otherwise
    SETTING_TEXT,    // the value as it is, checked at start-up
    SETTING_LONG_TEXT,  // the same, on a line read whole however long
    SETTING_LIST,    // the rest of the line, blanks and all, read whole however long
};
// Whether the plan record beside the ledger holds a setting: the settings
// that shape a frame's pixels or the frames' number do.
enum setting_record {
    RECORD_NEVER,
    RECORD_ALWAYS,
    RECORD_WHEN_SET,  // only when not at its default, so older records still read
};
struct setting {
    const char *keyword;
    setting_kind kind;
    const char *fallback;          // the default, as a configuration value
    setting_record record;
    void *(*place)(plan_rec *p);   // where its value lives: a field of p, or a global
};
extern const setting settings[];
extern const size_t setting_count;
const setting *find_setting(const char *keyword);  // any case; nullptr for none
void store_setting(const setting *s, const char *value, plan_rec *p);  // as the file's reader converts
// 1 when the reader takes all of `value` as a value of this setting.
int setting_takes_whole(const setting *s, const char *value);
std::string setting_text(const setting *s, const plan_rec *p);  // its value, read back exactly
int same_setting(const setting *s, const plan_rec *a, const plan_rec *b);  // 1 by value
void default_settings(plan_rec *p);       // p and the global settings to their defaults
int config_int(const char *text);         // leading decimal integer, 0 if none
double config_double(const char *text);   // leading decimal number, 0.0 if none
enum zoom_kind config_zoom(const char *text);    // ZOOM_UNKNOWN unless LINEAR or GEOMETRIC
enum frame_order config_order(const char *text); // ORDER_UNKNOWN unless FIRST or LAST

// server.cpp: start-up and the connection table.
int server_main(int argc, char **argv);
int build_table(void);                    // 0 ok, -1 out of memory
void build_welcome(void);
int init(int sock, const struct sockaddr_in *peer);
void kill_user(user_rec *u);              // ends a connected line; its worker calls it

// ledger_open.cpp: the ledger at start-up.
int open_ledger(void);                    // 0 ok, -1 failed (reason printed)
// Locks, creates or recovers the ledger at `path` for plan `p`; 0 ok, -1
// failed (reason printed). The frame files are looked for beside it.
int ledger_open(ledger_rec *l, const char *path, const plan_rec *p);
void ledger_close(ledger_rec *l);

// disk.cpp: every write that must outlast a crash or a power loss.
enum transfer_way { TRANSFER_READ, TRANSFER_WRITE };
// All `len` bytes at `at`; -1 on an error or an early end of file.
int transfer_all(int fd, char *p, size_t len, off_t at, transfer_way way);
// Writes `name` in the directory `dirfd` (path `dir`) under a temporary
// name, syncs it and renames it, so it is either whole or absent; 0 or -1.
int write_durably(int dirfd, const char *dir, const char *name, const void *bytes, size_t len);
// Closes a round's written frame files and syncs them and their names:
// ok[i] is 0 for a file that failed. Returns 0, or -1 when the sync failed.
int sync_frame_files(int dirfd, FILE *const *files, size_t count, char *ok);
int sync_ledger(int fd);                  // the ledger's bytes on disk; 0 or -1

// ledger.cpp: the frame ledger while the server runs.
int ledger_claim(ledger_rec *l, int line);  // lowest open frame, marked for line, or -1
void ledger_give_back(ledger_rec *l, int n);  // open again; unwritable ones to the back
int ledger_complete(ledger_rec *l, int n);  // marks done; 1 when that made every frame done
int ledger_mark_done(ledger_rec *l, int n);   // writes the done byte; 0 done already, -1 refused
int ledger_count_done(ledger_rec *l, int n);  // counts a newly done frame; 1 when that made every frame done
void ledger_write_byte(ledger_rec *l, int n, unsigned char value);  // the byte alone, no queue
void ledger_reopen(ledger_rec *l, int n);    // a done or set-aside frame open like any other
int claim_frame(user_rec *u);             // frame index, or -1 when none is open
void release_frame(user_rec *u);
void frame_unwritable(user_rec *u);       // the line's frame goes to the back once given back

// ledger_sync.cpp: done frames made lasting, many at a time.
// Hands over the line's frame and its written file `f` (null when the file
// is on disk already); the line settles until its worker has the result.
void complete_frame(user_rec *u, FILE *f);
void wait_for_disk(void);                 // returns once every frame handed over has settled
extern std::atomic<long> sync_rounds;     // rounds run so far; tests read it

// plan_record.cpp: the small text record of the plan beside the ledger.
int plan_record_text(const plan_rec *p, char *text, size_t size);  // length, or -1
// Reads a record's text into `made`: every setting once, each value one
// the configuration reader takes whole. 0, or -1 with what is wrong in `why`.
int plan_record_read(const char *record, plan_rec *made, char *why, size_t size);
// Compares the plan a record holds with `p` by value, setting by setting:
// 0 when they agree, 1 when one differs, which `why` then names with how
// to go on (`dir` is the ledger's directory).
int plan_record_differs(const plan_rec *made, const plan_rec *p, const char *dir, char *why, size_t size);

// frame_check.cpp: whether bytes are a sound frame of a given screen.
void gif_check_start(gif_check *c, int width, int height);
void gif_check_feed(gif_check *c, const unsigned char *p, size_t n);
int gif_check_whole(const gif_check *c);  // 1 when everything fed walks as one frame
// The same for either format; upload_check_end frees what a check holds.
void upload_check_start(upload_check *c, frame_format format, int width, int height);
void upload_check_feed(upload_check *c, const unsigned char *p, size_t n);
int upload_check_bad(const upload_check *c);    // 1 once no byte more can make a frame
int upload_check_whole(const upload_check *c);  // 1 when everything fed walks as one frame
void upload_check_end(upload_check *c);
// The most bytes a sound frame of the size and format may take.
long frame_size_max(frame_format format, int width, int height);
// A frame's file name in `dir`, by the plan's format.
void frame_path(char *name, size_t size, const char *dir, frame_format format, int frame);
// 1 when the bytes are a sound frame of the size: walked, then decoded.
int whole_frame(frame_format format, const unsigned char *bytes, size_t len, int width, int height);
int written_frame_whole(frame_format format, int fd, long len, int width, int height);  // of a file
// A stored frame's signature, screen and end: 1 right, 0 wrong or missing.
int stored_frame_whole(frame_format format, const char *path, int width, int height);

// plan.cpp: the zoom arithmetic and the checks of a plan.
// Each routine works on the plan it is given, so that a program without
// a server can work out a frame as the server would.
void compute_steps(plan_rec *p);          // the linear steps, and the axes of a geometric plan
void frame_view(const plan_rec *p, int n, double view[4]);  // real start, real end, imag start, imag end
int plan_fault(const plan_rec *p, char *why, size_t size);  // 0 renderable, -1 with the refusal line in why
// The first frame whose pixel, in the doubles its bounds are sent as, is
// off in size or shape by more than 1/1000; -1 for none, and for deep plans.
int first_deep_frame(const plan_rec *p);
int frame_count(const plan_rec *p, int n);  // frame n's iteration count
// Frame n's work as a client of a server with plan p gets it, for a plan
// that start-up has taken; 0, or -1 with why for a frame the plan lacks.
int plan_frame_work(const plan_rec *p, int n, frame_work *w, char *why, size_t size);

// colour_plan.cpp: the colour settings of a plan.
// The plan's colour settings read into `out`; 0, or -1 with the refusal
// line in why (out then holds what could be read).
int colour_from_plan(const plan_rec *p, colour_settings *out, char *why, size_t size);
// deep_plan.cpp: the views of a deep zoom, in arbitrary precision.
// The longest centre a plan may give, in characters.
#define CENTRE_TEXT_MAX 30000
int plan_is_deep(const plan_rec *p);      // 1 when any of the three deep settings is given
// 0 when the deep settings make a zoom, -1 with the refusal line in why.
int deep_fault(const plan_rec *p, char *why, size_t size);
long deep_precision(const plan_rec *p);   // the reference orbit's bits, from the deepest frame
int deep_orbit_length(const plan_rec *p);  // the plan's largest count
void deep_frame_work(const plan_rec *p, int n, frame_work *w);  // the named form's fields
void deep_frame_view(const plan_rec *p, int n, double view[4]);  // the view, as near as doubles go
void print_deep_plan(const plan_rec *p);  // the printout's line of a deep plan
// A frame of a plan that is not deep, in the named form about the frame's
// own centre, for plans whose colour settings only the named form carries.
void centred_frame_work(const plan_rec *p, int n, frame_work *w);

// chat.cpp: the worker threads and line input.
// The idle reaper runs about this often and frees records idle for longer;
// a test build of the server sets a shorter value.
#ifndef ZORVIK_REAP_SECONDS
#define ZORVIK_REAP_SECONDS 300
#endif
// How long a line's queued replies may wait for its peer to take them.
#ifndef DRAIN_BUDGET_MS
#define DRAIN_BUDGET_MS 60000
#endif
// A line that has sent no command this long after its greeting is ended,
// and one idle and frameless this long may be taken for a newcomer to a
// full table.
#ifndef FIRST_COMMAND_MS
#define FIRST_COMMAND_MS 30000
#endif
extern worker_rec (&workers)[WORKERS];
long long steady_ms(void);               // milliseconds on a steady clock
void chat(int k);
int buffered_read(user_rec *u);           // -1 lost, 0 no line yet, 1 line in linebuf
char *command_word(char *text);           // cuts the first word out of text in place
// Queues a reply and sends what the socket takes now: 0, or -1 when the
// connection has failed (the line's status then says so, and its worker
// ends it; nothing more goes to it).
int message(user_rec *u, const char *text);
int flush_outbox(user_rec *u);            // sends what the socket takes; 0 or -1 as message
void take_posts(worker_rec *w);           // adopts new lines, applies settled frames
int take_buffered(user_rec *u, void *buf, int want);  // bytes from recvbuf, up to want
// Drops the LF that is the pair of a CR ending the line before, when it is
// the first of the `n` bytes at `bytes`; *pos moves past it.
void drop_pair_lf(user_rec *u, char *bytes, int n, int *pos);
void reap_idle(int k, int32_t now);       // frees thread k's share of idle records

// sockets.cpp: socket options, worker wake-ups, the port and the address.
// A dead peer is found after KEEPALIVE_IDLE quiet seconds and
// KEEPALIVE_COUNT unanswered probes KEEPALIVE_INTERVAL seconds apart, about
// two minutes; a test build of the server sets shorter times.
#ifndef KEEPALIVE_IDLE
#define KEEPALIVE_IDLE 60
#define KEEPALIVE_INTERVAL 10
#define KEEPALIVE_COUNT 6
#endif
#define ACCEPT_PAUSE_MS 100
// How long a newcomer to a full table may wait for a line whose client has
// just closed it to be freed by its worker.
#define CLOSING_WAIT_MS 500
// How long it may wait before any line reads as closing: a client that
// closed and came straight back from another core can have its new
// connection accepted a moment before its old one's close is seen.
#define CLOSING_GRACE_MS 20
#define PORT_MAX 65535
int tune_line_socket(int sock);           // keepalive and no delay; 0 ok, -1 failed (errno)
int socketdie(int sock);                  // shuts down and closes; shutdown's result
int open_wake_fds(void);                  // 0 ok, -1 failed (errno)
void wake_worker(int k);                  // worker k looks at its lines again at once
void drain_wake(int k);
int accept_pause_ms(int err);             // pause before accepting again after error err
int accept_error_due(long long now_ms, long long *last_ms);  // 1 when a report may be printed
int parse_port(const char *text);         // 1..65535, or -1 unless text is such a number
// 0 with *out filled, or -1 unless text is a dotted IPv4 address.
int parse_listen_address(const char *text, struct in_addr *out);

// commands.cpp: the work protocol.
// Each returns 0, or -1 when the line is to be ended.
int dispatch_command(user_rec *u, const char *word);
int known_command(const char *word);      // 1 when dispatch_command runs a command for it
int receive_upload(user_rec *u);
// The size an upload announces in its 4 bytes, most significant first:
// 1 to `most`, or -1 for a size no upload may have.
long upload_size(const unsigned char bytes[4], long most);
// Closes and removes the file of an upload that is not whole, and leaves
// the upload state: such a file never takes a frame's name.
void discard_upload(user_rec *u);
// An upload is written under the frame file's name with this added.
#define UPLOAD_SUFFIX ".part"

// verify.cpp: frames rendered a second time on another address and
// compared. Its state is guarded by ledger_lock; every routine is a no-op
// while verify_percent is 0.
extern int verify_percent;                // VERIFY, 0 to 100: written by setup
int verify_open(void);                    // after open_ledger: replays the record; 0 or -1 (printed)
int verify_picks(int n, int percent);     // 1 when frame n is picked by its number alone
int verify_barred(const char *address);   // 1 when the address lost a check
// Under ledger_lock. A waiting frame for the line, marked held by it, or -1.
int verify_claim(ledger_rec *l, user_rec *u);
int verify_skip(ledger_rec *l, int n);    // 1 when the claimed frame n waits, set aside again
int verify_takes_back(ledger_rec *l, int n);  // 1 when a given-back n waits for its check again
// Appends the check suffix to a frame's name while the frame waits; 1 then.
int verify_stored_name(int n, char *name, size_t size);
// 1 when two stored frames are the same frame: the same bytes, or for PNG
// frames the same decoded pixels.
int frames_equal(const char *a, const char *b, frame_format format);
// One upload of a sync round, as the round hands it to the check.
struct checked_upload {
    int frame;
    int line;
    const char *address;
    int as_check;  // stored under the check name
    int on_disk;   // its file and name were synced
    int done;      // out: 1 when the frame is done by this upload
};
// Decides, records and syncs what each upload of the round does; an upload
// not done is given back (to wait for its check, or open) here.
void verify_round(std::vector<checked_upload> &round);
