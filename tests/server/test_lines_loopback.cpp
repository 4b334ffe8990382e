// Line input through the running server: the bytes a client sends against
// the lines the server reports typed, the command words it dispatches, and
// the replies that come back.
#include "running_server.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/select.h>
#include <random>
#include <sstream>
#include <thread>

namespace {

const char *CONFIG = "FRAMES 5\nWIDTH 16\nHEIGHT 12\n";
const std::string UNRECOGNIZED = ">> Unrecognized command\r\n";

struct seen {
    std::vector<std::string> typed;
    std::vector<std::string> words;
};

// The "N typed: ..." and "command=..." lines of a stretch of the console.
seen parse_console(const std::string &text)
{
    seen s;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        size_t digits = l.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos && l.compare(digits, 8, " typed: ") == 0)
            s.typed.push_back(l.substr(digits + 8));
        else if (l.rfind("command=", 0) == 0)
            s.words.push_back(l.substr(8));
    }
    return s;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(LinesOverLoopback, BytesAgainstLinesAndWords)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    const std::string a512(512, 'a');
    struct row {
        const char *what;
        std::vector<std::string> pieces;
        std::vector<std::string> typed;
        std::vector<std::string> words;
    } rows[] = {
        {"CR LF", {"hello\r\n"}, {"hello"}, {"hello"}},
        {"LF", {"hello\n"}, {"hello"}, {"hello"}},
        {"CR", {"hello\r"}, {"hello"}, {"hello"}},
        {"LF CR", {"hello\n\r"}, {"hello"}, {"hello"}},
        {"NUL", {std::string("hello\0", 6)}, {"hello"}, {"hello"}},
        {"CR | LF in two sends", {"hello\r", "\n"}, {"hello"}, {"hello"}},
        {"pieces", {"he", "ll", "o\n"}, {"hello"}, {"hello"}},
        {"two lines in one send, in order", {"one\ntwo\n"}, {"one", "two"}, {"one", "two"}},
        {"backspace", {"hellx\bo\n"}, {"hello"}, {"hello"}},
        {"DEL", {"hellx\x7fo\n"}, {"hello"}, {"hello"}},
        {"editing an empty line", {"\b\x7fhello\n"}, {"hello"}, {"hello"}},
        {"dropped bytes", {"h\x01" "el\x1bl\xffo\t\n"}, {"hello"}, {"hello"}},
        {"512 without terminator, then more", {a512 + "x\n"}, {a512, "x"}, {a512, "x"}},
        {"empty lines only", {"\r\n\n\r\r"}, {}, {}},
        {"blanks only", {"   \n"}, {"   "}, {""}},
        {"leading blanks, words after", {"  hello big world\n"}, {"  hello big world"}, {"hello"}},
    };
    // One connection for the whole table: each row ends on a complete line,
    // so it leaves nothing behind for the next.
    int s = connect_client();
    ASSERT_GE(s, 0);
    for (const row &r : rows) {
        size_t from = srv.log().size();
        for (const std::string &piece : r.pieces) {
            ASSERT_EQ(send_all(s, piece), 0);
            pause_ms(30);
        }
        // A closing line that is surely taken after the row's own lines.
        std::string expected;
        for (size_t i = 0; i < r.typed.size(); i++)
            expected += UNRECOGNIZED;
        expected += UNRECOGNIZED;
        ASSERT_EQ(send_all(s, "end\n"), 0);
        EXPECT_EQ(recv_n(s, expected.size(), REPLY_WAIT_MS), expected) << r.what;

        seen c = parse_console(srv.log().substr(from));
        std::vector<std::string> typed = r.typed, words = r.words;
        typed.push_back("end");
        words.push_back("end");
        EXPECT_EQ(c.typed, typed) << r.what;
        EXPECT_EQ(c.words, words) << r.what;
    }
    close(s);
    EXPECT_TRUE(srv.alive());
}

TEST(LinesOverLoopback, ConsoleLinesOfOneLine)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(exchange(s, "  hello there\n", UNRECOGNIZED), UNRECOGNIZED);
    // Line 0 belongs to worker thread 0.
    EXPECT_TRUE(wait_for_text(srv.out,
                              "Read in: 13 bytes on thread 0.\n"
                              "0 typed:   hello there\n"
                              "command=hello\n",
                              REPLY_WAIT_MS))
        << srv.log();
    close(s);
}

TEST(LinesOverLoopback, CloseAndResetEndTheLine)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    close(s);
    ASSERT_TRUE(wait_for_text(srv.out, "Connection dead: 0\n", REPLY_WAIT_MS));
    EXPECT_EQ(srv.log().find("Lost Connection"), std::string::npos);

    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(exchange(s, "x\n", UNRECOGNIZED), UNRECOGNIZED);
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    EXPECT_TRUE(wait_for_text(srv.out, "Lost Connection (NULL): 0\n", REPLY_WAIT_MS)) << srv.log();
    EXPECT_TRUE(srv.alive());
}

// A burst of random bytes from one client is that client's business: the
// exchange of another goes on byte for byte.
TEST(LinesOverLoopback, NoiseFromOneClientLeavesAnotherIntact)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int quiet = connect_client();
    int noisy = connect_client();
    ASSERT_GE(quiet, 0);
    ASSERT_GE(noisy, 0);

    std::mt19937 gen(12345);
    std::string noise;
    for (int i = 0; i < 6000; i++)
        noise += (char)(gen() & 0xFF);
    ASSERT_EQ(send_all(noisy, noise.substr(0, 3000)), 0);
    EXPECT_EQ(exchange(quiet, "hello\n", UNRECOGNIZED), UNRECOGNIZED);
    ASSERT_EQ(send_all(noisy, noise.substr(3000)), 0);
    EXPECT_EQ(exchange(quiet, "NEXT\n", "\r\n"),
              ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,100,0\r\n");
    EXPECT_EQ(exchange(quiet, "quit\n", "\r\n"), ">> Bye Bye\r\n");
    EXPECT_TRUE(peer_closed(quiet, REPLY_WAIT_MS));
    close(quiet);
    close(noisy);
    EXPECT_TRUE(srv.alive());
}

// A client that stays connected and says nothing is never disconnected,
// and the server still answers it after many idle select turns.
TEST(LinesOverLoopback, SilentClientStays)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_FALSE(peer_closed(s, 2500));
    EXPECT_EQ(exchange(s, "hi\n", UNRECOGNIZED), UNRECOGNIZED);
    close(s);
}

// Sockets numbered past FD_SETSIZE, which select could not watch, are
// served like any other, and so is a worker's wake-up numbered past it.
TEST(LinesOverLoopback, SocketsPastTheSelectLimit)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // The server inherits these, so its own sockets get higher numbers.
    std::vector<int> filler;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        filler.push_back(fd);
        if (fd >= FD_SETSIZE)
            break;
    }
    running_server srv;
    bool started = srv.start(CONFIG);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_TRUE(started);

    int s = connect_client();
    ASSERT_GE(s, 0);
    // The line's socket is indeed past the limit.
    int highest = -1;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.pid) + "/fd"))
        highest = std::max(highest, atoi(e.path().filename().c_str()));
    ASSERT_GT(highest, FD_SETSIZE);
    EXPECT_EQ(exchange(s, "hello\n", UNRECOGNIZED), UNRECOGNIZED);
    EXPECT_EQ(exchange(s, "next\n", "\r\n"),
              ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,100,0\r\n");
    close(s);
    EXPECT_TRUE(wait_for_text(srv.out, "Connection dead: 0\n", REPLY_WAIT_MS));
    EXPECT_TRUE(srv.alive());
}

// The server built with a one-second reaper: an ended line above minconn
// loses its record soon after, a connected one and those below minconn
// never do.
TEST(IdleReaperOverLoopback, FreesEndedLinesOnly)
{
    running_server srv;
    ASSERT_TRUE(srv.start(std::string(CONFIG) + "MINCONN 1\nMAXCONN 8\n", ZORVIK_SERVER_QUICKREAP_BIN));
    int kept = connect_client();
    int gone = connect_client();
    ASSERT_GE(kept, 0);
    ASSERT_GE(gone, 0);
    ASSERT_TRUE(wait_for_text(srv.out, "Allocing new user 1\n", REPLY_WAIT_MS));
    close(gone);
    ASSERT_TRUE(wait_for_text(srv.out, "Connection dead: 1\n", REPLY_WAIT_MS));
    EXPECT_TRUE(wait_for_text(srv.out, "Deallocating line 1\n", 8000)) << srv.log();

    // The line's entry is back at nulluser: taking it allocates again.
    int again = connect_client();
    ASSERT_GE(again, 0);
    EXPECT_EQ(exchange(again, "hi\n", UNRECOGNIZED), UNRECOGNIZED);
    EXPECT_EQ(count_of(srv.log(), "Allocing new user 1\n"), 2u);

    // Still connected, silent through several reaper passes: still served.
    EXPECT_EQ(exchange(kept, "hi\n", UNRECOGNIZED), UNRECOGNIZED);
    EXPECT_EQ(srv.log().find("Deallocating line 0"), std::string::npos);
    close(kept);
    close(again);
}

}  // namespace
