// The page of zorvik_status --serve under load: whether serving slows the
// watching of the ledger, how quickly /status.json answers while browsers
// pull the animation, and what an hour of an open page costs in memory.
// The ledger has 100000 frames; a writer marks one more done every 200 ms,
// as a server would, so every reading sees a change.
//
//   page_bench <zorvik_status>
#include "zorvik_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Builds a scratch directory holding a ledger of one byte per frame and the files of its done
// frames, then forks the status program inside it and learns its port from its log. A writer
// thread keeps changing the ledger until the end, so every figure is taken against a moving one.
// Watch readings are counted as lines in that same log, first idle and then with client threads
// fetching, after which come the kept-alive connection and the simulated hour. Files must exist
// before the fork, the port before the first fetch, and the writer must be joined before the
// directory goes.
enum { total = 100000, first_done = 500, window_s = 5, load_threads = 8, hour = 3600 };

// Seconds on the steady clock, whose zero is arbitrary, so only differences between two calls mean
// anything.
static double now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads to end of file instead of asking for a size first, because files under /proc report a size
// of zero. A file that can't be opened gives an empty string.
static std::string slurp(const std::string &path)
{
    std::string s;
    if (FILE *in = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            s.append(buf, n);
        fclose(in);
    }
    return s;
}

static void put(const std::string &path, const std::string &bytes)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (out) {
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
}

// GET `path` with the connection closed after it; the reply's size in
// bytes (headers included), or -1.
static long fetch(int port, const char *path)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, (sockaddr *)&a, sizeof a) < 0) {
        if (sock >= 0)
            close(sock);
        return -1;
    }
    char req[256];
    int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
    send(sock, req, (size_t)n, MSG_NOSIGNAL);
    // One buffer per thread, since the load threads fetch at the same time. The bytes are only
    // counted, so each recv may overwrite the last.
    static thread_local char buf[1 << 16];
    long got = 0;
    ssize_t r;
    // The request asks for a close, so the end of the stream marks the end of the reply and no
    // header needs parsing.
    while ((r = recv(sock, buf, sizeof buf, 0)) > 0)
        got += r;
    close(sock);
    return got;
}

static long rss_kb(pid_t pid, const char *field)
{
    std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find(field);
    return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(field) + 1);
}

// Counts matches that don't overlap; `what` must not be empty, or the search would never move on.
static long count_of(const std::string &text, const std::string &what)
{
    long n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: page_bench <zorvik_status>\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Made absolute because the child changes directory before it runs the program.
    std::string status_bin = std::filesystem::absolute(argv[1]).string();
    char tmpl[] = "/tmp/zorvik_page_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    std::filesystem::create_directory(dir + "/frames");

    // One real frame, 320x240, stored under every done frame's name.
    std::vector<pixel> buf(320 * 240);
    calc_params c = {320, 240, -0.7500, -0.7350, 0.0950, 0.10625, 500};
    // Flushed before descriptor 1 is switched, or text already buffered would go to /dev/null. The
    // flush after the calculation matters likewise: the step line must leave the buffer before the
    // real stdout is back.
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);   // zorvik_calc prints its step line
    zorvik_calc(buf.data(), &c);
    fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    FILE *out = fopen((dir + "/frame.gif").c_str(), "wb");
    lzw_compress(out, buf.data(), 320, 240);
    fclose(out);
    std::string frame = slurp(dir + "/frame.gif");
    auto frame_file = [&](int n) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        return dir + name;
    };
    // One byte per frame, at the offset of its number. Frames 0 to 499 get 254, the byte the
    // writer also uses for done; 500 to 503 get 0 to 3; the rest stay 255.
    std::string ledger(total, (char)255);
    for (int n = 0; n < first_done; n++) {
        put(frame_file(n), frame);
        ledger[n] = (char)254;
    }
    for (int n = first_done; n < first_done + 4; n++)
        ledger[n] = (char)(n - first_done);
    put(dir + "/frames/frames.dat", ledger);

    const std::string log = dir + "/status.out";
    pid_t pid = fork();
    if (pid == 0) {
        chdir(dir.c_str());
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both descriptors share one file offset, so output and errors follow each other in the
        // log instead of overwriting.
        dup2(fd, 1);
        dup2(fd, 2);
        // Port 0 lets the kernel pick a free port, which is why the parent has to look for it in
        // the log.
        execl(status_bin.c_str(), status_bin.c_str(), "--serve", "127.0.0.1:0", "--watch", (char *)nullptr);
        _exit(127);
    }
    int port = -1;
    // Up to 100 looks, 50 ms apart: about five seconds to start.
    for (int tries = 0; tries < 100 && port < 0; tries++) {
        usleep(50000);
        std::string text = slurp(log);
        size_t at = text.find("the page is at http://127.0.0.1:");
        // 32 is the length of the text searched for, so atoi starts on the port's first digit.
        if (at != std::string::npos)
            port = atoi(text.c_str() + at + 32);
    }
    if (port < 0) {
        fprintf(stderr, "page_bench: zorvik_status did not start: %s\n", slurp(log).c_str());
        kill(pid, SIGKILL);
        return 1;
    }

    // The render goes on: one more frame done every 200 ms, written in
    // place as the server writes it.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = open((dir + "/frames/frames.dat").c_str(), O_WRONLY);
        // Starts at 504, past the four frames holding 0 to 3. The 99496 frames left last over five
        // hours at 200 ms each, far longer than a window.
        for (int n = first_done + 4; !stop && n < total; n++) {
            // The picture goes in before its ledger byte, so whoever reads 254 finds the file
            // already there.
            put(frame_file(n), frame);
            unsigned char b = 254;
            pwrite(fd, &b, 1, n);
            usleep(200000);
        }
        close(fd);
    });

    // Readings of the ledger the watch made in window_s seconds.
    auto readings = [&] {
        // The log only grows, so the difference of two counts is what was read in between. The
        // writer makes about 25 changes in a five-second window.
        long before = count_of(slurp(log), "frames/frames.dat: ");
        usleep(window_s * 1000000);
        return count_of(slurp(log), "frames/frames.dat: ") - before;
    };
    long idle = readings();

    std::atomic<bool> loading{true};
    std::atomic<long> bytes{0}, requests{0};
    // Each thread appends to its own vector, so no lock is needed; they are merged only after the
    // joins.
    std::vector<double> waits[load_threads];
    std::vector<std::thread> load;
    for (int k = 0; k < load_threads; k++)
        load.emplace_back([&, k] {
            for (int i = 0; loading; i++) {
                const char *paths[] = {"/animation.gif", "/ledger", "/frame/7", "/"};
                double t0 = now();
                long got = fetch(port, "/status.json");
                waits[k].push_back(now() - t0);
                // Outside the timed part. Adding k staggers the threads: thread 0 begins with the
                // animation, thread 1 with the ledger.
                got += fetch(port, paths[(i + k) % 4]);
                if (got > 0)
                    bytes += got;
                requests += 2;
            }
        });
    double t0 = now();
    long loaded = readings();
    loading = false;
    for (std::thread &t : load)
        t.join();
    // Taken after the joins, because requests under way when `loading` drops still add to `bytes`.
    double span = now() - t0;
    std::vector<double> all;
    for (auto &w : waits)
        all.insert(all.end(), w.begin(), w.end());
    // The percentiles index into sorted order: of 200 waits, the median is element 100 and the
    // 99th percentile element 198.
    std::sort(all.begin(), all.end());

    printf("page: watch readings in %d s: %ld idle, %ld while %d clients pull the page "
           "(%ld requests, %.0f MB/s served)\n",
           window_s, idle, loaded, load_threads, requests.load(), bytes / span / 1e6);
    if (!all.empty())
        printf("page: /status.json under that load: median %.2f ms, 99th percentile %.2f ms, "
               "slowest %.2f ms\n",
               all[all.size() / 2] * 1e3, all[all.size() * 99 / 100] * 1e3, all.back() * 1e3);

    // One kept-alive connection asking for /status.json again and again,
    // as the page's own connection does every second.
    {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int asks = 50;
        int answered = 0;
        double k0 = now();
        if (sock >= 0 && connect(sock, (sockaddr *)&a, sizeof a) == 0) {
            // Without "Connection: close" an HTTP/1.1 connection stays open, so the end of a reply
            // must be found from its length.
            const char req[] = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            std::string got;
            char buf[65536];
            for (int i = 0; i < asks; i++) {
                send(sock, req, sizeof req - 1, MSG_NOSIGNAL);
                // A reply is whole once its body, of Content-Length bytes, is in.
                size_t end, length = 0;
                for (;;) {
                    end = got.find("\r\n\r\n");
                    size_t at = got.find("Content-Length: ");
                    if (end != std::string::npos && at != std::string::npos) {
                        length = strtoul(got.c_str() + at + 16, nullptr, 10);
                        // The 4 is the blank line ending the headers. With that found at 120 and a
                        // length of 300, the reply is whole at 424 bytes.
                        if (got.size() >= end + 4 + length)
                            break;
                    }
                    ssize_t r = recv(sock, buf, sizeof buf, 0);
                    if (r <= 0)
                        break;
                    got.append(buf, (size_t)r);
                }
                // The inner loop also ends on a close or an error; a reply still short then ends
                // the asking, and `answered` keeps the earlier ones.
                if (end == std::string::npos || got.size() < end + 4 + length)
                    break;
                // Drops just this reply; left in place, its headers would be found again for the
                // next request.
                got.erase(0, end + 4 + length);
                answered++;
            }
        }
        if (sock >= 0)
            close(sock);
        printf("page: %d requests on one kept-alive connection: %.2f ms each\n", answered,
               answered ? (now() - k0) * 1e3 / answered : 0.0);
    }

    // An hour of one open page, as fast as it goes: each second the status
    // and the ledger, the latest pictures now and then, the animation every
    // ten seconds.
    long rss_start = 0;
    double h0 = now();
    // A second here is one pass without any sleep, 8280 requests in all.
    for (int second = 0; second < hour; second++) {
        fetch(port, "/status.json");
        fetch(port, "/ledger");
        if (second % 5 == 0)
            fetch(port, "/frame/3");
        if (second % 10 == 0)
            fetch(port, "/animation.gif");
        // The baseline waits until pass 60, so that what the program allocates on its first
        // requests is not taken for growth.
        if (second == 60)
            rss_start = rss_kb(pid, "VmRSS:");
    }
    printf("page: an hour of polls in %.1f s: resident memory %ld kB after a minute, %ld kB after "
           "the hour (peak %ld kB)\n",
           now() - h0, rss_start, rss_kb(pid, "VmRSS:"), rss_kb(pid, "VmHWM:"));

    // The writer ends first, as it would go on creating files in the directory being removed; the
    // child is reaped before that too.
    stop = true;
    writer.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
