// zorvik_status: counting the ledger, the lines it prints, and the program.
#include "tool_test.h"
#include "zorvik_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

// Works from the inside out: first the tally of ledger bytes, then the text made from a tally or
// from plain numbers, then the program run on ledger files. A ledger has one byte per frame: 254
// for done, 255 for open, and a lower value for the number of the line that holds the frame. A
// tally is begun with tally_start, filled by one or more calls of tally_bytes, and then handed to
// the functions that make text.
static const int done = 254, open_ = 255;

// Counts a whole ledger in one piece. The states come as ints so that rows can mix the names above
// with line numbers; each is narrowed to an unsigned char, so values must stay within 0 to 255.
static ledger_tally tally(const std::vector<int> &bytes, int maxconn)
{
    std::vector<unsigned char> b(bytes.begin(), bytes.end());
    ledger_tally t;
    tally_start(&t, maxconn);
    tally_bytes(&t, b.data(), b.size());
    return t;
}

// A byte below 254 counts as held only if it is also below maxconn, and as invalid otherwise. With
// maxconn 100, the bytes 0 and 99 are held while 100 and 253 are invalid, and first_invalid is 2,
// the frame number of the byte 100. It stays -1 when no byte is invalid.
TEST(LedgerTally, CountsEveryState)
{
    struct row {
        std::vector<int> bytes;
        int maxconn;
        long total, done, held, open, invalid, first_invalid;
    } rows[] = {
        {{done, 3, open_, 0, done}, 254, 5, 2, 2, 1, 0, -1},
        {{open_, open_}, 254, 2, 0, 0, 2, 0, -1},
        {{253, 0}, 254, 2, 0, 2, 0, 0, -1},
        {{0, 99, 100, 253, done}, 100, 5, 1, 2, 0, 2, 2},
        {{7, 7, 7}, 254, 3, 0, 3, 0, 0, -1},
        {{1, 0}, 1, 2, 0, 1, 0, 1, 0},
    };
    for (const row &r : rows) {
        ledger_tally t = tally(r.bytes, r.maxconn);
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        EXPECT_EQ(t.total, r.total);
        EXPECT_EQ(t.done, r.done);
        EXPECT_EQ(t.held, r.held);
        EXPECT_EQ(t.open, r.open);
        EXPECT_EQ(t.invalid, r.invalid);
        EXPECT_EQ(t.first_invalid, r.first_invalid);
    }
    ledger_tally t = tally({done, 3, open_, 0, 7, 7, 7}, 254);
    EXPECT_EQ(t.line_frame[3], 1);
    EXPECT_EQ(t.line_frame[0], 3);
    EXPECT_EQ(t.line_frame[7], 4);
    EXPECT_EQ(t.line_frames[7], 3);
    EXPECT_EQ(t.line_frame[1], -1);
}

TEST(LedgerTally, PiecesNumberFramesOnFromTheLastOne)
{
    const unsigned char a[] = {254, 254, 255}, b[] = {255, 5, 254};
    ledger_tally t;
    tally_start(&t, 254);
    tally_bytes(&t, a, sizeof a);
    tally_bytes(&t, b, sizeof b);
    EXPECT_EQ(t.total, 6);
    // The first piece covers frames 0 to 2, so the 5 at index 1 of the second piece is frame 3 + 1
    // = 4. Numbering that began again with each call would give 1.
    EXPECT_EQ(t.line_frame[5], 4);
}

// Both edges of the bar are rounded down, and the held cells are what lies between them. For 1
// done and 1 held of 4, the done part ends at 12 (12.5 cut) and done plus held at 25, which leaves
// 13 plus signs. Rounding down also keeps 999 of 1000 at 49 cells, so the bar does not look
// finished early.
TEST(StatusText, ProgressBar)
{
    struct row {
        long total, done, held;
        std::string bar;
    } rows[] = {
        {4, 1, 1, "[" + std::string(12, '#') + std::string(13, '+') + std::string(25, '.') + "]"},
        {3, 3, 0, "[" + std::string(50, '#') + "]"},
        {7, 0, 0, "[" + std::string(50, '.') + "]"},
        {1000, 999, 1, "[" + std::string(49, '#') + "+]"},
        {3, 1, 2, "[" + std::string(16, '#') + std::string(34, '+') + "]"},
    };
    for (const row &r : rows) {
        ledger_tally t;
        tally_start(&t, 254);
        t.total = r.total;
        t.done = r.done;
        t.held = r.held;
        // Room for the cells, the two brackets and the terminating null.
        char bar[STATUS_BAR_WIDTH + 3];
        progress_bar(&t, bar, sizeof bar);
        EXPECT_EQ(bar, r.bar) << r.total << " " << r.done << " " << r.held;
    }
}

// Seconds are rounded to the nearest whole one before they are split, so 59.6 carries into the
// minutes. Hours are not wrapped into days: 360000 s is 100 hours. A negative or absurdly large
// time is shown as unknown.
TEST(StatusText, Durations)
{
    struct row {
        double seconds;
        const char *text;
    } rows[] = {
        {0, "0:00:00"}, {59.4, "0:00:59"}, {59.6, "0:01:00"}, {3725, "1:02:05"},
        {360000, "100:00:00"}, {-1, "--:--:--"}, {1e12, "--:--:--"},
    };
    for (const row &r : rows) {
        char text[32];
        format_duration(r.seconds, text, sizeof text);
        EXPECT_STREQ(text, r.text) << r.seconds;
    }
}

// What zorvik_animate shows while it encodes: a bar on a terminal, a plain
// line otherwise; the rate and time left are unknown until a frame is done.
TEST(StatusText, EncodeProgress)
{
    const std::string cells = std::string(25, '#') + std::string(25, '.');
    struct row {
        long done, total;
        double seconds;
        int bar;
        std::string text;
    } rows[] = {
        {0, 120, 0, 0, "encoded 0 of 120 frames, -- frames/s, --:--:-- left"},
        {12, 120, 0.3, 0, "encoded 12 of 120 frames, 40.0 frames/s, 0:00:03 left"},
        {120, 120, 3, 0, "encoded 120 of 120 frames, 40.0 frames/s, 0:00:00 left"},
        {60, 120, 30, 1, "[" + cells + "] 60 of 120 frames, 2.0 frames/s, 0:00:30 left"},
        {0, 0, 0, 1, "[" + std::string(50, '.') + "] 0 of 0 frames, -- frames/s, --:--:-- left"},
    };
    // The rate is done / seconds and the time left is the remaining frames over that rate: 12
    // frames in 0.3 s is 40 a second, and the other 108 need 2.7 s, shown as 0:00:03. The row with
    // a total of 0 covers the bar's division by zero.
    for (const row &r : rows) {
        char text[256];
        encode_progress(r.done, r.total, r.seconds, r.bar, text, sizeof text);
        EXPECT_EQ(text, r.text);
    }
}

TEST(StatusText, RateOverTheLastMinute)
{
    // A zeroed window is an empty one. The arguments of rate_add are the time in seconds and the
    // frames done so far, and a rate of -1 means not known yet, as distinct from 0 for a stall.
    rate_window w{};
    EXPECT_EQ(rate_per_second(&w), -1);
    rate_add(&w, 100, 0);
    EXPECT_EQ(rate_per_second(&w), -1) << "one reading tells no rate";
    rate_add(&w, 100, 0);
    EXPECT_EQ(rate_per_second(&w), -1) << "no time has passed";
    rate_add(&w, 102, 10);
    EXPECT_DOUBLE_EQ(rate_per_second(&w), 10.0 / 2);

    // Ten stalled seconds, then one frame a second: once the stall has left
    // the window, the rate is the recent one.
    rate_window v{};
    for (int s = 0; s < 10; s++)
        rate_add(&v, s, 0);
    // Exactly RATE_SAMPLES more readings, enough to push out the ten stalled ones. Had the reading
    // at second 0 stayed, the rate would be RATE_SAMPLES frames over RATE_SAMPLES + 9 seconds,
    // which is below 1.
    for (int s = 10; s < 10 + RATE_SAMPLES; s++)
        rate_add(&v, s, s - 9);
    EXPECT_DOUBLE_EQ(rate_per_second(&v), 1.0);

    // A ledger made afresh starts over.
    rate_add(&v, 200, 0);
    // The count has dropped from RATE_SAMPLES to 0, so the older readings are discarded and this
    // one stands alone. The next reading then gives 3 frames in 1 second.
    EXPECT_EQ(rate_per_second(&v), -1);
    rate_add(&v, 201, 3);
    EXPECT_DOUBLE_EQ(rate_per_second(&v), 3.0);
}

TEST(StatusText, Report)
{
    const std::string bar40 = "[" + std::string(20, '#') + std::string(10, '+') + std::string(20, '.') + "]";
    const std::string head = "frames/frames.dat: 4 done, 2 held, 4 open of 10 frames\n" + bar40 +
                             "  40.0%\nheld by lines: 0 (frame 3), 3 (frame 1)\n";
    const std::vector<int> ledger = {done, 3, open_, 0, done, done, done, open_, open_, open_};
    struct row {
        const char *what;
        std::vector<int> bytes;
        int maxconn, watching;
        double rate;
        std::string text;
    } rows[] = {
        {"once", ledger, 254, 0, -1, head},
        {"watching", ledger, 254, 1, 0.5, head + "rate: 0.50 frames/s, time left 0:00:12\n"},
        {"measuring", ledger, 254, 1, -1, head + "rate: measuring, time left --:--:--\n"},
        {"stalled", ledger, 254, 1, 0, head + "rate: 0.00 frames/s, time left --:--:--\n"},
        {"finished", {done, done}, 254, 1, 0,
         "frames/frames.dat: 2 done, 0 held, 0 open of 2 frames\n[" + std::string(50, '#') +
             "] 100.0%\nheld by lines: none\nrate: 0.00 frames/s, time left 0:00:00\n"},
        {"line beyond the table", {150, done, 20, 151}, 100, 0, -1,
         "frames/frames.dat: 1 done, 1 held, 0 open of 4 frames\n[" + std::string(12, '#') +
             std::string(13, '+') + std::string(25, '.') +
             "]  25.0%\nheld by lines: 20 (frame 2)\n"
             "invalid: 2 frames held by lines 100 to 253, which the server does not have "
             "(first: frame 0)\n"},
        {"line holding three frames", {7, done, 7, 7}, 254, 0, -1,
         "frames/frames.dat: 1 done, 3 held, 0 open of 4 frames\n[" + std::string(12, '#') +
             std::string(38, '+') + "]  25.0%\nheld by lines: 7 (frame 0 and 2 more)\n"},
    };
    // Invalid frames stay in the total but are neither done, held nor open, so they fill the bar
    // with dots: 1 done and 1 held of 4 leave 25. A rate of 0 gives no time left unless all frames
    // are done, when it is 0:00:00.
    for (const row &r : rows) {
        ledger_tally t = tally(r.bytes, r.maxconn);
        EXPECT_EQ(status_text("frames/frames.dat", &t, r.watching, r.rate), r.text) << r.what;
    }
}

struct Status : frames_dir_test {
    // Replaces the ledger in one step, as a reader must never see it half
    // written (the server writes single bytes in place).
    void put_ledger(const std::string &bytes)
    {
        // The new file lies in the same directory, so rename() swaps it in atomically. A failed
        // ASSERT here returns from this helper only; the calling test runs on.
        ASSERT_EQ(write_file(dir + "/frames/new.dat", bytes), 0);
        ASSERT_EQ(rename((dir + "/frames/new.dat").c_str(), (dir + "/frames/frames.dat").c_str()), 0);
    }
};

TEST_F(Status, ReadsTheLedger)
{
    // The bytes are 254, 3 and 255. The held 3 is judged by the number of lines given: valid by
    // default and with 4, invalid with 3, where the lines are 0 to 2.
    put_ledger("\xfe\x03\xff");
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{}, "frames/frames.dat: 1 done, 1 held, 1 open of 3 frames\n[" + std::string(16, '#') +
                 std::string(17, '+') + std::string(17, '.') +
                 "]  33.3%\nheld by lines: 3 (frame 1)\n"},
        {{"-m", "3", "frames/frames.dat"},
         "frames/frames.dat: 1 done, 0 held, 1 open of 3 frames\n[" + std::string(16, '#') +
             std::string(34, '.') + "]  33.3%\nheld by lines: none\n"
             "invalid: 1 frame held by lines 3 to 253, which the server does not have (first: frame 1)\n"},
        {{"--maxconn=4", "./frames/frames.dat"},
         "./frames/frames.dat: 1 done, 1 held, 1 open of 3 frames\n[" + std::string(16, '#') +
             std::string(17, '+') + std::string(17, '.') +
             "]  33.3%\nheld by lines: 3 (frame 1)\n"},
    };
    for (const row &w : rows) {
        tool_result r = run_tool(ZORVIK_STATUS_BIN, w.args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, w.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Status, Failures)
{
    ASSERT_EQ(write_file(dir + "/empty.dat", ""), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // the program has to refuse it without waiting.
    ASSERT_EQ(mkfifo((dir + "/fifo.dat").c_str(), 0644), 0);
    // One byte more than the longest plan, without taking the space.
    ASSERT_EQ(write_file(dir + "/huge.dat", ""), 0);
    ASSERT_EQ(truncate((dir + "/huge.dat").c_str(), 1L << 31), 0);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{}, 1, "zorvik_status: frames/frames.dat: cannot open the ledger: No such file or directory\n"},
        {{"--watch"}, 1,
         "zorvik_status: frames/frames.dat: cannot open the ledger: No such file or directory\n"},
        {{"empty.dat"}, 1, "zorvik_status: empty.dat: the ledger is empty: it holds no frames\n"},
        {{"frames"}, 1, "zorvik_status: frames: cannot open the ledger: not a regular file\n"},
        {{"fifo.dat"}, 1, "zorvik_status: fifo.dat: cannot open the ledger: not a regular file\n"},
        {{"/dev/zero"}, 1, "zorvik_status: /dev/zero: cannot open the ledger: not a regular file\n"},
        {{"--watch", "fifo.dat"}, 1,
         "zorvik_status: fifo.dat: cannot open the ledger: not a regular file\n"},
        {{"huge.dat"}, 1,
         "zorvik_status: huge.dat: longer than any ledger: more than 2147483647 frames\n"},
        {{"--maxconn", "0"}, 2,
         "zorvik_status: --maxconn must be a number from 1 to 254: 0 (try --help)\n"},
        {{"--maxconn", "255"}, 2,
         "zorvik_status: --maxconn must be a number from 1 to 254: 255 (try --help)\n"},
        {{"--maxconn"}, 2, "zorvik_status: --maxconn needs a value (try --help)\n"},
        {{"--serve"}, 2, "zorvik_status: --serve needs [ADDRESS:]PORT (try --help)\n"},
        {{"--serve", "0", "--allow-host"}, 2, "zorvik_status: --allow-host needs a host name (try --help)\n"},
        {{"--serve", "localhost:8080"}, 2,
         "zorvik_status: --serve needs [ADDRESS:]PORT with an IPv4 address: localhost:8080 (try --help)\n"},
        {{"--serve=65536"}, 2,
         "zorvik_status: --serve needs [ADDRESS:]PORT with an IPv4 address: 65536 (try --help)\n"},
        {{"--quiet"}, 2, "zorvik_status: unknown option: --quiet (try --help)\n"},
        {{"a.dat", "b.dat"}, 2, "zorvik_status: more than one ledger given: b.dat (try --help)\n"},
    };
    // Status 1 is for a ledger that can't be used, 2 for a bad command line. No frames/frames.dat
    // exists in this test, so the option rows also show that arguments are checked before the
    // ledger is opened.
    for (const row &w : rows) {
        tool_result r = run_tool(ZORVIK_STATUS_BIN, w.args, dir);
        EXPECT_EQ(r.status, w.status) << r.err;
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    tool_result help = run_tool(ZORVIK_STATUS_BIN, {"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: zorvik_status [--watch] [--serve [ADDRESS:]PORT] [--maxconn N] [LEDGER]\n", 0), 0u);
}

TEST_F(Status, WatchEndsWhenEveryFrameIsDone)
{
    // The explicit length is needed because of the zero byte, which would otherwise end the string
    // after its first character.
    put_ledger(std::string("\xfe\x00\xff", 3));
    const std::string out = dir + "/watch.out";
    pid_t pid = spawn(ZORVIK_STATUS_BIN, {"--watch"}, dir, out);
    ASSERT_GT(pid, 0);
    // Waits for a report on the unfinished ledger before replacing it; otherwise the program might
    // see only the finished one and the change would go untested.
    ASSERT_TRUE(wait_for_text(out, "rate: measuring, time left --:--:--\n", 5000)) << read_file(out);
    put_ledger("\xfe\xfe\xfe");
    EXPECT_EQ(wait_exit(pid, 5000), 0);
    std::string text = read_file(out);
    EXPECT_EQ(text.find('\033'), std::string::npos) << "no terminal control into a file";
    const std::string last = "frames/frames.dat: 3 done, 0 held, 0 open of 3 frames\n";
    // Reports follow one another in the file, so the last match is the final one. Its rate depends
    // on timing, so only the text before and after the number is compared.
    size_t at = text.rfind(last);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string tail = text.substr(at + last.size());
    EXPECT_EQ(tail.rfind("[" + std::string(50, '#') + "] 100.0%\nheld by lines: none\nrate: ", 0), 0u)
        << tail;
    const std::string end = "time left 0:00:00\n\n";
    EXPECT_EQ(tail.substr(tail.size() - end.size()), end) << tail;
}
