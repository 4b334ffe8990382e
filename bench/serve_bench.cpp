// How fast the real server serves: frames per second and the median frame
// cycle with many clients taking tiny frames at once; the same for 32
// clients while 4 slow readers and 200 silent connections attack, with an
// honest line's "info" p99, against runs without them; how soon a new
// connection gets its first reply, and "info" its two. Runs the server
// given as the first argument on port 5555, so run it in a network
// namespace of its own (scripts/bench.sh does). Its frames go under ROOT
// (default /tmp): on a disk every done frame waits for its sync, on a
// memory file system the figures are the serving alone.
//
//   serve_bench SERVER [SECONDS] [CONNECTIONS] [ROOT]
#include "zorvik_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int frame_w = 16, frame_h = 12;
const char *greeting_end = ">> Commands: next, upload, info, quit\n";

typedef std::chrono::steady_clock clock_type;

const char *work_root = "/tmp";

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// One tiny frame, encoded once by the client's own encoder.
std::string tiny_gif(void)
{
    std::vector<pixel> buf((size_t)frame_w * frame_h);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (pixel)(i % 7) * 0x112233u;
    FILE *f = tmpfile();
    if (!f)
        return "";
    lzw_compress(f, buf.data(), frame_w, frame_h);
    std::string bytes((size_t)ftell(f), '\0');
    rewind(f);
    size_t got = fread(&bytes[0], 1, bytes.size(), f);
    fclose(f);
    bytes.resize(got);
    return bytes;
}

struct conn {
    int sock = -1;
    std::string pending;
};

int connect_server(conn *c, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, (struct sockaddr *)&a, sizeof a) == 0) {
            struct timeval tv = {10, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            c->sock = s;
            c->pending.clear();
            return 0;
        }
        close(s);
        usleep(10000);
    }
    return -1;
}

// Reads up to and including `end`; 0, or -1 when the connection failed.
int read_until(conn *c, const char *end, std::string *text)
{
    for (;;) {
        size_t at = c->pending.find(end);
        if (at != std::string::npos) {
            size_t n = at + strlen(end);
            *text = c->pending.substr(0, n);
            c->pending.erase(0, n);
            return 0;
        }
        char buf[4096];
        ssize_t n = recv(c->sock, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        c->pending.append(buf, (size_t)n);
    }
}

int send_all(int s, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

std::string config_text(int maxconn)
{
    return "WIDTH " + std::to_string(frame_w) + "\nHEIGHT " + std::to_string(frame_h) +
           "\nFRAMES 1000000\nMAXCONN " + std::to_string(maxconn) + "\nMINCONN " +
           std::to_string(maxconn) + "\n";
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// A server in a fresh directory with a fresh ledger; its console goes to
// /dev/null so that writing it costs the same everywhere.
struct server_run {
    pid_t pid = -1;
    std::string dir;

    int start(const char *exe, int maxconn)
    {
        std::string tmpl = std::string(work_root) + "/serve_bench.XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            return -1;
        dir = tmpl;
        mkdir((dir + "/frames").c_str(), 0777);
        FILE *f = fopen((dir + "/zorvik_server.conf").c_str(), "w");
        if (!f)
            return -1;
        fputs(config_text(maxconn).c_str(), f);
        fclose(f);
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            FILE *null = freopen("/dev/null", "w", stdout);
            (void)null;  // the server's console is not part of the figures
            execl(exe, exe, (char *)nullptr);
            _exit(127);
        }
        // Listening, and the probe's line is free again before the clients
        // come: it says goodbye and waits for the server's close.
        conn probe;
        std::string text;
        if (connect_server(&probe, 5000) < 0 || read_until(&probe, greeting_end, &text) < 0 ||
            send_all(probe.sock, "quit\n") < 0)
            return -1;
        char rest[256];
        while (recv(probe.sock, rest, sizeof rest, 0) > 0)
            ;
        close(probe.sock);
        return 0;
    }
    ~server_run()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What outsiders do to a farm while it works: peers that pipeline "info"
// through a 1 KB receive buffer and read 4 KB every 0.9 s, and connections
// that say nothing after their greeting.
struct attack {
    int slow_readers;
    int silent;
};

struct farm_figures {
    double frames_per_s;
    double cycle_median_ms;
    double info_p99_ms;  // an honest line's "info", both replies; 0 unless measured
    int failed;
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1))];
}

// The attackers' threads run until `stop`; their sockets close with them.
void start_attack(const attack *a, std::atomic<int> *stop, std::vector<std::thread> *threads)
{
    for (int i = 0; i < a->slow_readers; i++) {
        threads->emplace_back([stop] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            int small = 1024;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(5555);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
                close(s);
                return;
            }
            std::string asks;
            for (int k = 0; k < 2000; k++)
                asks += "info\n";
            send(s, asks.data(), asks.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            char bite[4096];
            while (!*stop) {
                usleep(900000);
                recv(s, bite, sizeof bite, MSG_DONTWAIT);
                send(s, asks.data(), 500, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close(s);
        });
    }
    threads->emplace_back([a, stop] {
        std::vector<conn> quiet((size_t)a->silent);
        std::string text;
        for (conn &c : quiet)
            if (connect_server(&c, 5000) == 0)
                read_until(&c, greeting_end, &text);
        while (!*stop)
            usleep(10000);
        for (conn &c : quiet)
            if (c.sock >= 0)
                close(c.sock);
    });
}

// Each client works frames as fast as the server lets it: next, upload, the
// frame's bytes, and again. Cycles that end inside the timed window count.
// With `a`, outsiders attack meanwhile and one more honest line asks
// "info" again and again.
int run_farm(const char *exe, int clients, double seconds, const std::string &gif, const attack *a,
             farm_figures *out)
{
    server_run srv;
    if (srv.start(exe, a ? 254 : clients) < 0) {
        printf("serve_bench: server did not start\n");
        return -1;
    }
    std::atomic<int> attack_stop{0};
    std::vector<std::thread> attackers;
    if (a)
        start_attack(a, &attack_stop, &attackers);
    std::atomic<int> stop{0}, failed{0};
    std::vector<std::vector<double>> cycles((size_t)clients);
    std::vector<long> done((size_t)clients, 0);
    clock_type::time_point window_start, window_end;
    std::string upload = "upload\n";
    std::string size_and_data;
    for (int shift = 24; shift >= 0; shift -= 8)
        size_and_data += (char)((gif.size() >> shift) & 0xFF);
    size_and_data += gif;

    std::atomic<int> ready{0}, go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            conn c;
            std::string text;
            if (connect_server(&c, 5000) < 0 || read_until(&c, greeting_end, &text) < 0) {
                failed++;
                ready++;
                return;
            }
            ready++;
            while (!go)
                usleep(100);
            while (!stop) {
                clock_type::time_point t0 = clock_type::now();
                if (send_all(c.sock, "next\n") < 0 || read_until(&c, "\r\n", &text) < 0 ||
                    text.compare(0, 11, ">> compute ") != 0 || send_all(c.sock, upload) < 0 ||
                    read_until(&c, "\r\n", &text) < 0 || text != ">> Send\r\n" ||
                    send_all(c.sock, size_and_data) < 0) {
                    if (!stop)
                        failed++;
                    break;
                }
                clock_type::time_point t1 = clock_type::now();
                if (t0 >= window_start && t1 <= window_end) {
                    cycles[(size_t)i].push_back(
                        std::chrono::duration<double, std::milli>(t1 - t0).count());
                    done[(size_t)i]++;
                }
            }
            close(c.sock);
        });
    }
    std::vector<double> infos;
    if (a) {
        threads.emplace_back([&] {
            conn c;
            std::string text;
            if (connect_server(&c, 5000) < 0 || read_until(&c, greeting_end, &text) < 0)
                return;
            while (!go)
                usleep(100);
            while (!stop) {
                clock_type::time_point t0 = clock_type::now();
                if (send_all(c.sock, "info\n") < 0 || read_until(&c, "\r\n", &text) < 0 ||
                    read_until(&c, "\n\r\n", &text) < 0)
                    break;
                if (t0 >= window_start && clock_type::now() <= window_end)
                    infos.push_back(ms_since(t0));
                usleep(1000);
            }
            close(c.sock);
        });
    }
    while (ready < clients)
        usleep(1000);
    // A short warm-up first, so connecting is not in the window; an attack
    // has a second to take hold.
    window_start = clock_type::now() + std::chrono::milliseconds(a ? 1000 : 300);
    window_end = window_start + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(seconds));
    go = 1;
    std::this_thread::sleep_until(window_end + std::chrono::milliseconds(200));
    stop = 1;
    attack_stop = 1;
    for (std::thread &t : attackers)
        t.join();
    // Clients blocked in a read are released by the server's end.
    kill(srv.pid, SIGKILL);
    for (std::thread &t : threads)
        t.join();
    long frames = 0;
    std::vector<double> all;
    for (int i = 0; i < clients; i++) {
        frames += done[(size_t)i];
        all.insert(all.end(), cycles[(size_t)i].begin(), cycles[(size_t)i].end());
    }
    out->frames_per_s = (double)frames / seconds;
    out->cycle_median_ms = median(all);
    out->info_p99_ms = percentile(infos, 0.99);
    out->failed = failed;
    return 0;
}

int throughput(const char *exe, int clients, double seconds, const std::string &gif)
{
    farm_figures f;
    if (run_farm(exe, clients, seconds, gif, nullptr, &f) < 0)
        return -1;
    printf("serve_bench: %3d clients, %dx%d frames: %8.0f frames/s, frame cycle median %7.3f ms",
           clients, frame_w, frame_h, f.frames_per_s, f.cycle_median_ms);
    if (f.failed)
        printf(" (%d clients got no greeting or lost their line)", f.failed);
    printf("\n");
    fflush(stdout);
    return 0;
}

// 32 honest clients with and without 4 slow readers and 200 silent
// connections, in alternated runs; medians of each, with their range.
int attacked_farm(const char *exe, double seconds, const std::string &gif)
{
    const attack a = {4, 200}, none = {0, 0};
    std::vector<double> fps[2], p99[2];
    for (int run = 0; run < 6; run++) {
        int attacked = run % 2;
        farm_figures f;
        if (run_farm(exe, 32, seconds, gif, attacked ? &a : &none, &f) < 0)
            return -1;
        fps[attacked].push_back(f.frames_per_s);
        p99[attacked].push_back(f.info_p99_ms);
    }
    const char *name[2] = {"unattacked", "attacked  "};
    for (int k = 0; k < 2; k++) {
        auto lo_hi = [](const std::vector<double> &v) { return std::minmax_element(v.begin(), v.end()); };
        auto f = lo_hi(fps[k]);
        auto q = lo_hi(p99[k]);
        printf("serve_bench: 32 clients %s: %8.0f frames/s (%.0f..%.0f), info p99 %7.3f ms (%.3f..%.3f)\n",
               name[k], median(fps[k]), *f.first, *f.second, median(p99[k]), *q.first, *q.second);
    }
    printf("serve_bench: attacked/unattacked frames/s %.2f, info p99 %.2fx\n",
           median(fps[1]) / median(fps[0]), median(p99[1]) / (median(p99[0]) > 0 ? median(p99[0]) : 1));
    fflush(stdout);
    return 0;
}

// New connections one after another: connect, greeting, "next", its reply.
int first_reply(const char *exe, int connections)
{
    server_run srv;
    if (srv.start(exe, 8) < 0) {
        printf("serve_bench: server did not start\n");
        return -1;
    }
    std::vector<double> took;
    for (int i = 0; i < connections; i++) {
        conn c;
        std::string text;
        clock_type::time_point t0 = clock_type::now();
        if (connect_server(&c, 5000) < 0 || read_until(&c, greeting_end, &text) < 0 ||
            send_all(c.sock, "next\n") < 0 || read_until(&c, "\r\n", &text) < 0) {
            printf("serve_bench: connection %d failed\n", i);
            return -1;
        }
        took.push_back(ms_since(t0));
        close(c.sock);
    }
    printf("serve_bench: first reply on a new connection (%d connections): p50 %.3f ms, max %.3f ms\n",
           connections, median(took), *std::max_element(took.begin(), took.end()));

    // "info" answers in two replies: the second must not wait for the
    // acknowledgement of the first.
    conn c;
    std::string text;
    if (connect_server(&c, 5000) < 0 || read_until(&c, greeting_end, &text) < 0)
        return -1;
    took.clear();
    for (int i = 0; i < connections; i++) {
        clock_type::time_point t0 = clock_type::now();
        if (send_all(c.sock, "info\n") < 0 || read_until(&c, "\r\n", &text) < 0 ||
            read_until(&c, "\n\r\n", &text) < 0) {
            printf("serve_bench: info %d failed\n", i);
            return -1;
        }
        took.push_back(ms_since(t0));
    }
    close(c.sock);
    printf("serve_bench: \"info\" and both its replies (%d times): p50 %.3f ms, max %.3f ms\n",
           connections, median(took), *std::max_element(took.begin(), took.end()));
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        printf("usage: serve_bench SERVER [SECONDS] [CONNECTIONS] [ROOT]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 2 ? atof(argv[2]) : 2.0;
    int connections = argc > 3 ? atoi(argv[3]) : 200;
    if (argc > 4)
        work_root = argv[4];
    printf("serve_bench: frames under %s\n", work_root);
    std::string gif = tiny_gif();
    // The server runs in a directory of its own.
    char *server = realpath(argv[1], nullptr);
    if (gif.empty() || !server)
        return 1;
    for (int clients : {8, 32, 128, 254})
        if (throughput(server, clients, seconds, gif) < 0)
            return 1;
    if (attacked_farm(server, seconds, gif) < 0)
        return 1;
    int r = first_reply(server, connections) < 0 ? 1 : 0;
    free(server);
    return r;
}
