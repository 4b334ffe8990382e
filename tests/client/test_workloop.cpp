// The work loop's pure pieces, called in the test process: the reply reader
// on a socket pair, the command word, the compute line, the frame-size check
// and the upload of a file.
#include "support.h"
#include "zorvik_client.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// A connected pair: [0] is the client's end, [1] the fake server's.
struct socket_pair {
    // A value of -1 marks an end that is not open, and the destructor skips it.
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_server(void)
    {
        // The number is cleared after the close so that the destructor does not close it a second
        // time, when it might already belong to another descriptor.
        close(fd[1]);
        fd[1] = -1;
    }
    // A new connection on the client's end, with these waits.
    connection client(client_waits waits = default_waits)
    {
        // The connection works on the pair's own descriptor, which the pair closes, so the
        // socket_pair must outlive it. In the waits the tests pass, the first value is the length
        // of one empty wait in milliseconds, and the second bounds a reply line, a request or a
        // stalled upload.
        connection c;
        start_connection(&c, fd[0], &waits);
        return c;
    }
};

// Sends each piece separately, with a pause so that each one arrives as a
// receive of its own, then closes; returns every line read_buffer delivers.
std::vector<std::string> read_lines(const std::vector<std::string> &pieces)
{
    socket_pair sp;
    connection c = sp.client();
    std::thread writer([&] {
        for (const std::string &p : pieces) {
            send_all(sp.fd[1], p);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Ending only the sending direction lets the reader take what is still queued and then see
        // the end of the stream. The descriptor itself stays open for the pair to close.
        shutdown(sp.fd[1], SHUT_WR);
    });
    std::vector<std::string> lines;
    char buf[1024];
    // The same connection is used for every call, because one receive may hold several lines and
    // the rest must be kept for the next read. The first result other than LINK_OK ends the loop.
    while (read_buffer(&c, buf) == LINK_OK)
        lines.push_back(buf);
    EXPECT_EQ(buf[0], 0) << "a failed read leaves the empty text";
    // The thread uses sp and pieces by reference, so it has to finish before they go; destroying a
    // std::thread that was not joined would also end the process.
    writer.join();
    return lines;
}

struct reader_case {
    const char *name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
};

TEST(ReadBuffer, SplitsJoinsAndEditsReplies)
{
    const std::string a512(512, 'a');
    // CR, LF and NUL each end a line and empty lines are dropped, so CRLF yields one line and not
    // two. Erasing takes back the last character kept: "Dx", backspace, "one" reads "Done", and on
    // an empty line it does nothing. A line is delivered at 512 characters without waiting for its
    // end, so 600 come out as 512 and 88. The NUL case passes its length, 10, because the string
    // constructor would otherwise stop at the NUL.
    const reader_case cases[] = {
        {"one reply", {">> Done\r\n"}, {">> Done"}},
        {"empty lines between", {"\r\n\r\n>> Done\r\n\r\n>> Send\r\n"}, {">> Done", ">> Send"}},
        {"split over receives", {">> Do", "ne\r", "\n>> Send\n"}, {">> Done", ">> Send"}},
        {"two in one receive", {">> Unrecognized command\r\n>> Done\r\n"},
         {">> Unrecognized command", ">> Done"}},
        {"every pair of line ends", {">> A\n\r>> B\r\r>> C\n\n>> D\r\n"}, {">> A", ">> B", ">> C", ">> D"}},
        {"NUL ends a line", {std::string(">> A\0>> B\n", 10)}, {">> A", ">> B"}},
        {"backspace and DEL", {">> Dx\bone\r\n>> Sendd\x7f\r\n"}, {">> Done", ">> Send"}},
        {"erasing past the start", {"\b\b\x7fX\n"}, {"X"}},
        {"control bytes and 0xFF vanish", {">> D\x01o\x09n\x1b\xff" "e\x0b\x0c\x1f\n"}, {">> Done"}},
        {"bytes 128-254 stay", {">> \x80\xe9\xfe\n"}, {">> \x80\xe9\xfe"}},
        {"512 characters without a line end", {a512, "\r\n>> B\n"}, {a512, ">> B"}},
        {"512 characters in one receive with more", {a512 + "\r\n>> B\n"}, {a512, ">> B"}},
        {"a longer reply is cut at 512", {std::string(600, 'b') + "\n"},
         {std::string(512, 'b'), std::string(88, 'b')}},
        {"unfinished line at the close", {">> Do"}, {}},
    };
    for (const reader_case &c : cases)
        EXPECT_EQ(read_lines(c.pieces), c.lines) << c.name;
}

// One read_buffer call on `c` into buf, with its console output and how
// long it took.
struct timed_read {
    link_result result;
    std::string out;
    long ms;
};

timed_read read_timed(connection *c, char *buf)
{
    testing::internal::CaptureStdout();
    // Only the read lies between the two clock calls, so the capture does not count towards the
    // time.
    long start = now_ms();
    link_result r = read_buffer(c, buf);
    long ms = now_ms() - start;
    // Text still in stdio's buffer would be missing from the capture, so it is flushed before the
    // capture ends.
    fflush(stdout);
    return {r, testing::internal::GetCapturedStdout(), ms};
}

TEST(ReadBuffer, FifthEmptyWaitGivesUp)
{
    socket_pair sp;
    // One empty wait lasts 20 ms here, so five of them take at least 100 ms. The line's bound of
    // 60 s is far off and cannot be what ends the read.
    connection c = sp.client({20, 60000, 10000, 1000});
    // The buffer starts with text in it, so the check for an empty string proves that the failed
    // read cleared it.
    char buf[1024] = "old";
    timed_read got = read_timed(&c, buf);
    EXPECT_EQ(got.result, LINK_SILENT);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(got.out, "Problem reading from socket.\n");
    EXPECT_GE(got.ms, 5 * 20);
    // The upper limit is six waits plus 500 ms for a slow machine: 620 ms.
    EXPECT_LT(got.ms, 6 * 20 + 500);
}

// This is the type a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t alarm_hits;
// The timer is global because the handler, which gets nothing but the signal number, has to be
// able to stop it.
timer_t alarm_timer;

// Stops itself after a second, so a reader that restarts interrupted waits
// still ends, late, and the test fails instead of hanging.
void on_alarm(int)
{
    alarm_hits = alarm_hits + 1;
    // 200 signals at 5 ms each make up the second. A timer setting of all zeros disarms the timer,
    // and timer_settime may be called from a signal handler.
    if (alarm_hits == 200) {
        itimerspec off{};
        timer_settime(alarm_timer, 0, &off, nullptr);
    }
}

TEST(ReadBuffer, InterruptedWaitsCountAsEmpty)
{
    // A signal every 5 ms cuts each 1 s wait short: the fifth cut wait ends
    // the read as the fifth empty one does.
    socket_pair sp;
    connection c = sp.client({1000, 60000, 10000, 1000});
    // The flags stay 0, without SA_RESTART, so that an interrupted wait returns to the reader
    // instead of being resumed by the system.
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &alarm_timer), 0);
    alarm_hits = 0;
    // The first pair is the interval and the second the delay before the first signal, both
    // 5000000 ns, which is 5 ms.
    const itimerspec every{{0, 5000000}, {0, 5000000}};
    timer_settime(alarm_timer, 0, &every, nullptr);

    char buf[1024] = "old";
    timed_read got = read_timed(&c, buf);
    // The timer goes before the old handler comes back: under the default action, a late SIGALRM
    // would end the test process.
    timer_delete(alarm_timer);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(got.result, LINK_SILENT);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(got.out, "Problem reading from socket.\n");
    // Five waits cut at 5 ms take about 25 ms. A reader that sat out even one full wait would need
    // 1000 ms and fail here.
    EXPECT_LT(got.ms, 1000);
}

TEST(ReadBuffer, DataResetsTheEmptyWaits)
{
    // Four empty waits, a piece of the line, four more: no give-up, because
    // the data in between starts the count again.
    socket_pair sp;
    // With waits of 20 ms, each pause of 90 ms holds four full ones, and the fifth would end at
    // 100 ms. Without a new count after the data, the 180 ms in all would be well past the limit
    // of five.
    connection c = sp.client({20, 60000, 10000, 1000});
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
        send_all(sp.fd[1], ">> Do");
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
        send_all(sp.fd[1], "ne\r\n");
    });
    char buf[1024];
    link_result r = read_buffer(&c, buf);
    writer.join();
    EXPECT_EQ(r, LINK_OK);
    EXPECT_STREQ(buf, ">> Done");
}

// A server that keeps sending without ever completing a useful line: bytes
// that lengthen the line run into the bound on a line's time, bytes that
// don't count as empty waits. Either way the read ends long before the
// stream does.
TEST(ReadBuffer, EndlessStreamsWithoutAReplyEnd)
{
    const std::string silent = "Problem reading from socket.\n";
    // The message says 60 s whatever bound the connection was given; in this test it is 300 ms.
    const std::string stalled = "No complete reply line 60 s after its first byte; giving up the connection.\n";
    // What matters is what a piece leaves behind. "AB" and a backspace adds one character each
    // time, so the line grows until its time is up. "A" and a backspace adds none, so each receive
    // counts like an empty wait and the fifth ends the read.
    const struct {
        const char *name;
        std::string piece;  // sent every 10 ms
        std::string out;
        link_result result;
    } cases[] = {
        {"a byte at a time", "A", stalled, LINK_LINE_STALLED},
        {"a line that grows and shrinks", "AB\b", stalled, LINK_LINE_STALLED},
        {"a prefix, then control bytes", ">> \x01", stalled, LINK_LINE_STALLED},
        {"empty lines", "\r\n", silent, LINK_SILENT},
        {"lone line feeds", "\n", silent, LINK_SILENT},
        {"control bytes", "\x01\x1b\xff", silent, LINK_SILENT},
        {"typed and erased", "A\b", silent, LINK_SILENT},
        {"erased, then an empty line", "AB\x7f\x7f\r\n", silent, LINK_SILENT},
    };
    for (const auto &c : cases) {
        socket_pair sp;
        // An empty wait of 1 s never runs out with data every 10 ms, so the useless receives
        // themselves must be what is counted. The line's bound of 300 ms passes after about 30
        // pieces, too few for the growing lines to reach 512 characters and be delivered for their
        // length.
        connection conn = sp.client({1000, 300, 10000, 1000});
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // The count ends the writer after about 3 s even if the read never returns by itself,
            // so the test fails on its time limit and does not hang.
            for (int i = 0; i < 300 && !stop; i++) {
                send_all(sp.fd[1], c.piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        char buf[1024] = "old";
        timed_read got = read_timed(&conn, buf);
        // The flag is set before the join, or each case would wait for all 300 pieces. It is
        // atomic because the writer reads it from another thread.
        stop = true;
        writer.join();
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(buf[0], 0) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_LT(got.ms, 1500) << c.name;
    }
}

// The line's time runs from its first byte, across empty waits and data.
TEST(ReadBuffer, LineCompletedWithinItsBoundIsDelivered)
{
    socket_pair sp;
    // The pieces go out at about 0, 90, 180 and 270 ms, so the line is complete within its 400 ms.
    // Each gap of 90 ms also holds an empty wait of 50 ms, which must neither end the read nor
    // lose the part already received.
    connection c = sp.client({50, 400, 10000, 1000});
    std::thread writer([&] {
        for (const char *piece : {">", "> D", "on", "e\r\n"}) {
            send_all(sp.fd[1], piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(90));
        }
    });
    char buf[1024];
    link_result r = read_buffer(&c, buf);
    writer.join();
    EXPECT_EQ(r, LINK_OK);
    EXPECT_STREQ(buf, ">> Done");
}

TEST(ReadBuffer, ClosedConnectionKeepsTheUnfinishedCount)
{
    socket_pair sp;
    connection c = sp.client();
    send_all(sp.fd[1], ">> Do");
    // Bytes sent before the close are still delivered, so the reader gets all five characters
    // first and the end of the stream after them.
    sp.close_server();
    char buf[1024];
    EXPECT_EQ(read_buffer(&c, buf), LINK_CLOSED);
    EXPECT_STREQ(buf, "");
    // The buffer is emptied, but the connection still holds the count of the unfinished line: the
    // five characters of ">> Do".
    EXPECT_EQ(c.ptr, 5);
}

// A server that has stopped reading leaves no room for the request: the
// client gives the connection up after the bound instead of waiting for
// ever. With room, the request goes out whole.
TEST(SendRequest, GivesUpWhenTheServerTakesNothing)
{
    const struct {
        const char *name;
        bool buffer_full;
        link_result result;
        std::string out;
    } cases[] = {
        {"room for the request", false, LINK_OK, ""},
        {"no room", true, LINK_SEND_STALLED,
         "The server took no request for 60 s; giving up the connection.\n"},
    };
    for (const auto &c : cases) {
        socket_pair sp;
        // The second value, 100 ms, is the bound on the send, and the limit of 1000 ms below
        // leaves room for a slow machine.
        connection conn = sp.client({10000, 100, 10000, 1000});
        if (c.buffer_full) {
            std::string fill(4096, 'x');
            // MSG_DONTWAIT makes the send fail once the socket's buffer is full instead of
            // blocking. Nothing reads the other end, so the room does not come back.
            while (send(sp.fd[0], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
            }
        }
        testing::internal::CaptureStdout();
        long start = now_ms();
        link_result r = send_request(&conn, "next\n");
        long ms = now_ms() - start;
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_LT(ms, 1000) << c.name;
        if (!c.buffer_full) {
            // The bytes are read at the server's end, because a result of LINK_OK alone would not
            // show that the whole request went out.
            EXPECT_EQ(recv_n(sp.fd[1], 5, 1000), "next\n") << c.name;
        }
    }
}

TEST(CommandWord, FromOffsetThreeToTheFirstBlank)
{
    // The first three characters are skipped whatever they are, so "xyzDONE" gives "DONE". The
    // word runs to the first blank and keeps its punctuation, so "Done." is not "Done". A line of
    // three characters or fewer has no word.
    const struct {
        const char *line;
        const char *word;  // nullptr: no word, the run ends
    } cases[] = {
        {">> compute 640,480,-2.000000,1.000000,-1.000000,1.000000,100,0", "compute"},
        {">> Done", "Done"},
        {">> Done.", "Done."},
        {">> Send", "Send"},
        {">> Error: server file access error", "Error:"},
        {">> Unrecognized command", "Unrecognized"},
        {"xyzDONE", "DONE"},
        {">> X", "X"},
        {">> ", nullptr},
        {">>", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // command_word gets a writable copy of its own for each row, as the table holds string
        // literals, which must not be written to.
        char line[1024];
        snprintf(line, sizeof line, "%s", c.line);
        const char *word = command_word(line);
        // No row contains "(none)" as a word, so it can stand for a null result on both sides.
        EXPECT_STREQ(word ? word : "(none)", c.word ? c.word : "(none)") << c.line;
    }
}

// Calls parse_params on a copy of `text`; returns its result, the record
// and what it printed.
int parse_text(const char *text, calc_params *got, std::string *out)
{
    char buf[600];
    snprintf(buf, sizeof buf, "%s", text);
    // The record is filled with a pattern first, so a field that parse_params leaves unset shows
    // up as a wrong value and does not pass as a zero.
    memset(got, 0x55, sizeof *got);
    testing::internal::CaptureStdout();
    int r = parse_params(buf, got);
    fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ParseParams, FieldsAndConversions)
{
    // Blanks around a value are allowed, and the bounds take any form of a floating-point number:
    // 2e1 is 20 and 0x1p-2 is 0.25. Whole numbers beyond the range of int are held to its ends, so
    // 99999999999 becomes INT_MAX. The eighth field may be missing or empty, and what follows it
    // is ignored.
    const struct {
        const char *text;
        calc_params want;
    } cases[] = {
        {"640,480,-2.000000,1.000000,-1.000000,1.000000,100,0", {640, 480, -2, 1, -1, 1, 100}},
        {"  16, 8,  -1.5,2e1 ,0x1p-2, 3\t,7,9", {16, 8, -1.5, 20, 0.25, 3, 7}},
        {"160,120,-0.743643,-0.743543,0.131825,0.131900,400", {160, 120, -0.743643, -0.743543, 0.131825, 0.1319, 400}},
        {"99999999999,-99999999999,0,0,0,0,12", {INT_MAX, INT_MIN, 0, 0, 0, 0, 12}},
        {" +16 ,\t8\t,-2,1,-1,1, 7 , 3 ", {16, 8, -2, 1, -1, 1, 7}},
        {"4,2,-2,1,-1,1,0", {4, 2, -2, 1, -1, 1, 0}},
        {"4,2,-2,1,-1,1,-5,3", {4, 2, -2, 1, -1, 1, -5}},
        {"4,2,-2,1,-1,1,0,,,", {4, 2, -2, 1, -1, 1, 0}},
        {"4,2,1e-300,-0,1,1,1", {4, 2, 1e-300, 0, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        calc_params got;
        std::string out;
        EXPECT_EQ(parse_text(c.text, &got, &out), 0) << c.text << "\n" << out;
        EXPECT_EQ(got.width, c.want.width) << c.text;
        EXPECT_EQ(got.height, c.want.height) << c.text;
        EXPECT_EQ(got.real_start, c.want.real_start) << c.text;
        EXPECT_EQ(got.real_end, c.want.real_end) << c.text;
        EXPECT_EQ(got.imaginary_start, c.want.imaginary_start) << c.text;
        EXPECT_EQ(got.imaginary_end, c.want.imaginary_end) << c.text;
        EXPECT_EQ(got.count, c.want.count) << c.text;
    }
}

// A frame rendered from made-up values would be uploaded and stored as done.
TEST(ParseParams, RefusesMissingValuesAndBoundsThatAreNoFiniteNumber)
{
    const std::string fewer = "Refused the compute line: it has fewer than seven values.\n";
    const std::string frame =
        "Refused the compute line: its frame number is not a whole number from 0 to 2147483647.\n";
    // An empty or blank field counts as missing even when more commas follow, so "-2,,-1" is
    // refused and the later values do not move up. 1e999 is refused because it overflows a double
    // to infinity. The frame number is stricter than width, height and count: 2147483648, one past
    // INT_MAX, is refused and not held to the limit.
    const struct {
        const char *text;
        std::string out;
    } cases[] = {
        {"", fewer},
        {" ", fewer},
        {"4,2", fewer},
        {"4,2,,,,,,,,,,", fewer},
        {"16,12,-2,1,-1,1", fewer},
        {"16,12,-2,1,-1,1,", fewer},
        {"16,12,-2,1,-1,1, \t,0", fewer},
        {"16,12,-2,,-1,1,50,0", fewer},
        {",12,-2,1,-1,1,50,0", fewer},
        {"16,12,nan,1,-1,1,50,0", "Refused the compute line: its real start is not a finite number.\n"},
        {"16,12,-2,inf,-1,1,50,0", "Refused the compute line: its real end is not a finite number.\n"},
        {"16,12,-2,1,-INFINITY,1,50,0", "Refused the compute line: its imaginary start is not a finite number.\n"},
        {"16,12,-2,1,-1,1e999,50,0", "Refused the compute line: its imaginary end is not a finite number.\n"},
        {"16,12,-2,1,-1,-NaN(1),50,0", "Refused the compute line: its imaginary end is not a finite number.\n"},
        {"16,12,x,1,-1,1,50,0", "Refused the compute line: its real start is not a finite number.\n"},
        {"16,12,-2,1x,-1,1,50,0", "Refused the compute line: its real end is not a finite number.\n"},
        {"16,12,-2,1,- 1,1,50,0", "Refused the compute line: its imaginary start is not a finite number.\n"},
        {"16junk,12,-2,1,-1,1,50,0", "Refused the compute line: its width is not a whole number.\n"},
        {"16.9,12,-2,1,-1,1,50,0", "Refused the compute line: its width is not a whole number.\n"},
        {"x,12,-2,1,-1,1,50,0", "Refused the compute line: its width is not a whole number.\n"},
        {"16,1e1,-2,1,-1,1,50,0", "Refused the compute line: its height is not a whole number.\n"},
        {"16,12 2,-2,1,-1,1,50,0", "Refused the compute line: its height is not a whole number.\n"},
        {"16,12,-2,1,-1,1,abc,0", "Refused the compute line: its count is not a whole number.\n"},
        {"16,12,-2,1,-1,1,12abc,0", "Refused the compute line: its count is not a whole number.\n"},
        {"16,12,-2,1,-1,1,50,-7", frame},
        {"16,12,-2,1,-1,1,50,x", frame},
        {"16,12,-2,1,-1,1,50,7.5", frame},
        {"16,12,-2,1,-1,1,50,2147483648", frame},
    };
    for (const auto &c : cases) {
        calc_params got;
        std::string out;
        EXPECT_EQ(parse_text(c.text, &got, &out), -1) << c.text;
        // The refusal is all that may be printed; the listing of the record belongs to lines that
        // were accepted.
        EXPECT_EQ(out, c.out) << c.text;
    }
}

// A deep view comes in full, exponents and all; what the client renders
// from that text is what it renders from the doubles themselves.
TEST(ParseParams, BoundsInFullRenderAsTheDoublesDo)
{
    // The last view goes to the ends of the range of a double: bounds of -5 and 1 times the
    // smallest subnormal, and plus and minus 2 to the power 1023.
    const calc_params views[] = {
        {64, 48, -0.743643887037651, -0.743643887036651, 0.131825904205705, 0.131825904204955, 3000},
        {40, 30, -1.0000000000000002e-13, 9.9999999999999998e-14, -7.5e-14, 7.4999999999999997e-14, 200},
        {8, 6, -2.4703282292062327e-323, 4.9406564584124654e-324, 8.9884656743115785e307, -8.9884656743115785e307, 5},
    };
    for (const calc_params &v : views) {
        char text[600];
        // Seventeen significant digits are enough to tell any two doubles apart, so reading the
        // text back must give exactly the same value.
        snprintf(text, sizeof text, "%d,%d,%.17g,%.17g,%.17g,%.17g,%d,12", v.width, v.height, v.real_start,
                 v.real_end, v.imaginary_start, v.imaginary_end, v.count);
        calc_params got;
        std::string out;
        ASSERT_EQ(parse_text(text, &got, &out), 0) << text << "\n" << out;
        // This compares the four bounds bit by bit, stricter than ==, which takes 0 and -0 as
        // equal. It relies on the four doubles lying next to each other in calc_params, starting
        // with real_start.
        EXPECT_EQ(memcmp(&got.real_start, &v.real_start, 4 * sizeof(double)), 0) << text;
        // The second vector takes its size from the first, which is already complete at that point
        // in the declaration.
        std::vector<pixel> from_text((size_t)v.width * v.height), direct(from_text.size());
        testing::internal::CaptureStdout();  // the renderer's step lines
        zorvik_calc(from_text.data(), &got);
        zorvik_calc(direct.data(), &v);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(from_text == direct) << text;
    }
}

TEST(ParseParams, PrintsTheRecord)
{
    calc_params p;
    std::string out;
    parse_text("640,480,-2.000000,1.000000,-1.000000,1.000000,100,0", &p, &out);
    // The bounds come before the sizes, with six decimals, and a blank line closes the listing.
    // The frame number in the eighth field is not shown.
    EXPECT_EQ(out,
              "     Real start: -2.000000\n"
              "       Real end: 1.000000\n"
              "Imaginary start: -1.000000\n"
              "  Imaginary end: 1.000000\n"
              "          Width: 640\n"
              "         Height: 480\n"
              "          Count: 100\n"
              "\n");
}

TEST(FramePixels, RefusesWhatNoBufferShouldHold)
{
    // Each side may be 1 to 65535, and the product at most 2 to the power 28. 16384 by 16384 is
    // exactly that, while one more column gives 268451840 and is refused. The sides must be
    // checked one by one: -640 times -480 is a harmless-looking 307200.
    const struct {
        int width, height;
        long pixels;
    } cases[] = {
        {640, 480, 640L * 480},
        {1, 1, 1},
        {65535, 4096, 65535L * 4096},
        {16384, 16384, 1L << 28},
        {16385, 16384, -1},
        {65536, 1, -1},
        {1, 65536, -1},
        {0, 480, -1},
        {640, 0, -1},
        {-640, -480, -1},
        {INT_MAX, INT_MAX, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(frame_pixels(c.width, c.height), c.pixels) << c.width << " x " << c.height;
}

// What the fake server does with an upload.
enum peer_mode { PEER_READS, PEER_GONE, PEER_STALLS };

struct upload_result {
    run_end result;
    std::string out;
    long ms;
};

// Sends `length` bytes of a file of `file_size` bytes; returns the result,
// what send_image printed and how long it took. A stalling peer starts to
// read only after two seconds, so a sender without a bound ends late rather
// than never.
upload_result upload(size_t file_size, long length, peer_mode peer)
{
    socket_pair sp;
    std::string bytes;
    // The values step by 7 and repeat only after 256 bytes, so a lost, doubled or shifted byte
    // shows in the comparison.
    for (size_t i = 0; i < file_size; i++)
        bytes.push_back((char)(i * 7 + 3));
    FILE *in = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), in);
    // Besides going back to the first byte, the rewind is needed because a stream may not switch
    // from writing to reading without repositioning.
    rewind(in);
    // The close comes before the upload starts, so the sender meets a peer that is already gone.
    if (peer == PEER_GONE)
        sp.close_server();
    std::string got;
    std::thread reader([&] {
        if (peer == PEER_STALLS)
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        if (peer != PEER_GONE)
            got = recv_for(sp.fd[1], 500);
    });
    char chunk[1024];
    // The sender's bound is 200 ms, a tenth of the time a stalling peer sleeps, so the give-up
    // comes long before any reading starts.
    connection c = sp.client({10000, 200, 10000, 1000});
    testing::internal::CaptureStdout();
    long start = now_ms();
    run_end r = send_image(&c, in, length, chunk, "image.gif");
    long ms = now_ms() - start;
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // This tells the reader that no more bytes will come. The join after it must precede any look
    // at got, which the reader thread writes.
    shutdown(sp.fd[0], SHUT_WR);
    reader.join();
    fclose(in);
    if (peer == PEER_READS) {
        // When the file is shorter than the announced length, what it does hold must still have
        // been sent: 3000 bytes of the 5000.
        EXPECT_EQ(got, bytes.substr(0, (size_t)std::min<long>(length, (long)file_size)));
    }
    return {r, out, ms};
}

TEST(SendImage, SendsExactlyTheFileAndStopsOnFailure)
{
    const std::string ended = "Upload stopped: image.gif ended before its last byte.\n";
    const std::string stalled = "Upload stopped: the server took no data for 60 s.\n";
    // The sizes sit around the chunk of 1024 bytes: one byte, exactly one chunk, and 3000 bytes
    // with a partial last one. The 4000000 bytes are meant to exceed what the socket holds unread,
    // so the sender really has to wait for the peer.
    const struct {
        const char *name;
        size_t file_size;
        long length;
        peer_mode peer;
        run_end result;
        std::string out;
    } cases[] = {
        {"3000 bytes", 3000, 3000, PEER_READS, RUN_ON, ""},
        {"exactly one piece", 1024, 1024, PEER_READS, RUN_ON, ""},
        {"one byte", 1, 1, PEER_READS, RUN_ON, ""},
        {"file shorter than its length", 3000, 5000, PEER_READS, RUN_LOCAL, ended},
        {"empty file", 0, 10, PEER_READS, RUN_LOCAL, ended},
        {"peer has closed", 300000, 300000, PEER_GONE, RUN_LOST, ""},
        {"peer stops reading", 4000000, 4000000, PEER_STALLS, RUN_GIVEN_UP, stalled},
    };
    for (const auto &c : cases) {
        upload_result u = upload(c.file_size, c.length, c.peer);
        EXPECT_EQ(u.result, c.result) << c.name;
        EXPECT_EQ(u.out, c.out) << c.name;
        // The limit lies below the two seconds after which a stalling peer starts to read, so a
        // sender that simply waited for it would fail.
        EXPECT_LT(u.ms, 1500) << c.name;
    }
}

}  // namespace
