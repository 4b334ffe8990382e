// Connections through the running server as a farm meets them: a client
// that vanishes without a word, clients that close and come straight back,
// a reader too slow for its replies, an upload sent without waiting for the
// go-ahead, and an accept that runs out of descriptors. Also the small
// routines behind them.
#include "running_server.h"
#include "line_io.h"
#include "zorvik_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

const char *CONFIG = "FRAMES 5\nWIDTH 16\nHEIGHT 12\n";
const std::string UNRECOGNIZED = ">> Unrecognized command\r\n";

std::string compute_for(int n)
{
    return ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,100," + std::to_string(n) + "\r\n";
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A whole GIF87a of w x h pixels, all colour 0, that any decoder reads: its
// LZW codes stay 3 bits wide because a clear code follows every second pixel.
std::string whole_gif(int w, int h)
{
    std::string g = "GIF87a";
    auto le16 = [&g](int v) {
        g += (char)(v & 0xFF);
        g += (char)(v >> 8);
    };
    le16(w);
    le16(h);
    g += std::string("\x80\x00\x00", 3);                   // 2-colour table follows
    g += std::string("\x00\x00\x00\xff\xff\xff", 6);
    g += ',';
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    g += '\0';
    g += '\x02';                                          // minimum code size
    std::string codes;
    unsigned long bits = 0;
    int have = 0;
    auto put = [&](unsigned code) {
        bits |= (unsigned long)code << have;
        have += 3;
        while (have >= 8) {
            codes += (char)(bits & 0xFF);
            bits >>= 8;
            have -= 8;
        }
    };
    for (long i = 0; i < (long)w * h; i++) {
        if (i % 2 == 0)
            put(4);  // clear
        put(0);
    }
    put(5);  // end of information
    if (have > 0)
        codes += (char)(bits & 0xFF);
    for (size_t at = 0; at < codes.size(); at += 255) {
        std::string block = codes.substr(at, 255);
        g += (char)block.size();
        g += block;
    }
    g += '\0';
    g += ';';
    return g;
}

std::string cpu_ticks_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    return text;
}

// User plus system time of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string text = cpu_ticks_line(pid);
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream in(text.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name start at the state, field 3; times are 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

int connect_to(const char *addr, int rcvbuf)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = inet_addr(addr);
    for (int i = 0; i < 200; i++) {
        if (connect(s, (struct sockaddr *)&a, sizeof a) == 0)
            return s;
        pause_ms(20);
    }
    close(s);
    return -1;
}

int sh(const std::string &command) { return system(command.c_str()); }

// Sets the namespace's TCP send buffer sizes for the life of the value:
// with the default ceiling of megabytes a socket seldom fills.
struct send_buffers {
    std::string saved;
    bool set = false;
    explicit send_buffers(const char *sizes)
    {
        const char *path = "/proc/sys/net/ipv4/tcp_wmem";
        saved = read_file(path);
        set = !saved.empty() && write_file(path, sizes) == 0 && read_file(path).find("65536") != std::string::npos;
    }
    ~send_buffers()
    {
        if (set)
            write_file("/proc/sys/net/ipv4/tcp_wmem", saved);
    }
};

// Kills and reaps a child the test started itself, however the test ends.
struct child_guard {
    pid_t pid;
    ~child_guard() { stop_child(pid, SIGKILL); }
};

} // namespace

TEST(ConnectionRoutines, PortText)
{
    struct row {
        const char *text;
        int port;
    };
    const row rows[] = {
        {"5555", 5555}, {"1", 1},      {"65535", 65535}, {"0", -1},        {"65536", -1},
        {"70001", -1},  {"http", -1},  {"", -1},         {"-5", -1},       {"+80", -1},
        {"80x", -1},    {" 80", -1},   {"99999999999999999999", -1},       {"0080", 80},
    };
    for (const row &r : rows)
        EXPECT_EQ(parse_port(r.text), r.port) << '"' << r.text << '"';
}

TEST(ConnectionRoutines, AcceptErrorsAreReportedAtMostOnceASecond)
{
    long long last = -1;
    struct row {
        long long now;
        int due;
    };
    const row rows[] = {{5000, 1}, {5001, 0}, {5999, 0}, {6000, 1}, {6500, 0}, {9000, 1}};
    for (const row &r : rows)
        EXPECT_EQ(accept_error_due(r.now, &last), r.due) << r.now;
    // Running out of descriptors waits before the next try; a connection
    // that was reset before it was taken does not.
    EXPECT_GT(accept_pause_ms(EMFILE), 0);
    EXPECT_GT(accept_pause_ms(ENFILE), 0);
    EXPECT_EQ(accept_pause_ms(ECONNABORTED), 0);
}

// send_within on a real socket filled to the brim: the reply goes out whole
// once the reader makes room within the wait. (The kernel may make some
// room without a reader, so the reader that never reads is tested through
// the running server.)
TEST(ConnectionRoutines, SendWithinFinishesWhenTheReaderMakesRoom)
{
    loopback_pair pair;
    ASSERT_GE(pair.server, 0);
    // Down to single bytes, and again once acknowledgements have freed
    // what was in flight, until not even a short reply fits.
    std::string filler(65536, 'f');
    size_t queued = 0, before;
    do {
        before = queued;
        for (size_t piece : {65536, 4096, 64, 1}) {
            for (;;) {
                ssize_t n = send(pair.server, filler.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                queued += (size_t)n;
            }
        }
        pause_ms(20);
    } while (queued > before);
    std::string reply = ">> Up for 1hours 2min 5sec\r\n";
    std::string heard;
    std::thread reader([&] {
        pause_ms(50);
        heard = recv_n(pair.client, queued + reply.size(), REPLY_WAIT_MS);
    });
    EXPECT_EQ(send_within(pair.server, reply.data(), reply.size(), 2000, nullptr), 0);
    reader.join();
    EXPECT_EQ(heard.size(), queued + reply.size());
    EXPECT_EQ(heard.substr(queued), reply);
}

// A peer that vanishes for real: a client in a network namespace of its own,
// behind a virtual link that is then taken down, so that no close or reset
// ever reaches the server. The test build's keepalive finds it in seconds;
// its frame goes back, while a live client that stays silent keeps its line.
TEST(Connections, VanishedPeerIsEndedAndItsFrameGoesBack)
{
    if (sh("ip link add zv0 type veth peer name zv1 2>/dev/null") != 0)
        GTEST_SKIP() << "no virtual links in this namespace";
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG, ZORVIK_SERVER_QUICKPROBE_BIN));

    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t child = fork();
    if (child == 0) {
        // The far machine: its own namespace, its end of the link, one frame.
        char c = 'x';
        if (unshare(CLONE_NEWNET) != 0 || write(from_child[1], "n", 1) != 1 ||
            read(to_child[0], &c, 1) != 1 ||
            sh("ip link set lo up && ip addr add 10.77.0.2/24 dev zv1 && ip link set zv1 up") != 0)
            _exit(1);
        int s = connect_to("10.77.0.1", 0);
        if (s < 0 || recv_until(s, GREETING_END, REPLY_WAIT_MS).find(GREETING_END) == std::string::npos ||
            exchange(s, "next\n", "\r\n") != compute_for(0) || write(from_child[1], "h", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
    ASSERT_EQ(sh("ip link set zv1 netns " + std::to_string(child) +
                 " && ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up"), 0);
    ASSERT_EQ(write(to_child[1], "go", 1), 1);
    ASSERT_EQ(read(from_child[0], &c, 1), 1) << srv.log();
    ASSERT_EQ(c, 'h');
    EXPECT_EQ(srv.ledger(), ledger_bytes({0, 255, 255, 255, 255}));

    int silent = connect_client();
    ASSERT_GE(silent, 0);
    size_t from = srv.log().size();
    // The route is gone: nothing the server sends reaches the client, and
    // nothing from it ever comes.
    ASSERT_EQ(sh("ip link set zv0 down"), 0);
    EXPECT_TRUE(wait_for_text(srv.out, "Connection dead: 0\n", 20000)) << srv.log();
    EXPECT_EQ(srv.ledger(), ledger_bytes({255, 255, 255, 255, 255}));
    EXPECT_EQ(srv.log().find("Connection dead: 1", from), std::string::npos);

    // The silent client, idle all this while, is still served, and gets the
    // frame the vanished one held.
    EXPECT_EQ(exchange(silent, "next\n", "\r\n"), compute_for(0));
    close(silent);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    sh("ip link del zv0 2>/dev/null");
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        close(fd);
}

// One client at a time connects, reads its greeting and closes, at once
// again and again, against a table of one line: its own previous line is
// freed before the next connection needs it, so it is never told "full".
TEST(Connections, ConnectAndCloseStormNeverFindsTheTableFull)
{
    running_server srv;
    ASSERT_TRUE(srv.start(std::string(CONFIG) + "MAXCONN 1\nMINCONN 1\n"));
    int full = 0, greeted = 0;
    for (int i = 0; i < 1000; i++) {
        int s = connect_port(5555, REPLY_WAIT_MS);
        ASSERT_GE(s, 0);
        std::string got = recv_until(s, "\n", REPLY_WAIT_MS);
        if (got.find("Zorvik Server is full") != std::string::npos)
            full++;
        else if (got.rfind(">> Zorvik Server", 0) == 0)
            greeted++;
        close(s);
    }
    EXPECT_EQ(full, 0);
    EXPECT_EQ(greeted, 1000);
    EXPECT_EQ(srv.log().find("Chat server full"), std::string::npos);
}

// Three hundred clients connecting at the same moment, more than the table
// holds: every one hears from the server at once, a greeting or the full
// notice, none is left waiting in a short listen queue.
TEST(Connections, BurstOfClientsAllHearFromTheServer)
{
    running_server srv;
    ASSERT_TRUE(srv.start(std::string(CONFIG) + "MAXCONN 254\n"));
    std::vector<int> socks;
    for (int i = 0; i < 300; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(s, (struct sockaddr *)&a, sizeof a);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        socks.push_back(s);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    int greeted = 0, full = 0;
    for (int s : socks) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        std::string got = recv_until(s, "\n", (int)std::max<long>(0, left.count()));
        if (got.rfind(">> Zorvik Server", 0) == 0)
            greeted++;
        else if (got == "Zorvik Server is full\r\n")
            full++;
    }
    EXPECT_EQ(greeted, 254);
    EXPECT_EQ(full, 300 - 254);
    for (int s : socks)
        close(s);
}

// A client that asks faster than it reads fills both socket buffers, so
// the server's sends are taken in part. A reader that is merely slow still
// gets every reply whole; one that never reads has its line ended once its
// replies have waited for the budget (a second in this build), and the
// server goes on.
TEST(Connections, RepliesGoOutWholeOrTheLineEnds)
{
    send_buffers small("4096 16384 65536");
    if (!small.set)
        GTEST_SKIP() << "send buffer sizes cannot be set here";
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG, ZORVIK_SERVER_QUICKDRAIN_BIN));
    const int asks = 5000;
    std::string burst;
    for (int i = 0; i < asks; i++)
        burst += "info\n";

    int slow = connect_to("127.0.0.1", 4096);
    ASSERT_GE(slow, 0);
    ASSERT_NE(recv_until(slow, GREETING_END, REPLY_WAIT_MS).find(GREETING_END), std::string::npos);
    std::thread asker([&] { send_all(slow, burst); });
    // A small bite every 10 ms: far slower than the server replies, so its
    // socket keeps filling, and far quicker than its wait.
    std::string got;
    for (;;) {
        char bite[2048];
        struct pollfd p = {slow, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        ssize_t n = recv(slow, bite, sizeof bite, 0);
        if (n <= 0)
            break;
        got.append(bite, (size_t)n);
        if (count_of(got, "\r\n") >= 2u * asks)
            break;
        pause_ms(10);
    }
    asker.join();
    EXPECT_EQ(count_of(got, ">> Up for "), (size_t)asks);
    EXPECT_EQ(count_of(got, ">> At the tone, the time will be "), (size_t)asks);
    EXPECT_EQ(count_of(got, "\r\n"), 2u * asks);
    EXPECT_EQ(got.substr(got.size() - 3), "\n\r\n");
    EXPECT_EQ(srv.log().find("Connection dead: 0"), std::string::npos);
    close(slow);
    ASSERT_TRUE(wait_for_text(srv.out, "Connection dead: 0\n", REPLY_WAIT_MS));

    int deaf = connect_to("127.0.0.1", 4096);
    ASSERT_GE(deaf, 0);
    std::thread asker2([&] { send_all(deaf, burst); });
    EXPECT_TRUE(srv.log_shows("Line 0 has not taken its replies in 1 s; ending it.\nGetting ready to close socket.\n"));
    EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", srv.log().find("Connection dead: 0\n") + 1));
    asker2.join();
    close(deaf);
    // The server goes on serving.
    int next = connect_client();
    ASSERT_GE(next, 0);
    EXPECT_EQ(exchange(next, "hello\n", UNRECOGNIZED), UNRECOGNIZED);
    close(next);
}

// The size and the frame's bytes sent right behind "upload", and the next
// command behind them, all in one piece: the upload is taken whole and the
// command after it is served.
TEST(Connections, UploadSentWithoutWaitingForTheGoAhead)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    ASSERT_EQ(exchange(s, "next\n", "\r\n"), compute_for(0));
    std::string gif = whole_gif(16, 12);
    ASSERT_EQ(send_all(s, "upload\n" + size_bytes((uint32_t)gif.size()) + gif + "next\n"), 0);
    EXPECT_EQ(recv_until(s, compute_for(1), REPLY_WAIT_MS), ">> Send\r\n" + compute_for(1));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);
    EXPECT_EQ(srv.ledger(), ledger_bytes({254, 0, 255, 255, 255}));
    EXPECT_EQ(srv.log().find("typed: GIF"), std::string::npos);
    close(s);
}

// Out of descriptors, every accept fails at once. The server neither spins
// nor floods its console, and takes the waiting client once a line ends.
TEST(Connections, AcceptOutOfDescriptorsPausesAndReportsSparingly)
{
    std::string dir = make_temp_dir();
    std::string out = dir + "/server.out";
    ASSERT_EQ(write_file(dir + "/zorvik_server.conf", CONFIG), 0);
    ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0777), 0);
    pid_t pid = spawn("/usr/bin/prlimit", {"--nofile=32", ZORVIK_SERVER_BIN}, dir, out);
    ASSERT_GT(pid, 0);
    child_guard server{pid};
    ASSERT_TRUE(wait_for_text(out, "Started on port:", REPLY_WAIT_MS));

    // Clients until one waits unaccepted.
    std::vector<int> lines;
    int waiting = -1;
    for (int i = 0; i < 60 && waiting < 0; i++) {
        int s = connect_port(5555, REPLY_WAIT_MS);
        ASSERT_GE(s, 0);
        if (recv_until(s, GREETING_END, 500).find(GREETING_END) != std::string::npos)
            lines.push_back(s);
        else
            waiting = s;
    }
    ASSERT_GE(waiting, 0) << read_file(out);
    ASSERT_TRUE(wait_for_text(out, "server accept error. Too many open files\n", REPLY_WAIT_MS));

    size_t before = count_of(read_file(out), "server accept error.");
    long ticks = cpu_ticks(pid);
    pause_ms(2500);
    long spent = cpu_ticks(pid) - ticks;
    EXPECT_LE(count_of(read_file(out), "server accept error.") - before, 3u);
    // Well under half a core over the 2.5 s.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) * 5 / 4) << cpu_ticks_line(pid);

    close(lines.back());
    lines.pop_back();
    EXPECT_NE(recv_until(waiting, GREETING_END, REPLY_WAIT_MS).find(GREETING_END), std::string::npos);
    close(waiting);
    for (int s : lines)
        close(s);
    remove_tree(dir);
}
