// The frame ledger's costs: a claim and its completion against the size of
// the plan (with nearly every frame done ahead of the open ones), start-up
// recovery of a ledger full of held frames, and what syncing a finished
// frame to disk costs in uploads per second, in-process and through the
// real server over loopback.
#include "zorvik_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

typedef std::chrono::steady_clock bench_clock;

static double seconds_since(bench_clock::time_point t0)
{
    return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

static std::string temp_dir(void)
{
    char tmpl[] = "/tmp/zorvik_ledger_bench_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

static void remove_dir(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Runs `work` with standard output sent to /dev/null: the ledger prints
// its recovery lines, which are not figures.
template <typename F> static void quietly(F work)
{
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    work();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}

// The claim as it was, for comparison: the file read from byte 0 for the
// first open byte, which is then marked.
static int scan_claim(FILE *f, int line)
{
    fseek(f, 0, SEEK_SET);
    long n = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == LEDGER_OPEN) {
            fseek(f, n, SEEK_SET);
            fputc(line, f);
            fflush(f);
            return (int)n;
        }
        n++;
    }
    return -1;
}

// Time per "next" and completed upload at the ledger, with all but the
// last `open` frames of `frames` done.
static void claim_cost(int frames)
{
    const int open_frames = 1000;
    std::string dir = temp_dir();
    std::string path = dir + "/frames.dat";
    plan.frames = frames;
    if (ledger_open(&ledger, path.c_str(), &plan) < 0)
        return;
    // Done ahead, set straight into the copy and the file: no frame files
    // are needed for a ledger that is not reopened.
    memset(ledger.bytes, LEDGER_DONE, (size_t)(frames - open_frames));
    if (pwrite(ledger.fd, ledger.bytes, (size_t)frames, 0) != frames)
        printf("could not prepare the ledger\n");
    ledger.done = frames - open_frames;
    // Where the start-up pass leaves the cursor: at the first open frame.
    ledger.cursor = frames - open_frames;

    auto t0 = bench_clock::now();
    for (int i = 0; i < open_frames; i++) {
        int n = claim_frame(users[0]);
        std::lock_guard<std::mutex> hold(ledger_lock);
        ledger_complete(&ledger, n);
        users[0]->frame = -1;
    }
    double ours = seconds_since(t0) / open_frames;
    ledger_close(&ledger);

    // The scan as it was, on a fresh copy of the same ledger.
    std::string bytes((size_t)frames, (char)LEDGER_DONE);
    memset(&bytes[(size_t)(frames - open_frames)], LEDGER_OPEN, (size_t)open_frames);
    FILE *f = fopen(path.c_str(), "w+b");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fflush(f);
    int scans = frames >= 1000000 ? 5 : open_frames;
    t0 = bench_clock::now();
    for (int i = 0; i < scans; i++) {
        long n = scan_claim(f, 0);
        fseek(f, n, SEEK_SET);
        fputc(LEDGER_DONE, f);
        fflush(f);
    }
    double scan = seconds_since(t0) / scans;
    fclose(f);
    printf("  %9d frames: %8.3f us per claim and completion (scan from byte 0: %10.3f us)\n", frames,
           ours * 1e6, scan * 1e6);
    remove_dir(dir);
}

static void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Start-up of a ledger whose every byte was held by a line of the last run.
static void recovery_cost(int frames)
{
    std::string dir = temp_dir();
    std::string path = dir + "/frames.dat";
    std::string held((size_t)frames, '\x07');
    write_bytes(path, held);
    plan.frames = frames;
    int r = 0;
    auto t0 = bench_clock::now();
    quietly([&] { r = ledger_open(&ledger, path.c_str(), &plan); });
    double s = seconds_since(t0);
    ledger_close(&ledger);
    printf("  %9d held frames: %8.1f ms%s\n", frames, s * 1e3, r ? " (failed)" : "");
    remove_dir(dir);
}

// Start-up of a ledger of done frames, each of whose files is read to see
// that it is a whole frame of the plan.
static void check_cost(int frames, const std::string &gif)
{
    std::string dir = temp_dir();
    std::string path = dir + "/frames.dat";
    for (int n = 0; n < frames; n++) {
        char name[512];
        snprintf(name, sizeof name, "%s/" FRAME_NAME_FORMAT, dir.c_str(), n);
        write_bytes(name, gif);
    }
    std::string done((size_t)frames, (char)LEDGER_DONE);
    write_bytes(path, done);
    plan.frames = frames;
    int r = 0;
    auto t0 = bench_clock::now();
    quietly([&] { r = ledger_open(&ledger, path.c_str(), &plan); });
    double s = seconds_since(t0);
    int whole = ledger.done;
    ledger_close(&ledger);
    printf("  %9d done frames of %zu bytes: %8.1f ms, %.1f us a frame%s\n", frames, gif.size(),
           s * 1e3, s * 1e6 / frames, r || whole != frames ? " (failed)" : "");
    remove_dir(dir);
}

// Stores `uploads` finished frames of `gif` as the server stores them,
// with or without the syncs that make them last.
static void store_frames(const std::string &dir, const std::string &gif, int uploads, int synced)
{
    for (int n = 0; n < uploads; n++) {
        char name[512];
        snprintf(name, sizeof name, "%s/" FRAME_NAME_FORMAT, dir.c_str(), n);
        FILE *f = fopen(name, "wb");
        fwrite(gif.data(), 1, gif.size(), f);
        claim_frame(users[0]);
        if (synced) {
            fflush(f);
            complete_frame(users[0], f);
            wait_for_disk();
            take_posts(&workers[0]);
        } else {
            fclose(f);
            std::lock_guard<std::mutex> hold(ledger_lock);
            ledger_complete(&ledger, users[0]->frame);
            users[0]->frame = -1;
        }
    }
}

// Uploads per second of storing frames, synced or not.
static double store_cost(const std::string &gif, int synced)
{
    const int uploads = 300;
    std::string dir = temp_dir();
    std::string path = dir + "/frames.dat";
    plan.frames = uploads;
    if (ledger_open(&ledger, path.c_str(), &plan) < 0)
        return 0;
    double s = 0;
    // The last completion announces the end of the plan: not a figure.
    quietly([&] {
        auto t0 = bench_clock::now();
        store_frames(dir, gif, uploads, synced);
        s = seconds_since(t0);
    });
    ledger_close(&ledger);
    remove_dir(dir);
    return uploads / s;
}

// A frame of the bench plan's 16x12 screen: one image, filler data.
static std::string small_gif(size_t size)
{
    std::string g = std::string("GIF87a\x10\0\x0c\0\x80\0\0", 13) + std::string(6, '\0') +
                    std::string("\x2C\0\0\0\0\x10\0\x0c\0\0\x02", 11);
    size_t left = size - g.size() - 2;
    while (left > 0) {
        size_t take = left < 256 ? left : 256;
        if (left - take == 1)
            take--;
        g += (char)(take - 1);
        g += std::string(take - 1, '\x55');
        left -= take;
    }
    return g + std::string("\0\x3B", 2);
}

static int read_until(int s, const char *end)
{
    std::string got;
    char c;
    while (got.find(end) == std::string::npos) {
        if (recv(s, &c, 1, 0) != 1)
            return -1;
        got += c;
    }
    return 0;
}

// A connection that has had its greeting, or -1. Reads give up after two
// seconds, so a connection the server never took cannot hang the bench.
static int connect_client(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval wait = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The upload's bytes and the next "next" go out back to back; they
    // must not wait for an acknowledgement.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof a) < 0 || read_until(s, "quit\n") < 0) {
        close(s);
        return -1;
    }
    return s;
}

// One client's loop of "next" and upload until `stop`; returns its uploads.
static long client_loop(int s, const std::string &gif, const bench_clock::time_point stop)
{
    std::string upload;
    uint32_t n = (uint32_t)gif.size();
    upload += (char)(n >> 24);
    upload += (char)(n >> 16);
    upload += (char)(n >> 8);
    upload += (char)n;
    upload += gif;
    long done = 0;
    while (bench_clock::now() < stop) {
        if (send(s, "next\n", 5, MSG_NOSIGNAL) != 5 || read_until(s, "\r\n") < 0 ||
            send(s, "upload\n", 7, MSG_NOSIGNAL) != 7 || read_until(s, "\r\n") < 0 ||
            send(s, upload.data(), upload.size(), MSG_NOSIGNAL) != (ssize_t)upload.size())
            break;
        done++;
    }
    close(s);
    return done;
}

// Uploads per second through the real server, each frame synced before
// it is marked done.
static void server_uploads(const std::string &gif, int clients)
{
    std::string dir = temp_dir();
    int port = 20000 + (int)(getpid() % 20000);
    FILE *conf = fopen((dir + "/zorvik_server.conf").c_str(), "w");
    fprintf(conf, "FRAMES 1000000\nWIDTH 16\nHEIGHT 12\n");
    fclose(conf);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string p = std::to_string(port);
        execl(ZORVIK_SERVER_BIN, "zorvik_server", "-p", p.c_str(), (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat((dir + "/frames/frames.dat").c_str(), &st) != 0; i++)
        usleep(10000);
    // One at a time, so that none waits in the listen queue.
    std::vector<int> socks;
    for (int i = 0; i < clients; i++)
        socks.push_back(connect_client(port));
    const double seconds = 3;
    auto stop = bench_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    std::vector<long> counts((size_t)clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            counts[(size_t)i] = socks[(size_t)i] < 0 ? 0 : client_loop(socks[(size_t)i], gif, stop);
        });
    long total = 0;
    for (int i = 0; i < clients; i++) {
        threads[(size_t)i].join();
        total += counts[(size_t)i];
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    printf("  %3d clients: %8.0f uploads/s\n", clients, total / seconds);
    remove_dir(dir);
}

int main(void)
{
    signal(SIGPIPE, SIG_IGN);
    // Figures appear as they are measured, also into a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    maxconn = 1;
    minconn = 1;
    if (build_table() < 0)
        return 1;
    users[0]->frame = -1;
    // The line's record is worker 0's, which applies what the rounds post.
    workers[0].owned.push_back(users[0]);
    plan.width = 16;
    plan.height = 12;

    printf("ledger: claim and completion against plan size (all but 1000 frames done ahead)\n");
    for (int frames : {1000, 1000000, 10000000})
        claim_cost(frames);

    printf("ledger: start-up recovery, one pass and one write\n");
    for (int frames : {1000000, 10000000})
        recovery_cost(frames);
    const std::string gif = small_gif(300);
    check_cost(20000, gif);
    printf("ledger: storing a %zu-byte frame, in-process\n", gif.size());
    double plain = store_cost(gif, 0), synced = store_cost(gif, 1);
    printf("  without syncs: %8.0f uploads/s\n", plain);
    printf("  synced:        %8.0f uploads/s (%.2f ms per upload for the syncs)\n", synced,
           (1 / synced - 1 / plain) * 1e3);

    printf("server: %zu-byte frames uploaded over loopback, synced\n", gif.size());
    for (int clients : {1, 8, 32})
        server_uploads(gif, clients);
    return 0;
}
