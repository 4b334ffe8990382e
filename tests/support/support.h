// Test helpers: run the real programs as child processes and talk to them
// over loopback. Every helper fails soft (returns -1 or an empty text) so
// the test itself states what was expected.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Milliseconds on a steady clock, for timing a call.
long now_ms(void);

// A fresh empty directory under /tmp; removed by remove_tree.
std::string make_temp_dir(void);
void remove_tree(const std::string &dir);

std::string read_file(const std::string &path);
int write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// How many times `what` stands in `text`, overlapping ones too.
size_t count_of(const std::string &text, const std::string &what);
// The names in a directory, without "." and "..".
std::set<std::string> files_in(const std::string &dir);

// A sound GIF of a width x height screen with one image of one colour,
// exactly `size` bytes long (at least a few dozen bytes more than its
// codes need; 44 for 16x12): the codes are padded with leading clear
// codes, and `seed` picks the colour.
std::string filler_gif(int width, int height, size_t size, unsigned seed);

// Starts `exe` with `args` in directory `cwd`, standard input from
// /dev/null, standard output and error appended to `out_path`. Returns the
// child's pid, or -1.
pid_t spawn(const std::string &exe, const std::vector<std::string> &args,
            const std::string &cwd, const std::string &out_path);
// Waits for the child to end; returns its exit status, 128 + signal when a
// signal ended it, or -1 when it is still running after timeout_ms (it is
// then killed).
int wait_exit(pid_t pid, int timeout_ms);
// A program run to its end: its exit status (as wait_exit gives it) and
// what it wrote to standard output and to standard error, apart.
struct tool_result {
    int status;
    std::string out;
    std::string err;
};
// Runs exe with args in cwd and waits (10 s at most) for it to end.
tool_result run_tool(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &cwd);
// Sends `sig` and reaps the child.
void stop_child(pid_t pid, int sig);
// Polls `path` until it contains `text`; false after timeout_ms.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms);

// Connects to 127.0.0.1:port, retrying until timeout_ms; returns the socket or -1.
int connect_port(int port, int timeout_ms);
// The same from the local address `from` (any of 127.0.0.0/8 is loopback),
// so a test can be several peers.
int connect_port_from(const char *from, int port, int timeout_ms);
// Sends every byte (never raising SIGPIPE); returns 0 or -1.
int send_all(int sock, const std::string &bytes);
// Receives until `needle` has arrived, the peer closes, or timeout_ms; returns
// everything received.
std::string recv_until(int sock, const std::string &needle, int timeout_ms);
// Receives exactly n bytes unless the peer closes or timeout_ms passes.
std::string recv_n(int sock, size_t n, int timeout_ms);
// Receives whatever arrives within timeout_ms (the peer's close ends it early).
std::string recv_for(int sock, int timeout_ms);
// True when the peer closes the connection within timeout_ms (bytes before
// the close are discarded).
bool peer_closed(int sock, int timeout_ms);

// A connected TCP pair over loopback for calling a server routine directly
// on a real socket: `server` is non-blocking, as every line's socket is.
// Both are -1 when the pair could not be made; the destructor closes what
// is still open (set a side to -1 after closing it yourself).
struct loopback_pair {
    int server = -1;
    int client = -1;
    loopback_pair();
    ~loopback_pair();
    loopback_pair(const loopback_pair &) = delete;
    loopback_pair &operator=(const loopback_pair &) = delete;
};
