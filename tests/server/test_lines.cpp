// Line input, the command word, timediff and the idle reaper, called
// directly: buffered_read reads a real loopback TCP connection, so each row
// controls exactly which bytes arrive in which receive.
#include "support.h"
#include "zorvik_server.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Sends and waits until the bytes can be received on the other end, so
// each send is one receive.
void send_piece(const loopback_pair &p, const std::string &bytes)
{
    ASSERT_EQ(send(p.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    fd_set s;
    FD_ZERO(&s);
    FD_SET(p.server, &s);
    timeval tv{5, 0};
    ASSERT_EQ(select(p.server + 1, &s, nullptr, nullptr, &tv), 1);
    // Loopback delivers a small send whole, but let it settle.
    usleep(2000);
}

// A one-line table on line 0 whose socket is `sock`.
struct one_line_table {
    user_rec rec{};
    user_rec *entries[1];
    explicit one_line_table(int sock)
    {
        rec.line = 0;
        rec.sock = sock;
        rec.frame = -1;
        rec.status = 1;
        entries[0] = &rec;
        users = entries;
        maxconn = 1;
    }
    ~one_line_table() { users = nullptr; }
};

// Feeds each piece as one receive and calls buffered_read until the piece
// is consumed; returns the complete lines in order.
std::vector<std::string> lines_from(const std::vector<std::string> &pieces)
{
    loopback_pair p;
    EXPECT_GE(p.server, 0);
    one_line_table t(p.server);
    std::vector<std::string> got;
    for (const std::string &piece : pieces) {
        send_piece(p, piece);
        do {
            int r = buffered_read(users[0]);
            EXPECT_GE(r, 0);
            if (r == 1)
                got.push_back(t.rec.linebuf);
        } while (t.rec.rpos < t.rec.rlen);
    }
    // Nothing more waits: a further call finds no data and reports no line.
    EXPECT_EQ(buffered_read(users[0]), 0);
    return got;
}

using lines = std::vector<std::string>;

TEST(LineInput, TableOfReceivesAgainstLines)
{
    const std::string a512(512, 'a');
    struct row {
        const char *what;
        std::vector<std::string> pieces;
        lines expected;
    } rows[] = {
        {"CR LF", {"next\r\n"}, {"next"}},
        {"LF", {"next\n"}, {"next"}},
        {"CR", {"next\r"}, {"next"}},
        {"LF CR", {"next\n\r"}, {"next"}},
        {"NUL", {std::string("next\0", 5)}, {"next"}},
        {"CR CR, LF LF", {"a\r\rb\n\n"}, {"a", "b"}},
        {"CR | LF split", {"next\r", "\n"}, {"next"}},
        {"pieces", {"ne", "x", "t\n"}, {"next"}},
        {"two lines in one receive", {"info\nnext\n"}, {"info", "next"}},
        {"three terminators after a line", {"x\r\n\n"}, {"x"}},
        {"backspace", {"nexq\bt\n"}, {"next"}},
        {"DEL", {"nexq\x7ft\n"}, {"next"}},
        {"backspace across pieces", {"nexq", "\x7ft\n"}, {"next"}},
        {"editing on an empty line", {"\b\x7f\bnext\n"}, {"next"}},
        {"erase everything", {"ab\b\b\n"}, {}},
        {"dropped bytes", {"n\x01" "e\x1b" "x\tt\xff\n"}, {"next"}},
        {"high bytes kept", {"caf\xe9\x80\xfe\n"}, {"caf\xe9\x80\xfe"}},
        {"empty lines only", {"\r\n\r\n\n\r", std::string("\0\0", 2)}, {}},
        {"blanks only", {"   \n"}, {"   "}},
        {"leading blanks, trailing text", {"  next please\r\n"}, {"  next please"}},
        {"512 without terminator", {a512}, {a512}},
        {"512 then a new line", {a512, "b\n"}, {a512, "b"}},
        {"partial then 512", {"xy", std::string(510, 'c')}, {"xy" + std::string(510, 'c')}},
    };
    for (const row &r : rows)
        EXPECT_EQ(lines_from(r.pieces), r.expected) << r.what;
}

TEST(LineInput, AsksNoMoreThanTheLineCanTake)
{
    loopback_pair p;
    one_line_table t(p.server);
    send_piece(p, std::string(500, 'a'));
    EXPECT_EQ(buffered_read(users[0]), 0);
    EXPECT_EQ(t.rec.llen, 500);
    // 30 bytes wait, but only 12 fit: the line completes at 512 and the
    // rest stays on the socket for the next line.
    send_piece(p, std::string(12, 'b') + "cdef\n" + std::string(13, 'z'));
    EXPECT_EQ(buffered_read(users[0]), 1);
    EXPECT_EQ(t.rec.rlen, 12);
    EXPECT_EQ(std::string(t.rec.linebuf), std::string(500, 'a') + std::string(12, 'b'));
    EXPECT_EQ(buffered_read(users[0]), 1);
    EXPECT_STREQ(t.rec.linebuf, "cdef");
}

TEST(LineInput, EndsOfTheConnection)
{
    {
        // Nothing waiting on a non-blocking socket is no data, not a loss.
        loopback_pair p;
        one_line_table t(p.server);
        CaptureStdout();
        EXPECT_EQ(buffered_read(users[0]), 0);
        EXPECT_EQ(buffered_read(users[0]), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
    {
        // The peer's orderly close: lost, without a message.
        loopback_pair p;
        one_line_table t(p.server);
        close(p.client);
        p.client = -1;
        usleep(10000);
        CaptureStdout();
        EXPECT_EQ(buffered_read(users[0]), -1);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
    {
        // A reset: a receive error, reported with the line number.
        loopback_pair p;
        one_line_table t(p.server);
        t.rec.llen = 3;
        linger lg{1, 0};
        setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(p.client);
        p.client = -1;
        usleep(10000);
        CaptureStdout();
        EXPECT_EQ(buffered_read(users[0]), -1);
        EXPECT_EQ(GetCapturedStdout(), "Lost Connection (NULL): 0\n");
        EXPECT_EQ(t.rec.llen, 0);
        EXPECT_EQ(t.rec.rlen, 0);
    }
}

TEST(LineInput, CommandWord)
{
    struct row {
        const char *line;
        const char *word;
    } rows[] = {
        {"next", "next"},
        {"next please", "next"},
        {"   upload  now", "upload"},
        {"   ", ""},
        {"", ""},
        {"NeXt\xe9 x", "NeXt\xe9"},
    };
    for (const row &r : rows) {
        std::string buf = r.line;
        EXPECT_STREQ(command_word(buf.data()), r.word) << r.line;
    }
}

TEST(Timediff, Table)
{
    const long year = 31536000;
    struct row {
        long a, b;
        const char *text;
    } rows[] = {
        {0, 0, ""},
        {1700000000, 1700000000, ""},
        {59, 0, "59sec"},
        {0, 59, "59sec"},
        {60, 0, "1min 0sec"},
        {3599, 0, "59min 59sec"},
        {3600, 0, "1hours 0min 0sec"},
        {3725, 0, "1hours 2min 5sec"},
        {86400, 0, "1days 0hours 0min 0sec"},
        {90061, 0, "1days 1hours 1min 1sec"},
        {year - 1, 0, "364days 23hours 59min 59sec"},
        {year, 0, "1years 0days 0hours 0min 0sec"},
        {1000 + 3 * year + 90061, 1000, "3years 1days 1hours 1min 1sec"},
        {0x7FFFFFFFL, 0, "68years 35days 3hours 14min 7sec"},
    };
    for (const row &r : rows) {
        char text[TIMEDIFF_MAX];
        EXPECT_STREQ(timediff(r.a, r.b, text), r.text) << r.a << " - " << r.b;
    }
}

// The reaper with its clock passed in: records of lines at or above
// minconn, free and idle for more than the limit, go back to nulluser.
TEST(IdleReaper, FreesOnlyItsOwnIdleFreeLines)
{
    const int32_t now = 1000000;
    const int limit = ZORVIK_REAP_SECONDS;
    user_rec *table[12];
    nulluser.status = 0;
    nulluser.last_active = -1;
    for (int i = 0; i < 12; i++)
        table[i] = &nulluser;
    struct row {
        int line;
        int status;
        int32_t idle;
    } rows[] = {
        {0, 0, 100000},     // below minconn: kept for ever
        {1, 0, 100000},     // below minconn
        {2, 0, limit + 1},  // thread 0: freed
        {6, 0, limit},      // thread 0: not idle long enough yet
        {10, 1, 100000},    // thread 0: connected, never ended for idling
        {3, 0, 100000},     // thread 1's share
        {11, 2, 100000},    // thread 1: being ended
    };
    for (const row &r : rows) {
        table[r.line] = new user_rec();
        table[r.line]->status = (uint8_t)r.status;
        table[r.line]->last_active = now - r.idle;
    }
    users = table;
    maxconn = 12;
    minconn = 2;

    CaptureStdout();
    reap_idle(0, now);
    EXPECT_EQ(GetCapturedStdout(), "Deallocating line 2\n");
    CaptureStdout();
    reap_idle(1, now);
    EXPECT_EQ(GetCapturedStdout(), "Deallocating line 3\n");
    CaptureStdout();
    reap_idle(2, now);
    reap_idle(3, now);
    EXPECT_EQ(GetCapturedStdout(), "");

    // Lines 4, 5, 7, 8 and 9 never had a record of their own.
    const bool at_nulluser[12] = {false, false, true, true, true, true, false, true, true, true, false, false};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(table[i] == &nulluser, at_nulluser[i]) << "line " << i;

    // A second later line 6 has been idle too long as well.
    CaptureStdout();
    reap_idle(2, now + 1);
    reap_idle(0, now + 1);
    EXPECT_EQ(GetCapturedStdout(), "Deallocating line 6\n");

    for (int i = 0; i < 12; i++)
        if (table[i] != &nulluser)
            delete table[i];
    users = nullptr;
}

}  // namespace
