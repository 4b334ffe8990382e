// The commands through the running server: each command word against its
// exact reply, and what it does to the ledger.
#include "running_server.h"
#include "zorvik_server.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace {

const std::string UNRECOGNIZED = ">> Unrecognized command\r\n";
const std::string FIRST_DEFAULT = ">> compute 640,480,-2.000000,1.000000,-1.000000,1.000000,100,0\r\n";
const std::string HAVE_FRAME = ">> Error: You already have a frame\r\n";
const std::string NO_FRAME = ">> Error: You have no frame to upload\r\n";

// Polls the ledger until its byte `n` holds `value`.
bool ledger_byte_becomes(const running_server &srv, size_t n, int value)
{
    for (int i = 0; i < REPLY_WAIT_MS / 10; i++) {
        std::string l = srv.ledger();
        if (l.size() > n && (unsigned char)l[n] == value)
            return true;
        usleep(10000);
    }
    return false;
}

// The frame number at the end of a compute line, or -1.
int frame_of(const std::string &reply)
{
    const std::string head = ">> compute ";
    if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + 2 ||
        reply.compare(reply.size() - 2, 2, "\r\n") != 0 ||
        std::count(reply.begin(), reply.end(), ',') != 7)
        return -1;
    std::string last = reply.substr(reply.rfind(',') + 1);
    last.resize(last.size() - 2);
    if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoi(last.c_str());
}

TEST(Commands, TableOfWordsAndReplies)
{
    running_server srv;
    ASSERT_TRUE(srv.start(""));
    int s = connect_client();
    ASSERT_GE(s, 0);
    struct row {
        const char *send;
        std::string reply;
    } rows[] = {
        {"hello\n", UNRECOGNIZED},
        {"   \n", UNRECOGNIZED},
        {"nextnext\n", UNRECOGNIZED},
        {"quitting\n", UNRECOGNIZED},
        {"upload\n", NO_FRAME},
        {"Next please\n", FIRST_DEFAULT},
        {"NEXT\n", HAVE_FRAME},
        {"next\n", HAVE_FRAME},
        {"  nExT  again\n", HAVE_FRAME},
    };
    for (const row &r : rows)
        EXPECT_EQ(exchange(s, r.send, "\r\n"), r.reply) << r.send;

    // Neither the refused upload nor the refused nexts wrote anything: the
    // ledger holds frame 0 for line 0 and the rest open.
    std::string ledger = srv.ledger();
    ASSERT_EQ(ledger.size(), 200u);
    EXPECT_EQ((unsigned char)ledger[0], 0);
    EXPECT_EQ(ledger.substr(1), std::string(199, '\xff'));
    EXPECT_FALSE(file_exists(srv.path("frames/frame-0001.gif")));

    // "quit" with a held frame: goodbye, the close, and the frame open again.
    EXPECT_EQ(exchange(s, "QUIT\n", "\r\n"), ">> Bye Bye\r\n");
    EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS));
    close(s);
    EXPECT_TRUE(ledger_byte_becomes(srv, 0, 255));
    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(exchange(s, "next\n", "\r\n"), FIRST_DEFAULT);
    close(s);
}

TEST(Commands, InfoReportsUpTimeAndClock)
{
    running_server srv;
    ASSERT_TRUE(srv.start(""));
    int s = connect_client();
    ASSERT_GE(s, 0);
    time_t before = time(nullptr);
    std::string got = exchange(s, "Info\n", "\n\r\n");
    time_t after = time(nullptr);
    const std::string up = ">> Up for ", tone = ">> At the tone, the time will be ";
    size_t up_end = got.find("\r\n");
    ASSERT_EQ(got.rfind(up, 0), 0u) << got;
    ASSERT_NE(up_end, std::string::npos) << got;
    // Up for nothing, or for a few seconds ("59sec" at most here).
    std::string elapsed = got.substr(up.size(), up_end - up.size());
    EXPECT_TRUE(elapsed.empty() || (elapsed.size() <= 5 && elapsed.find("sec") == elapsed.size() - 3))
        << elapsed;
    std::string second = got.substr(up_end + 2);
    ASSERT_EQ(second.size(), tone.size() + 24 + 3) << got;
    ASSERT_EQ(second.rfind(tone, 0), 0u) << got;
    EXPECT_EQ(second.substr(second.size() - 3), "\n\r\n");
    // The clock is the moment the line was read, in the classic layout.
    std::string clock = second.substr(tone.size(), 25);
    bool matches = false;
    for (time_t t = before; t <= after; t++) {
        char text[64];
        matches = matches || clock == ctime_r(&t, text);
    }
    EXPECT_TRUE(matches) << clock;
    close(s);
}

// Through the real server: ORDER LAST hands out the highest frame first
// with its count from COUNT_LAST, and a deep plan's frames go out in the
// named form.
TEST(Commands, OrderLastCountLastAndDeepFrames)
{
    {
        running_server srv;
        ASSERT_TRUE(srv.start("FRAMES 3\nWIDTH 16\nHEIGHT 12\nORDER LAST\nCOUNT_LAST 300\n"));
        int s = connect_client();
        ASSERT_GE(s, 0);
        EXPECT_EQ(exchange(s, "next\n", "\r\n"),
                  ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,300,2\r\n");
        EXPECT_EQ(frame_of(exchange(s, "quit\n", "\r\n")), -1);
        close(s);
        EXPECT_TRUE(ledger_byte_becomes(srv, 2, 255));
        s = connect_client();
        ASSERT_GE(s, 0);
        EXPECT_EQ(frame_of(exchange(s, "next\n", "\r\n")), 2) << "given back, and highest again";
        close(s);
    }
    running_server deep;
    ASSERT_TRUE(deep.start("FRAMES 3\nWIDTH 16\nHEIGHT 12\nCENTER_REAL 0\nCENTER_IMAGINARY 1\n"
                           "LAST_WIDTH 1e-300\nCOUNT_LAST 900\n"));
    int s = connect_client();
    ASSERT_GE(s, 0);
    std::string got = exchange(s, "next\n", "\r\n");
    close(s);
    EXPECT_EQ(got.rfind(">> frame n=0 w=16 h=12 count=100 prec=", 0), 0u) << got;
    EXPECT_NE(got.find(" orbit=900 cr=0 ci=1.0"), std::string::npos) << got;
    // Frame 0 is the first view, -2 .. 1 by -1 .. 1, seen from 0 + 1i.
    EXPECT_NE(got.find(" x0=-1p1 y0=-1p1 dx=1.5p-3 dy="), std::string::npos) << got;
}

TEST(Commands, DoneWhileNoFrameIsOpen)
{
    running_server srv;
    ASSERT_TRUE(srv.start("FRAMES 2\nWIDTH 16\nHEIGHT 12\n"));
    int a = connect_client(), b = connect_client(), c = connect_client();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(frame_of(exchange(a, "next\n", "\r\n")), 0);
    EXPECT_EQ(frame_of(exchange(b, "next\n", "\r\n")), 1);
    // Frames held by other lines do not count as open.
    EXPECT_EQ(exchange(c, "next\n", "\r\n"), ">> Done\r\n");
    close(a);
    EXPECT_TRUE(ledger_byte_becomes(srv, 0, 255));
    EXPECT_EQ(frame_of(exchange(c, "next\n", "\r\n")), 0);
    close(b);
    close(c);
}

TEST(Commands, UploadFileThatCannotBeOpened)
{
    running_server srv;
    ASSERT_TRUE(srv.start("FRAMES 3\nWIDTH 16\nHEIGHT 12\n"));
    // A directory where the upload is written cannot be opened for writing.
    ASSERT_EQ(mkdir(srv.path("frames/frame00000.gif" UPLOAD_SUFFIX).c_str(), 0755), 0);
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(frame_of(exchange(s, "next\n", "\r\n")), 0);
    EXPECT_EQ(exchange(s, "upload\n", "\r\n"), ">> Error: server file access error\r\n");
    EXPECT_TRUE(wait_for_text(srv.out, "Problem opening file frames/frame00000.gif for writing\n", REPLY_WAIT_MS));
    // The line keeps its frame and stays in the command state.
    EXPECT_EQ(exchange(s, "next\n", "\r\n"), HAVE_FRAME);
    EXPECT_EQ(exchange(s, "upload\n", "\r\n"), ">> Error: server file access error\r\n");
    EXPECT_EQ(srv.ledger(), ledger_bytes({0, 255, 255}));
    EXPECT_TRUE(srv.log_shows("Frame 0 can't be written; every other open frame goes out before it again.\n"));
    close(s);

    // Given back, the frame waits behind every other open frame, so one
    // bad frame no longer stops every client that asks.
    EXPECT_TRUE(ledger_byte_becomes(srv, 0, 255));
    int a = connect_client(), b = connect_client(), c = connect_client();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(frame_of(exchange(a, "next\n", "\r\n")), 1);
    EXPECT_EQ(frame_of(exchange(b, "next\n", "\r\n")), 2);
    EXPECT_EQ(frame_of(exchange(c, "next\n", "\r\n")), 0);
    close(a);
    close(b);
    close(c);
}

TEST(Commands, FiftyClientsGetDistinctFrames)
{
    running_server srv;
    ASSERT_TRUE(srv.start("FRAMES 60\nWIDTH 16\nHEIGHT 12\n"));
    std::vector<int> socks;
    for (int i = 0; i < 50; i++) {
        socks.push_back(connect_client());
        ASSERT_GE(socks.back(), 0) << i;
    }
    for (int s : socks)
        ASSERT_EQ(send_all(s, "next\n"), 0);
    std::set<int> frames;
    for (int s : socks) {
        int n = frame_of(recv_until(s, "\r\n", REPLY_WAIT_MS));
        EXPECT_GE(n, 0);
        frames.insert(n);
    }
    EXPECT_EQ(frames.size(), 50u);
    EXPECT_EQ(*frames.rbegin(), 49);
    // Every one of the first 50 bytes names a different line.
    std::string ledger = srv.ledger();
    std::set<int> lines(ledger.begin(), ledger.begin() + 50);
    EXPECT_EQ(lines.size(), 50u);
    EXPECT_EQ(ledger.substr(50), std::string(10, '\xff'));
    for (int s : socks)
        close(s);
}

// A client that closes without reading its replies: the server's sends to
// it start failing, which ends the line (and never the server) well before
// all its lines are answered. How many replies get out before the peer's
// reset arrives depends on the machine's load, so the burst is far longer
// than that.
TEST(Commands, RepliesToAVanishedClient)
{
    running_server srv;
    ASSERT_TRUE(srv.start("FRAMES 3\nWIDTH 16\nHEIGHT 12\n"));
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(exchange(s, "hello\n", "\r\n"), UNRECOGNIZED);
    std::string burst = "next\n";
    const size_t requests = 2000;
    for (size_t i = 0; i < requests; i++)
        burst += "info\n";
    ASSERT_EQ(send_all(s, burst), 0);
    close(s);
    EXPECT_TRUE(wait_for_text(srv.out, "Connection dead: 0\n", REPLY_WAIT_MS));
    EXPECT_TRUE(srv.alive());
    std::string log = srv.log();
    size_t infos = 0;
    for (size_t at = log.find("command=info\n"); at != std::string::npos; at = log.find("command=info\n", at + 1))
        infos++;
    EXPECT_LT(infos, requests);
    EXPECT_TRUE(ledger_byte_becomes(srv, 0, 255));
    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(frame_of(exchange(s, "next\n", "\r\n")), 0);
    close(s);
}

TEST(Commands, ComputeLineOfHugeBoundsComesWhole)
{
    running_server srv;
    ASSERT_TRUE(srv.start("WIDTH 16\nHEIGHT 12\nREAL_END 1e300\nREAL_END_LAST 1e300\n"
                          "IMAGINARY_START -1e300\nIMAGINARY_START_LAST -1e300\n"));
    int s = connect_client();
    ASSERT_GE(s, 0);
    std::string got = exchange(s, "next\n", "\r\n");
    close(s);
    ASSERT_EQ(frame_of(got), 0) << got;
    const char *p = got.c_str() + 11;
    char *end;
    EXPECT_EQ(strtol(p, &end, 10), 16);
    EXPECT_EQ(strtol(end + 1, &end, 10), 12);
    EXPECT_EQ(strtod(end + 1, &end), -2.0);
    EXPECT_EQ(strtod(end + 1, &end), 1e300);
    EXPECT_EQ(strtod(end + 1, &end), -1e300);
    EXPECT_EQ(strtod(end + 1, &end), 1.0);
    EXPECT_STREQ(end, ",100,0\r\n");
}

}  // namespace
