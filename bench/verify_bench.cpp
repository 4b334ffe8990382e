// What verified frames cost and what they catch, on a real farm: 14 honest
// clients, each on a loopback address of its own, render a zoom with
// VERIFY 0 and with VERIFY 5; the figures are the renders (uploads) per
// frame and the wall time, with their spread over the runs. Then a peer
// that lies on a fraction of its frames joins 3 honest clients: how many
// frames it uploads, and how many of its lies, before it is barred. Runs
// the server on port 5555 and adds 127.0.0.2 to .16 to lo, so run it as
// root of a network namespace of its own (scripts/bench.sh does).
//
//   verify_bench SERVER CLIENT [RUNS]
#include "zorvik_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The plan of a run: set by main before each farm.
int width = 160, height = 120, count = 3000, frames = 400;
// Same order as the names in config and the view in frame_gif. Frame n lies n / frames of the way
// from first to last, so the final frame, frames - 1, stops one step short of last.
const double first[4] = {-2.5, 1.0, 1.3125, -1.3125};
const double last[4] = {-0.7493, -0.7413, 0.1157, 0.1097};
// run_liar reads the greeting up to this exact text, newline included. If the server worded it
// otherwise, run_liar would read on until the connection ended.
const char *greeting_end = ">> Commands: next, upload, info, quit\n";

double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that can't be opened reads as empty, so the loops that poll the log and the ledger take
// one not yet created as not ready.
std::string read_text(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The parent gets the child's pid, or -1 if the fork failed; the child never returns. argv[0] must
// be a path, as execv does not search PATH, and relative paths are resolved in dir, because chdir
// comes first.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &log)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (chdir(dir.c_str()) != 0)
        _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back((char *)a.c_str());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the stdio flush, so text the parent had buffered at the fork is not written a
    // second time.
    _exit(127);
}

// The wait reaps the child and returns only once it has ended, so a stopped server has closed its
// sockets before the next farm starts one.
void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// %.17g carries each double exactly, so the server interpolates from the same endpoints as
// frame_gif. Each name gives a pair of lines, such as REAL_START and REAL_START_LAST.
std::string config(int verify)
{
    const char *names[4] = {"REAL_START", "REAL_END", "IMAGINARY_START", "IMAGINARY_END"};
    char text[2048];
    int n = snprintf(text, sizeof text, "WIDTH %d\nHEIGHT %d\nCOUNT %d\nFRAMES %d\nVERIFY %d\n", width, height,
                     count, frames, verify);
    for (int i = 0; i < 4; i++)
        n += snprintf(text + n, sizeof text - n, "%s %.17g\n%s_LAST %.17g\n", names[i], first[i], names[i], last[i]);
    return text;
}

// Frame n as a client renders it, from the six-decimal view of its
// compute line, or with its first row's colours turned about.
std::string frame_gif(int n, bool lie)
{
    double v[4];
    // The trip through text drops the digits a client never sees. With 400 frames, frame 1 starts
    // at -2.5 + 1.7507 / 400 = -2.49562325, which becomes -2.495623; rendering from the unrounded
    // value could change boundary pixels.
    for (int i = 0; i < 4; i++) {
        char text[64];
        snprintf(text, sizeof text, "%f", first[i] + n * ((last[i] - first[i]) / frames));
        v[i] = strtod(text, nullptr);
    }
    calc_params p = {width, height, v[0], v[1], v[2], v[3], count};
    std::vector<pixel> pixels((size_t)width * height);
    // zorvik_calc prints a step line, so descriptor 1 points at /dev/null during the call. The
    // flush before the switch sends earlier output to the real stdout, and the one after the call
    // empties the step line into /dev/null before stdout is restored.
    int out = dup(1);
    int null = open("/dev/null", O_WRONLY);
    fflush(stdout);
    dup2(null, 1);
    zorvik_calc(pixels.data(), &p);
    fflush(stdout);
    dup2(out, 1);
    close(out);
    close(null);
    // Flipping all 24 low bits changes every pixel of the row. It happens before compression, so a
    // lie is encoded just as an honest frame is.
    if (lie)
        for (int x = 0; x < width; x++)
            pixels[x] ^= 0xffffff;
    char *bytes = nullptr;
    size_t len = 0;
    // bytes and len are final only after fclose, and the buffer is then ours to free. The length
    // is passed on because a GIF may hold zero bytes.
    FILE *f = open_memstream(&bytes, &len);
    lzw_compress(f, pixels.data(), width, height);
    fclose(f);
    std::string gif(bytes, len);
    free(bytes);
    return gif;
}

// Reads byte by byte so that nothing after the newline is taken from the socket. The newline is
// kept, so an empty result means the connection ended or failed.
std::string recv_line(int sock)
{
    std::string s;
    char c;
    while (recv(sock, &c, 1, 0) == 1) {
        s += c;
        if (c == '\n')
            break;
    }
    return s;
}

struct liar_tally {
    int uploads = 0, lies = 0;
    bool barred = false;
};

// A peer at 127.0.0.16 that lies on frames whose mix with `seed` falls
// below `percent`, honest on its first; it goes on until it is barred or
// the farm is done.
liar_tally run_liar(int percent, unsigned seed, const std::string &ledger)
{
    liar_tally t;
    // One pass is one connection. The tally outlives it, so only the first upload of the whole run
    // is honest by rule, not the first after each reconnect.
    while (!t.barred) {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.16", &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.16", &to.sin_addr);
        to.sin_port = htons(5555);
        // Binding first fixes the source address the server sees; port 0 lets the kernel choose
        // the port. If either call fails, the tally so far is returned.
        if (bind(sock, (sockaddr *)&from, sizeof from) != 0 || connect(sock, (sockaddr *)&to, sizeof to) != 0) {
            close(sock);
            return t;
        }
        std::string greeting;
        while (greeting.find(greeting_end) == std::string::npos) {
            std::string line = recv_line(sock);
            if (line.empty())
                break;
            greeting += line;
        }
        for (;;) {
            // With MSG_NOSIGNAL a closed connection doesn't kill the bench by SIGPIPE; it shows up
            // as an empty reply below, which ends the inner loop.
            send(sock, "next\n", 5, MSG_NOSIGNAL);
            std::string reply = recv_line(sock);
            if (reply.find(">> Error: This address") == 0) {
                t.barred = true;
                break;
            }
            if (reply.find(">> compute ") != 0)
                break;
            int n = atoi(reply.c_str() + reply.rfind(',') + 1);
            // The choice depends only on frame and seed, so a frame handed out again gets the same
            // treatment. Frame 0 with seed 1 gives h = 906844735, whose upper half 13837 leaves
            // 37: honest at 20 percent, a lie at 100.
            unsigned h = ((unsigned)n + seed * 7919u) * 2654435761u;
            bool lie = t.uploads > 0 && (int)((h >> 16) % 100) < percent;
            std::string gif = frame_gif(n, lie);
            send(sock, "upload\n", 7, MSG_NOSIGNAL);
            if (recv_line(sock).find(">> Send") != 0)
                break;
            // The length goes first, high byte first: 70000 bytes are sent as 0, 1, 17, 112.
            unsigned char size[4] = {(unsigned char)(gif.size() >> 24), (unsigned char)(gif.size() >> 16),
                                     (unsigned char)(gif.size() >> 8), (unsigned char)gif.size()};
            send(sock, size, 4, MSG_NOSIGNAL);
            send(sock, gif.data(), gif.size(), MSG_NOSIGNAL);
            t.uploads++;
            t.lies += lie;
        }
        close(sock);
        if (!t.barred) {
            // The farm is done when the ledger is exactly one 0xfe byte per frame; a missing or
            // shorter file compares unequal. Otherwise the peer waits 0.2 s and connects again.
            std::string l = read_text(ledger);
            if (l == std::string((size_t)frames, '\xfe'))
                break;
            usleep(200000);
        }
    }
    return t;
}

struct run_figures {
    double seconds;
    double renders_per_frame;
    liar_tally liar;
};

// Runs one farm from an empty directory to a full ledger, using the plan in the globals. A
// negative lie_percent means no liar, and its tally stays zero.
run_figures run_farm(const std::string &server, const std::string &client, int verify, int honest, int lie_percent,
                     unsigned seed)
{
    char tmpl[] = "/tmp/verify_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/frames").c_str(), 0755);
    FILE *f = fopen((dir + "/zorvik_server.conf").c_str(), "w");
    fputs(config(verify).c_str(), f);
    fclose(f);
    pid_t srv = spawn({server}, dir, dir + "/server.log");
    // Clients may start only once the server listens, so its log is polled for up to 500 x 10 ms,
    // 5 s. The check after the loop tells a start from a timeout.
    for (int i = 0; i < 500 && read_text(dir + "/server.log").find("Started on port") == std::string::npos; i++)
        usleep(10000);
    if (read_text(dir + "/server.log").find("Started on port") == std::string::npos) {
        fprintf(stderr, "verify_bench: the server did not start\n");
        exit(1);
    }
    double start = now_s();
    std::vector<pid_t> clients;
    for (int i = 0; i < honest; i++) {
        std::string cdir = dir + "/c" + std::to_string(i);
        mkdir(cdir.c_str(), 0755);
        clients.push_back(spawn({client, "--stay", "--threads", "1", "127.0.0." + std::to_string(2 + i)}, cdir,
                                cdir + "/out.txt"));
    }
    run_figures r = {};
    std::string ledger = dir + "/frames/frames.dat";
    // The liar runs in this process and blocks until it is barred, the farm is done or it can't
    // connect; its time counts in seconds and against the 120 s limit.
    if (lie_percent >= 0)
        r.liar = run_liar(lie_percent, seed, ledger);
    while (read_text(ledger) != std::string((size_t)frames, '\xfe')) {
        if (now_s() - start > 120) {
            fprintf(stderr, "verify_bench: the farm in %s did not finish in 120 s\n", dir.c_str());
            exit(1);
        }
        usleep(5000);
    }
    r.seconds = now_s() - start;
    for (pid_t pid : clients)
        stop(pid);
    stop(srv);
    // Counts uploads from every peer, the liar included: 420 uploads for 400 frames give 1.05.
    r.renders_per_frame = (double)occurrences(read_text(dir + "/server.log"), " is uploading a file of size ") / frames;
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    return r;
}

// v is a copy, so sorting leaves the caller's order alone. It must not be empty, hence at least
// one run; for an even number of values the median is the upper of the middle two.
void spread(std::vector<double> v, double *median, double *lo, double *hi)
{
    std::sort(v.begin(), v.end());
    *median = v[v.size() / 2];
    *lo = v.front();
    *hi = v.back();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: verify_bench SERVER CLIENT [RUNS]\n");
        return 2;
    }
    int runs = argc > 3 ? atoi(argv[3]) : 3;
    // The programs run in directories of their own.
    char server[4096], client[4096];
    // Absolute paths are needed because spawn changes directory before execv.
    if (!realpath(argv[1], server) || !realpath(argv[2], client)) {
        fprintf(stderr, "verify_bench: %s or %s not found\n", argv[1], argv[2]);
        return 1;
    }
    // A failure, such as an address already present, ends the loop but not the bench.
    for (int n = 2; n <= 16; n++) {
        std::string cmd = "ip addr add 127.0.0." + std::to_string(n) + "/32 dev lo 2>/dev/null";
        if (system(cmd.c_str()) != 0)
            break;
    }
    struct size_rec {
        int width, height, frames;
    };
    for (size_rec size : {size_rec{160, 120, 400}, size_rec{160, 120, 1200}}) {
        // These globals must be set before run_farm, since config and frame_gif read them.
        width = size.width, height = size.height, frames = size.frames;
        for (int verify : {0, 5}) {
            std::vector<double> secs, renders;
            for (int i = 0; i < runs; i++) {
                run_figures r = run_farm(server, client, verify, 14, -1, 0);
                secs.push_back(r.seconds);
                renders.push_back(r.renders_per_frame);
            }
            double m, lo, hi, rm, rlo, rhi;
            spread(secs, &m, &lo, &hi);
            spread(renders, &rm, &rlo, &rhi);
            printf("verify_bench: VERIFY %d, 14 honest clients, %d frames %dx%d count %d: %.3f renders a frame "
                   "(%.3f..%.3f), wall %.2f s (%.2f..%.2f) over %d runs\n",
                   verify, frames, width, height, count, rm, rlo, rhi, m, lo, hi, runs);
            fflush(stdout);
        }
    }
    // Many quick frames and few honest clients, so that the liar is
    // found out before the farm is done.
    width = 160, height = 120, count = 3000, frames = 1200;
    for (int q : {20, 100}) {
        std::vector<double> uploads, lies;
        int caught = 0;
        for (int i = 0; i < runs; i++) {
            // Seeds from 1 up make each run lie on a different choice of frames at 20 percent; at
            // 100 every upload after the first is a lie.
            run_figures r = run_farm(server, client, 5, 3, q, (unsigned)i + 1);
            uploads.push_back(r.liar.uploads);
            lies.push_back(r.liar.lies);
            caught += r.liar.barred;
        }
        double m, lo, hi, lm, llo, lhi;
        spread(uploads, &m, &lo, &hi);
        spread(lies, &lm, &llo, &lhi);
        printf("verify_bench: VERIFY 5, a peer lying on %d%% of its frames after its first, beside 3 honest clients, "
               "%d frames: barred in %d of %d runs after %.0f uploads (%.0f..%.0f), %.0f of them lies (%.0f..%.0f)\n",
               q, frames, caught, runs, m, lo, hi, lm, llo, lhi);
        fflush(stdout);
    }
    return 0;
}
