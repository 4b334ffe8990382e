// The frame server: records, globals and routines shared by its files.
//
// Threads: main runs start-up and then accepts for ever; worker thread k
// (0..3) serves lines k, k+4, k+8, ... of `users`.
//
// Locks:
//   table_lock  guards every entry of `users` and every record's `status`.
//   ledger_lock guards the ledger stream `fp` and its file position.
// The two are never held together, and no socket is written and neither
// kill_user nor message is called while either is held (the one exception:
// init sends the greeting under table_lock on a fresh non-blocking socket
// that no worker serves yet, so the send cannot stall anyone). Once a line is
// connected (status 1 or 2) its record is touched only by the worker thread
// that serves it; while it is free (status 0) only by init and the idle
// reaper, each under table_lock.
#pragma once

#include "zorvik_common.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

struct sockaddr_in;

// How the view moves from the first frame toward the last view.
enum zoom_kind {
    ZOOM_LINEAR,     // every bound in equal steps
    ZOOM_GEOMETRIC,  // widths by a constant factor, about the zoom's fixed point
    ZOOM_UNKNOWN,    // a ZOOM value that names neither; refused at start-up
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
};

// One axis of a geometric zoom, derived by compute_steps: frame n's bounds
// lie expm1(n * rate) / span of the way from the first view to the last.
struct zoom_axis {
    int geometric;    // 0: the axis moves in the plan's linear steps
    long double rate;  // log of the per-frame factor of the width
    long double span;  // expm1(frames * rate): last width / first width - 1
};

// One line of the connection table.
struct user_rec {
    char location[64];            // peer address, dotted quad
    char linebuf[514];            // input line being assembled; handlers' scratch
    char recvbuf[514];            // received, not yet consumed; NUL after rlen
    int32_t last_active;          // accept, last complete line, or end; -1 only in nulluser
    std::atomic<uint8_t> status;  // 0 free, 1 connected, 2 send failed
    int sock;
    int rpos;                     // next byte of recvbuf to consume
    int rlen;                     // valid bytes in recvbuf
    int llen;                     // characters in linebuf so far
    int frame;                    // held frame, -1 for none
    int upload_left;              // 0 none, -1 waiting for the size, >0 bytes to come
    FILE *upload_fp;              // open exactly while upload_left != 0
    unsigned char size_bytes[4];  // the upload's size as it arrives
    int size_have;                // how many of size_bytes have arrived
};

// Settings: written by main and setup before any other thread starts.
extern plan_rec plan;
extern int port;
extern int maxconn;
extern int minconn;
extern char configdir[256];
extern int debug;
extern int32_t uptime;

// Connection table: built by main at start-up, guarded by table_lock.
extern user_rec **users;
extern user_rec nulluser;
extern std::mutex table_lock;

// Frame ledger stream: opened by open_ledger, guarded by ledger_lock.
extern FILE *fp;
extern std::mutex ledger_lock;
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
int config_int(const char *text);         // leading decimal integer, 0 if none
double config_double(const char *text);   // leading decimal number, 0.0 if none
void print_plan(void);
void fit_table_limits(void);              // keeps maxconn/minconn usable as a table
int message(int line, const char *text);
int socketdie(int sock);
#define TIMEDIFF_MAX 80                   // room timediff needs in `text`
char *timediff(long a, long b, char *text);

// server.cpp: start-up and the connection table.
int server_main(int argc, char **argv);
int build_table(void);                    // 0 ok, -1 out of memory
void build_welcome(void);
int init(int sock, const struct sockaddr_in *peer);
void kill_user(int line);

// ledger.cpp: the frame ledger.
int open_ledger(void);                    // 0 ok, -1 failed (reason printed)
FILE *ledger_open(const char *path, int frames);  // create or recover; NULL on failure
int ledger_claim(FILE *f, int line);      // first open frame marked for line, or -1
int claim_frame(int line);                // frame index, or -1 when none is open
void complete_frame(int line);
void release_frame(int line);

// plan.cpp: the zoom arithmetic and the checks of a plan.
extern zoom_axis zoom_axes[2];            // real, imaginary; written by compute_steps
void compute_steps(void);                 // the linear steps, and the zoom_axes of a geometric plan
void frame_view(int n, double view[4]);   // real start, real end, imag start, imag end
int plan_fault(char *why, size_t size);   // 0 renderable, -1 with the refusal line in why
int first_deep_frame(void);               // first frame too deep for its doubles, or -1

// chat.cpp: the worker threads and line input.
// The idle reaper runs about this often and frees records idle for longer;
// a test build of the server sets a shorter value.
#ifndef ZORVIK_REAP_SECONDS
#define ZORVIK_REAP_SECONDS 300
#endif
void chat(int k);
int buffered_read(int line);              // -1 lost, 0 no line yet, 1 line in linebuf
int scan_line(user_rec *u);               // consumes recvbuf into linebuf; 1 line complete, 0 not yet
char *command_word(char *text);           // cuts the first word out of text in place
void reap_idle(int k, int32_t now);       // frees thread k's share of idle records

// commands.cpp: the work protocol.
// Room for any compute line: four "%f" doubles of up to 317 characters each
// (the largest finite double has 309 integer digits), four ints, the frame.
#define COMPUTE_LINE_MAX 1400
void dispatch_command(int line, const char *word);
void receive_upload(int line);
int compute_line(char *text, size_t size, int n, const double view[4]);  // length, or -1 if it does not fit
