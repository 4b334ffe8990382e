// The render client: records, globals and routines shared by its files.
// The client is one thread with blocking sockets.
#pragma once

#include "cmdline.h"
#include "deep_kernel.h"
#include "colouring.h"
#include "frame_work.h"
#include "zorvik_common.h"

#include <cstdint>
#include <cstdio>
#include <string>

// One frame's parameters, in the order of a compute line. Filled by
// parse_params, read by zorvik_calc.
struct calc_params {
    int width;
    int height;
    double real_start;
    double real_end;
    double imaginary_start;
    double imaginary_end;
    int count;
};


// How long the client waits for a server.
struct client_waits {
    int read_wait_ms;      // one wait of read_buffer for the socket to be readable
    int stall_limit_ms;    // how long a send may make no progress, and a reply
                           // line stay incomplete after its first byte
    int connect_limit_ms;  // how long a connect may wait for the server's answer
    int first_pause_ms;    // the first pause before connecting again; it doubles
                           // up to 30 times itself (retry_pause_ms)
};
// 10 s a wait, 60 s a stall, 10 s for a connect, 1 s for the first pause.
// Tests shorten them.
const client_waits default_waits = {10000, 60000, 10000, 1000};

// link.cpp: the connection's reads and writes, each bounded in time.
// What a read or a send found.
enum link_result {
    LINK_OK,             // a whole line stands in the buffer, or every byte went out
    LINK_CLOSED,         // the server closed the connection
    LINK_FAILED,         // a wait, a receive or a send failed
    LINK_SEND_STALLED,   // a send made no progress for the stall limit
    LINK_LINE_STALLED,   // a reply line stayed incomplete for the stall limit
    LINK_SILENT,         // five waits in a row brought nothing usable
};

// One connection to the server: its socket and the reply reader's state.
// Every connect starts a new, empty one, so that no byte one server sent is
// ever read as another's.
struct connection {
    int sock;
    char myString[REPLY_LINE_MAX + 1];  // receive buffer, with room for a NUL after the bytes
    int lptr;             // bytes the last receive put into myString
    int lr;               // next byte of myString to examine
    int ptr;              // characters of the current line assembled so far
    int line_max;         // the current line's bound once its first characters are in; 0 before
    client_waits waits;
};
// Connects sock to addr within limit_ms: 0, or -1 with why in *reason
// ("Connection refused", or "no answer in 10 s" when the time ran out).
int connect_within(int sock, const struct sockaddr_in *addr, int limit_ms, std::string *reason);
void start_connection(connection *c, int sock, const client_waits *waits);
// Reads the next non-empty reply line into buf (room for WORK_LINE_MAX + 1
// bytes: a named work line may be that long), without its line end; on any
// other result buf holds the empty text. Prints "Problem reading from socket." when the server stays silent,
// and a line of its own when a reply line stalls.
link_result read_buffer(connection *c, char *buf);
// Sends the request. A send that fails outright counts as done: the read of
// the reply then finds the connection lost. Prints "Problem with select"
// when the wait fails, and a line of its own when the server takes nothing.
link_result send_request(connection *c, const char *text);
// Sends every byte: LINK_OK, LINK_FAILED, or LINK_SEND_STALLED.
link_result send_all(connection *c, const char *bytes, size_t n);
// Prints why an upload's send failed when the server stopped taking data.
void report_upload_stop(link_result r);

// command_line.cpp: what the command line asks for.
enum client_option { CLIENT_OPT_HELP = 1, CLIENT_OPT_VERSION, CLIENT_OPT_THREADS, CLIENT_OPT_RETRY, CLIENT_OPT_STAY,
                     CLIENT_OPT_SECRET };
struct client_args {
    char host[256];  // the server's name or address, without the port
    int port;        // the server's port, ZORVIK_PORT unless given
    int threads;     // --threads: threads per frame, 1 unless given
    int retry;       // --retry: connect again after every end but Done
    int stay;        // --stay: after Done too (and retry is set)
    const char *secret_file;  // --secret-file: answer the server's challenge; null for none
};
extern const cli_program client_program;
// Fills args from the command line; a cli_action, with the refusal's line
// in reason.
int client_command_line(int argc, char **argv, client_args *args, std::string *reason);
// "HOST" or "HOST:PORT" into host and port (left alone without ":PORT").
// 0, or -1 for an empty or too long host or a port that is no number from
// 1 to 65535.
int split_address(const char *text, char *host, size_t hostlen, int *port);
// The thread count a --threads value asks for: a number from 1 to
// CALC_THREADS_MAX, or "auto" for one per core this process may use; -1
// for any other text.
int parse_threads(const char *text);

// run_end.cpp: how a connection ended, and what the client does next.
enum run_end {
    RUN_ON,          // not ended: the work loop goes on
    RUN_DONE,        // the server said Done
    RUN_NO_SERVER,   // the lookup, the socket or the connect failed
    RUN_FULL,        // the server had no free line
    RUN_LOST,        // the connection closed or failed, or a reply never came
    RUN_REFUSED,     // the server answered with an error or a reply that ends the run
    RUN_LOCAL,       // this machine could not render, write or read the frame
    RUN_GIVEN_UP,    // the client gave the connection up: a bound ran out, or the
                     // server sent what it can't work with; the line printed
                     // there says why
};
// PHASE_UPLOADED: the frame's bytes went out and the next "next" is under
// way; a reply that ends the run then may well be the upload's answer.
enum run_phase {
    PHASE_CONNECTING,
    PHASE_GREETING,
    PHASE_ASKING,
    PHASE_AWAITING_LEAVE,
    PHASE_SENDING,
    PHASE_UPLOADED,
};
// What the work loop knew when the connection ended.
struct run_outcome {
    run_phase phase;
    int frame;                        // the frame being worked on, -1 none
    long frames_got;                  // compute lines received over all connections
    char reply[REPLY_LINE_MAX + 1];   // the reply that ended a RUN_REFUSED run
};
// The one line saying why the run ended, or "" when a line printed where it
// happened already says so (Done, a failed connect, a local fault, a give-up).
std::string end_line(const run_outcome *o, run_end end);
int end_status(run_end end);     // 0 after Done, 1 for every failure
int end_retries(run_end end);    // 1 when --retry connects again after this end
// The pause before connecting again after `failures` failed connections in a
// row (0 for the first): `first` doubling up to 30 times it (1 s to 30 s),
// less up to a fifth of it by `jitter` (0 to 1), so a farm that lost its
// server does not come back in one burst.
int retry_pause_ms(int first, int failures, double jitter);
double random_unit(void);        // a fresh number from 0 to 1 for the jitter
void pause_ms(int ms);
// SIGINT and SIGTERM end the client at once, with one line saying so and
// the status a shell expects of a signal; the closed connection gives a
// held frame back.
void note_stop_signals(void);

// The end a read or a send that did not succeed makes: RUN_LOST when the
// connection closed or failed, RUN_GIVEN_UP when a bound ran out.
run_end link_end(link_result r);

// client.cpp: the work loop.
// Reads the command line and runs as it asks.
int client_main(int argc, char **argv);
// A run as the command line asked, with these waits; its exit status.
int client_run(const client_args *args, const client_waits *waits);
// link.cpp: sends `length` bytes of `in` (the scratch file `name`) in
// pieces of at most 1024 through `chunk`: RUN_ON, RUN_LOCAL when the file ends early, RUN_LOST when the
// connection fails, or RUN_GIVEN_UP when the server stopped taking data.
run_end send_image(connection *c, FILE *in, long length, char *chunk, const char *name);

// reply.cpp: what the replies say.
// Fills and prints the record; -1, with one line saying why, when the text
// lacks one of the seven values, a bound is not a finite number, or a size,
// count or frame number is not a whole number.
int parse_params(char *text, calc_params *params);
// The same for the fields of either form of work line, by its reply word
// ("compute" or "frame"), into the frame's work.
int parse_work(const char *word, const char *fields, frame_work *w);
// The word a reply line carries, from offset 3 to the first blank, CR or LF
// (cut there in place); NULL for a line of fewer than four characters.
char *command_word(char *line);
// What a reply to "next" asks of the client, by its command word: a frame
// to render comes as "compute" or "frame".
enum reply_kind { REPLY_COMPUTE, REPLY_DONE, REPLY_ERROR, REPLY_OTHER };
reply_kind classify_reply(const char *word);
// Pixels of a frame of this size, or -1 when no buffer may be made for it
// (a side not positive or beyond what a GIF can store, or over 2^28 pixels).
long frame_pixels(int width, int height);

// calc.cpp: the escape-time renderer. zorvik_calc renders with
// calc_threads threads; calc_frame with the number it is given (below 1
// counts as 1). Rows are shared out as the threads go, and every pixel is
// the same whatever the number.
int zorvik_calc(pixel *buffer, const calc_params *params);
int calc_frame(pixel *buffer, const calc_params *params, int threads);
// calc_frame that also writes every pixel's remaining count into counts.
int calc_frame_counts(pixel *buffer, int *counts, const calc_params *params, int threads);
// Rows first to first + rows - 1 of the frame into the frame's buffer,
// exactly as calc_frame renders them, with nothing printed.
int calc_rows(pixel *buffer, const calc_params *params, int first, int rows, int threads);
// Threads per frame: 1 unless the command line asks for more; written once
// before the first frame. At most CALC_THREADS_MAX render one frame.
extern int calc_threads;
// The deep renderer's vector path: the CPU's best or ZORVIK_ISA's, chosen
// once at start-up.
extern deep_isa calc_isa;
#define CALC_THREADS_MAX 1024


// calc_x87.cpp: on x86-64 with GCC or Clang, the two-lane x87 kernel. It
// writes the remaining count, for a count of at least 1, of each pixel at
// y whose column is one of the n (at least 2) entries of cols into counts
// at that column; xs holds the row's real coordinates, each of which
// x87_split must split exactly (sums of doubles, as the frame walk's are).
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_X87_KERNEL 1
void x87_row(pixel *counts, const long double *xs, const int *cols, int n, long double y,
             int count);
// x as high + low, two doubles; 1 when their 80-bit sum is exactly x (or
// x is not a number), 0 when the kernel can't take x.
int x87_split(long double x, double *high, double *low);
// calc_inside.cpp: 1 when x + iy lies so far inside the main cardioid or
// the period-2 bulb that the loop's rounded orbit provably never escapes,
// so the pixel is black whatever the count; 0 where it can't tell.
int known_inside(long double x, long double y);
// The same for a row at y with the real coordinates xs, and then the
// shadow's proofs for the main cardioid's points that the closed form
// leaves: a point known black gets its remaining count (0) in counts, the
// others' columns go into cols (room for two rows: the second is the
// shadow's), and their number is the result.
int split_row(pixel *counts, const long double *xs, int width, long double y, int count,
              int *cols);
// calc_shadow.cpp: a disk about the attracting fixed point of z^2 + c
// (w = wa + i wb, radius rho) that one or two of the loop's 80-bit steps
// map into itself, for c = x + iy rounded to doubles; 0 where it can't
// prove one.
int fixed_point_disk(double x, double y, double *wa, double *wb, double *rho);
// The columns cand (ncand of them) of the row at y, points with an
// attracting fixed point: those whose orbit the shadow proves black get
// remaining 0 in counts, the others are appended to cols after its first
// n; the result is the new number in cols.
int shadow_row(pixel *counts, const long double *xs, long double y, int count, const int *cand,
               int ncand, int *cols, int n);
#else
#define ZORVIK_X87_KERNEL 0
#endif

// lzw_compress.cpp: the GIF encoder.
int lzw_compress(FILE *out, const pixel *buffer, int width, int height);
int compute_palette(long npixels, const pixel *buffer, pixel *palette, int *n);

// fileio.cpp: byte writers.
int write_word(FILE *out, int value);
int write_chars(FILE *out, const char *text);
