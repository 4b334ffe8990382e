// Configuration reader, command line, printout, per-frame steps and timediff.
#include "server_texts.h"
#include "support.h"
#include "zorvik_server.h"

#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs setup as main does (maxconn and minconn set first), in `dir`, and
// returns what it printed.
std::string run_setup(const std::string &dir, std::vector<std::string> args, int *result = nullptr)
{
    // The program name takes the place of argv[0]. It has to go in before the pointers are
    // gathered below, because inserting moves the strings and would leave pointers taken earlier
    // dangling.
    args.insert(args.begin(), "zorvik_server");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // A C argument vector ends in a null pointer after the last argument. The count passed to
    // setup comes from args, so it leaves this entry out.
    argv.push_back(nullptr);

    // The default configuration file is named by a relative path, so setup must run with `dir` as
    // the working directory. The old directory is restored afterwards, before TearDown removes
    // `dir`. The checks are EXPECT and not ASSERT because ASSERT needs a function that returns
    // void.
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    // Both are globals that setup may change, so they are set again on each call. Otherwise a
    // table row such as MAXCONN 3, which leaves both at 3, would spill into the next row.
    maxconn = 100;
    minconn = 10;
    testing::internal::CaptureStdout();
    int r = setup((int)args.size(), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chdir(cwd), 0);
    // Callers that pass no pointer don't learn whether setup refused the plan; they look only at
    // the printout and the globals.
    if (result)
        *result = r;
    return out;
}

// Gives each test its own temporary directory, so a test that writes no file there gets the
// built-in defaults. The rows of one table share the directory, and a file written for one row
// stays until the next write replaces it.
class Config : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        // A fatal failure here keeps the test body from running. With an empty `dir` the path
        // built in with_file would be /zorvik_server.conf, at the root of the file system.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_tree(dir); }
    // Defaults, then the given configuration text as the file.
    std::string with_file(const std::string &text, std::vector<std::string> args = {})
    {
        // The file has the default name, so setup finds it without -f unless `args` names another.
        // The result of setup is dropped here; tests that need it write the file themselves and
        // call run_setup.
        EXPECT_EQ(write_file(dir + "/zorvik_server.conf", text), 0);
        return run_setup(dir, args);
    }
    std::string dir;
};

// Reads a setting by name as a double, so that one table can hold whole numbers, reals and zoom
// kinds. A double holds a 32-bit int exactly, so INT_MAX and INT_MIN compare without rounding.
double field(const std::string &name)
{
    if (name == "width") return plan.width;
    if (name == "height") return plan.height;
    if (name == "count") return plan.count;
    if (name == "frames") return plan.frames;
    if (name == "real_start") return plan.real_start;
    if (name == "real_end") return plan.real_end;
    if (name == "imaginary_start") return plan.imaginary_start;
    if (name == "imaginary_end") return plan.imaginary_end;
    if (name == "real_start_last") return plan.real_start_last;
    if (name == "real_end_last") return plan.real_end_last;
    if (name == "imaginary_start_last") return plan.imaginary_start_last;
    if (name == "imaginary_end_last") return plan.imaginary_end_last;
    if (name == "port") return port;
    if (name == "maxconn") return maxconn;
    if (name == "minconn") return minconn;
    if (name == "zoom") return plan.zoom;
    ADD_FAILURE() << "no field " << name;
    // NAN is unequal to every number, itself included, so a misspelt field name also fails the
    // comparison in the row.
    return NAN;
}

} // namespace

// Feeds single pieces straight to parse_config_piece, without a file. The rows fix how lenient it
// is: keywords match in either case but only at the very start of the piece and only when blanks
// follow, and text after the number is ignored.
TEST_F(Config, OnePieceAgainstTheSettingItLeaves)
{
    struct row {
        const char *piece;
        const char *field;
        double expected;
    };
    // A missing value and an unreadable one differ: "COUNT" alone leaves the default 100, while
    // "WIDTH abc" stores 0. Whole numbers beyond an int stop at its limits, so 99999999999 becomes
    // INT_MAX. Reals take plain decimals only: inf, nan and 0x10, which strtod would accept, give
    // 0, and "1e" gives 1 because an exponent without digits isn't part of the number.
    const row rows[] = {
        {"count 50\n", "count", 50},
        {"COUNT\t50\n", "count", 50},
        {"COUNT   50 iterations\n", "count", 50},
        {"Count -7\r\n", "count", -7},
        {"COUNT +12x\n", "count", 12},
        {"COUNT 99999999999\n", "count", INT_MAX},
        {"COUNT -99999999999\n", "count", INT_MIN},
        {"COUNT", "count", 100},
        {"COUNT\n", "count", 100},
        {"COUNT \t \r\n", "count", 100},
        {"  COUNT 50\n", "count", 100},
        {"\tCOUNT 50\n", "count", 100},
        {"COUNT=50\n", "count", 100},
        {"#COUNT 50\n", "count", 100},
        {"COUNTS 50\n", "count", 100},
        {"COUNT 50 # fifty\n", "count", 50},
        {"WIDTH abc\n", "width", 0},
        {"HEIGHT 481px\n", "height", 481},
        {"frames 12", "frames", 12},
        {"PORT 7000\n", "port", 7000},
        {"maxconn 20\n", "maxconn", 20},
        {"MinConn 5\n", "minconn", 5},
        {"REAL_START 0.25\n", "real_start", 0.25},
        {"real_end -1.5e2\n", "real_end", -150},
        {"IMAGINARY_START 2.5E-1x\n", "imaginary_start", 0.25},
        {"IMAGINARY_END .5\n", "imaginary_end", 0.5},
        {"IMAGINARY_END 3.\n", "imaginary_end", 3},
        {"REAL_START 1e\n", "real_start", 1},
        {"REAL_START 1e+\n", "real_start", 1},
        {"REAL_START inf\n", "real_start", 0},
        {"REAL_START nan\n", "real_start", 0},
        {"REAL_START 0x10\n", "real_start", 0},
        {"REAL_START -\n", "real_start", 0},
        {"REAL_START_LAST 0.1\n", "real_start_last", 0.1},
        {"REAL_END_LAST 0.2\n", "real_end_last", 0.2},
        {"IMAGINARY_START_LAST 0.3\n", "imaginary_start_last", 0.3},
        {"IMAGINARY_END_LAST 0.4\n", "imaginary_end_last", 0.4},
        {"ZOOM GEOMETRIC\n", "zoom", ZOOM_GEOMETRIC},
        {"zoom Geometric trailing\n", "zoom", ZOOM_GEOMETRIC},
        {"Zoom linear\n", "zoom", ZOOM_LINEAR},
        {"ZOOM\n", "zoom", ZOOM_LINEAR},
        {"ZOOM geometrical\n", "zoom", ZOOM_UNKNOWN},
    };
    for (const row &r : rows) {
        // No file exists in the directory, so this puts all settings back to their defaults. The
        // row "COUNT" depends on it: it expects 100, but the row before has just left INT_MIN in
        // the count.
        run_setup(dir, {});
        parse_config_piece(r.piece);
        // The comparison is exact, so a parsed "0.1" must be the very double that the compiler
        // makes of the literal 0.1.
        EXPECT_EQ(field(r.field), r.expected) << "piece: " << r.piece;
    }
}

// A line the reader takes otherwise than it reads gets one warning; its
// reading stays as it was (the table above).
TEST(ConfigWarning, LinesReadOtherwiseThanTheyLook)
{
    // The unknown word is quoted as typed, while the suggestion is in capitals. A suggestion
    // appears for a near miss: one letter dropped (FRAMS, POT) or two neighbours swapped (WIDHT).
    // COLOUR and XY are near no keyword and get none. REAL_START_LAS must lead to REAL_START_LAST,
    // one letter away, and not to the shorter REAL_START.
    struct row {
        const char *piece;
        const char *warning;   // "" for none
    } rows[] = {
        {"FRAMES 40\n", ""},
        {"frames 40\n", ""},
        {"COUNT 50 # fifty\n", ""},
        {"WIDTH\t320\r\n", ""},
        {"# FRAMS 40\n", ""},
        {"  FRAMS 40\n", ""},
        {"\n", ""},
        {"REAL_START -1.5e2\n", ""},
        {"ZOOM geometrical\n", ""},   // refused at start-up, with its own line
        {"WIDTH\n", ""},
        {"FRAMS 40\n", "unknown keyword FRAMS is passed over; did you mean FRAMES?"},
        {"frams 40\n", "unknown keyword frams is passed over; did you mean FRAMES?"},
        {"WIDHT 320\n", "unknown keyword WIDHT is passed over; did you mean WIDTH?"},
        {"IMAGINARY_STRAT 1\n", "unknown keyword IMAGINARY_STRAT is passed over; did you mean IMAGINARY_START?"},
        {"REAL_START_LAS 1\n", "unknown keyword REAL_START_LAS is passed over; did you mean REAL_START_LAST?"},
        {"COLOUR red\n", "unknown keyword COLOUR is passed over"},
        {"POT 1\n", "unknown keyword POT is passed over; did you mean PORT?"},
        {"XY 1\n", "unknown keyword XY is passed over"},
        {"COUNT 10k\n", "COUNT 10k is read as 10: the characters after the number are not part of it"},
        {"HEIGHT 481px\n", "HEIGHT 481px is read as 481: the characters after the number are not part of it"},
        {"IMAGINARY_START 2.5E-1x\n",
         "IMAGINARY_START 2.5E-1x is read as 2.5E-1: the characters after the number are not part of it"},
        {"COUNT 99999999999\n",
         "COUNT 99999999999 is read as 2147483647: the characters after the number are not part of it"},
        {"WIDTH abc\n", "WIDTH abc is read as 0: it is not a number"},
        {"REAL_START inf\n", "REAL_START inf is read as 0: it is not a number"},
        {"WIDTH=320\n", "WIDTH=320 is passed over: a keyword and its value are parted by blanks, as in WIDTH 320"},
        {"count:50\n", "count:50 is passed over: a keyword and its value are parted by blanks, as in COUNT 50"},
        {"REAL_START_LAST=0.1\n",
         "REAL_START_LAST=0.1 is passed over: a keyword and its value are parted by blanks, as in "
         "REAL_START_LAST 0.1"},
        {"WIDTH= 320\n", "WIDTH= is passed over: a keyword and its value are parted by blanks, as in WIDTH 320"},
        {"WIDTH = 320\n", "\"WIDTH = 320\" is read as WIDTH 0: a keyword and its value are parted by blanks alone"},
        {"FRAMES :40\n", "\"FRAMES :40\" is read as FRAMES 0: a keyword and its value are parted by blanks alone"},
    };
    for (const row &r : rows) {
        // Cleared for each row, so a call that writes nothing compares equal to "" and no text
        // from the row before can show through.
        char warning[CONFIG_WARNING_MAX] = "";
        int got = config_warning(r.piece, warning, sizeof warning);
        // The right side is a bool compared with an int, so the return value must be exactly 1 for
        // a warning and 0 for none; another nonzero value would fail.
        EXPECT_EQ(got, r.warning[0] != 0) << r.piece;
        EXPECT_STREQ(warning, r.warning) << r.piece;
    }
}

// In a file each warning names its line, a long line's later pieces
// counting with it, and a clean file prints none.
TEST_F(Config, WarningsNameTheirLines)
{
    // This line has 2 + 120 + 9 = 131 characters, so it is read as two pieces. The second begins
    // among the dashes, without the # that marks the comment, and still must not bring a warning
    // about the FRAMS inside it.
    std::string long_line = "# " + std::string(120, '-') + " FRAMS 9\n";
    std::string out = with_file("# plan\nWIDTH 320\n" + long_line + "FRAMS 40\n\nCOUNT 10k\n");
    EXPECT_EQ(plan.width, 320);
    // FRAMS 40 was passed over, so the default of 200 frames stands. COUNT 10k is warned about
    // too, yet its 10 is stored.
    EXPECT_EQ(plan.frames, 200);
    EXPECT_EQ(plan.count, 10);
    // The three lines are sought as one run of text, which also proves their order and that no
    // warning for the long third line stands between them. Counting pieces in place of lines would
    // have given 5 and 7 here.
    EXPECT_NE(out.find("Config File: zorvik_server.conf\n"
                       "Warning: line 4: unknown keyword FRAMS is passed over; did you mean FRAMES?\n"
                       "Warning: line 6: COUNT 10k is read as 10: the characters after the number are not "
                       "part of it\n"),
              std::string::npos)
        << out;
    out = with_file("# plan\nWIDTH 320\nCOUNT 50 # fifty\n");
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

TEST_F(Config, FileIsReadInPiecesAndTheLastValueWins)
{
    // A 150-character line is two pieces: 99 characters, then the 51 left.
    std::string long_line = std::string("WIDTH 10") + std::string(91, ' ');
    // The first part is 8 + 91 = 99 characters, so the second piece starts right at the H of
    // HEIGHT. One blank more before it and that piece would start with a blank, which keeps a
    // keyword from being recognised.
    long_line += std::string("HEIGHT 20") + std::string(41, ' ') + "\n";
    ASSERT_EQ(long_line.size(), 150u);

    std::string out = with_file("# animation\n"
                                "\n"
                                "COUNT 5\r\n" +
                                long_line +
                                "count 7\n"
                                "FRAMES 3");
    // WIDTH and HEIGHT stand on one line of the file and both count, because each begins a piece.
    // COUNT 7 replaces the earlier 5, and FRAMES 3 is read although no line feed ends the file.
    EXPECT_EQ(plan.width, 10);
    EXPECT_EQ(plan.height, 20);
    EXPECT_EQ(plan.count, 7);
    EXPECT_EQ(plan.frames, 3);
    // rfind with start position 0 can match only at the very beginning, so this checks that the
    // printout starts with the line naming the file.
    EXPECT_EQ(out.rfind("Config File: zorvik_server.conf\n", 0), 0u) << out;
}

// Only the default file sets PORT. A row that picks another file therefore expects port 5555,
// which shows that zorvik_server.conf wasn't read as well. The COUNT values differ from file to
// file and tell which one was used.
TEST_F(Config, CommandLineAgainstPathAndPort)
{
    ASSERT_EQ(write_file(dir + "/zorvik_server.conf", "PORT 7000\nCOUNT 1\n"), 0);
    ASSERT_EQ(write_file(dir + "/other.conf", "COUNT 11\n"), 0);
    ASSERT_EQ(write_file(dir + "/a.conf", "COUNT 22\n"), 0);
    ASSERT_EQ(write_file(dir + "/b.conf", "COUNT 33\n"), 0);
    struct row {
        std::vector<std::string> args;
        const char *configdir;
        int port;
        int count;
    };
    // The port option counts only in lower case, while -F works like -f. The last -p wins but the
    // first -f does, and -p overrides the file's PORT. In {"-f", "-p", "6000"} the word -p serves
    // twice: as the path, which names no file and so leaves count 100, and as the option that sets
    // port 6000. A missing named file means defaults, not a fall back to zorvik_server.conf.
    const row rows[] = {
        {{}, "zorvik_server.conf", 7000, 1},
        {{"-p", "6000"}, "zorvik_server.conf", 6000, 1},
        {{"-P", "6000"}, "zorvik_server.conf", 7000, 1},
        {{"-p"}, "zorvik_server.conf", 7000, 1},
        {{"-p", "6000", "-p", "6001"}, "zorvik_server.conf", 6001, 1},
        {{"-p", "12abc"}, "zorvik_server.conf", 12, 1},
        {{"-p", "-d"}, "zorvik_server.conf", 0, 1},
        {{"-d", "-D"}, "zorvik_server.conf", 7000, 1},
        {{"-F", "other.conf"}, "other.conf", 5555, 11},
        {{"-f", "a.conf", "-f", "b.conf"}, "a.conf", 5555, 22},
        {{"-f"}, "zorvik_server.conf", 7000, 1},
        {{"-f", ""}, "zorvik_server.conf", 7000, 1},
        {{"-f", "-p", "6000"}, "-p", 6000, 100},
        {{"-f", "missing.conf"}, "missing.conf", 5555, 100},
    };
    for (const row &r : rows) {
        std::string joined;
        // The brackets keep an empty argument visible in a failure message: {"-f", ""} shows as
        // [-f][].
        for (const std::string &a : r.args)
            joined += "[" + a + "]";
        run_setup(dir, r.args);
        EXPECT_STREQ(configdir, r.configdir) << joined;
        EXPECT_EQ(port, r.port) << joined;
        EXPECT_EQ(plan.count, r.count) << joined;
        EXPECT_EQ(debug, 1) << joined;
    }
}

TEST_F(Config, DefaultPrintoutAndZeroSteps)
{
    std::string out = run_setup(dir, {});
    // The whole output is compared, so one more line or a changed blank fails the test.
    EXPECT_EQ(out, "No config file found.  Going with defaults.\n" + default_plan);
    // Without any _LAST setting the last view equals the first, so there is nothing to move
    // through and all four steps are 0.
    EXPECT_EQ(plan.real_start_step, 0.0);
    EXPECT_EQ(plan.real_end_step, 0.0);
    EXPECT_EQ(plan.imaginary_start_step, 0.0);
    EXPECT_EQ(plan.imaginary_end_step, 0.0);
    // These are the values run_setup assigned before the call; setup must leave them alone when no
    // file changes them.
    EXPECT_EQ(maxconn, 100);
    EXPECT_EQ(minconn, 10);
    EXPECT_EQ(port, 5555);
}

// A step is (last - first) / FRAMES, and frame n shows first + n * step. With 4 frames from 0 to 1
// the step is 0.25 and frame 3, the last, shows 0.75, one step short of the _LAST value. With
// FRAMES 0 or below the step is 0, so frame 7 still shows the first view.
TEST_F(Config, StepsDivideByFramesAndFrameViewsFollow)
{
    struct row {
        const char *conf;
        int frame;
        double real_start;  // frame_view of `frame`
        double step;        // real_start_step
    };
    const row rows[] = {
        {"FRAMES 4\nREAL_START 0\nREAL_START_LAST 1\n", 3, 0.75, 0.25},
        {"FRAMES 200\nREAL_START_LAST -1\n", 100, -1.5, 0.005},
        {"FRAMES 200\nREAL_START_LAST -1\n", 199, -1.005, 0.005},
        {"FRAMES 0\nREAL_START_LAST 5\n", 7, -2.0, 0.0},
        {"FRAMES -3\nREAL_START_LAST 5\n", 7, -2.0, 0.0},
    };
    for (const row &r : rows) {
        with_file(r.conf);
        // frame_view fills the bounds in the order real start, real end, imaginary start,
        // imaginary end. Only the first moves in these rows, so the other three must equal their
        // defaults exactly. The moving one is compared with a few units of rounding allowed, since
        // 199 * 0.005 isn't exact.
        double view[4];
        frame_view(&plan, r.frame, view);
        EXPECT_DOUBLE_EQ(plan.real_start_step, r.step) << r.conf;
        EXPECT_DOUBLE_EQ(view[0], r.real_start) << r.conf;
        EXPECT_EQ(view[1], 1.0) << r.conf;
        EXPECT_EQ(view[2], -1.0) << r.conf;
        EXPECT_EQ(view[3], 1.0) << r.conf;
    }
}

TEST_F(Config, TableLimits)
{
    struct row {
        const char *conf;
        int maxconn, minconn;
        const char *printed;  // extra line, or ""
    };
    // MAXCONN is capped at 254 with a printed line. MINCONN is then brought down to MAXCONN and up
    // to at least 0, both silently: MAXCONN 3 pulls the default 10 down to 3, and MAXCONN -5
    // leaves -5 itself but gives minconn 0.
    const row rows[] = {
        {"MAXCONN 20\nMINCONN 5\n", 20, 5, ""},
        {"MAXCONN 254\n", 254, 10, ""},
        {"MAXCONN 300\n", 254, 10,
         "maxconn 300 is more than the 254 lines the frame ledger can record; using 254.\n"},
        {"MAXCONN 3\n", 3, 3, ""},
        {"MAXCONN 0\n", 0, 0, ""},
        {"MAXCONN -5\n", -5, 0, ""},
        {"MINCONN -2\n", 100, 0, ""},
    };
    for (const row &r : rows) {
        std::string out = with_file(r.conf);
        EXPECT_EQ(maxconn, r.maxconn) << r.conf;
        EXPECT_EQ(minconn, r.minconn) << r.conf;
        std::string tail = out.substr(out.rfind("Frames:"));
        // Adding 2 to the position of the line feed skips the end of the Frames line and the blank
        // line after it. What remains is the extra line or nothing.
        EXPECT_EQ(tail.substr(tail.find('\n') + 2), r.printed) << r.conf;
    }
}

TEST_F(Config, OverlongConfigPathIsRefused)
{
    std::string path255(255, 'c');
    int result = 0;
    // 255 characters is the longest path accepted. No such file exists, but that isn't an error,
    // so setup still returns 0 and keeps the path in full.
    run_setup(dir, {"-f", path255}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(configdir), path255);

    std::string out = run_setup(dir, {"-f", std::string(300, 'c')}, &result);
    EXPECT_EQ(result, -1);
    // The refusal is the entire output, so setup stops before it prints a plan. It quotes just the
    // first 40 characters of the path.
    EXPECT_EQ(out, "Config file path longer than 255 characters: " + std::string(40, 'c') +
                       "...\n");
}

TEST_F(Config, PlansNoClientCanRenderAreRefused)
{
    struct row {
        const char *conf;
        const char *refusal;  // the last line printed, or "" for a plan that starts
    };
    // 65535 x 4096 is 268431360 pixels, just within the limit, and one more row exceeds it. From
    // 1.7e308 to -1.7e308 the difference is beyond the largest double, so the step is infinite
    // though both bounds are finite. In the 80-frame row the width shrinks from 1 to 2^-52, the
    // spacing of doubles just above 1: frame 78 should end about 2.5 spacings above 1 and frame 79
    // about 1.6, and both round to 2.
    const row rows[] = {
        {"WIDTH 65535\nHEIGHT 4096\n", ""},
        {"WIDTH 1\nHEIGHT 1\n", ""},
        {"WIDTH 0\n", "Plan refused: WIDTH 0 is outside 1 to 65535."},
        {"WIDTH 100000\n", "Plan refused: WIDTH 100000 is outside 1 to 65535."},
        {"HEIGHT -5\n", "Plan refused: HEIGHT -5 is outside 1 to 65535."},
        {"HEIGHT 65536\n", "Plan refused: HEIGHT 65536 is outside 1 to 65535."},
        {"WIDTH 65535\nHEIGHT 4097\n",
         "Plan refused: 65535 x 4097 is 268496895 pixels, more than the 268435456 a client renders."},
        {"REAL_START 1e999\n", "Plan refused: REAL_START is not a finite number."},
        {"IMAGINARY_END_LAST -1e400\n", "Plan refused: IMAGINARY_END_LAST is not a finite number."},
        {"REAL_END 1.7e308\nREAL_END_LAST -1.7e308\n", "Plan refused: the step of REAL_END is not a finite number."},
        {"FRAMES 4\nIMAGINARY_START 1.7e308\nIMAGINARY_START_LAST -1.7e308\n",
         "Plan refused: the step of IMAGINARY_START is not a finite number."},
        {"ZOOM spiral\n", "Plan refused: ZOOM must be LINEAR or GEOMETRIC."},
        {"ORDER sideways\n", "Plan refused: ORDER must be FIRST or LAST."},
        {"ORDER last\n", ""},
        {"COUNT_LAST 5000\n", ""},
        {"COUNT_LAST lots\n", "Plan refused: COUNT_LAST lots is not a whole number an int holds."},
        {"COUNT_LAST 500x\n", "Plan refused: COUNT_LAST 500x is not a whole number an int holds."},
        {"COUNT_LAST 99999999999\n", "Plan refused: COUNT_LAST 99999999999 is not a whole number an int holds."},
        // Both last bounds of the real axis round to one double.
        {"ZOOM GEOMETRIC\nREAL_START_LAST -0.7436438870371587\nREAL_END_LAST -0.743643887037158701\n"
         "IMAGINARY_START_LAST 0.1318259042053931\nIMAGINARY_END_LAST 0.131825904205393101\n",
         "Plan refused: ZOOM GEOMETRIC can't reach the last view of the real axis in doubles (its two _LAST "
         "bounds are one number). For a zoom this deep, give CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH."},
        {"ZOOM GEOMETRIC\nIMAGINARY_START_LAST 0.5\nIMAGINARY_END_LAST 0.5\n",
         "Plan refused: ZOOM GEOMETRIC can't reach the last view of the imaginary axis in doubles (its two "
         "_LAST bounds are one number). For a zoom this deep, give CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH."},
        // Last bounds one double apart, reached in 80 frames: the last steps merge.
        {"ZOOM GEOMETRIC\nFRAMES 80\nREAL_START 1\nREAL_END 2\nREAL_START_LAST 1\n"
         "REAL_END_LAST 1.0000000000000002\n",
         "Plan refused: ZOOM GEOMETRIC gives frames 78 and 79 one view of the real axis in doubles. "
         "For a zoom this deep, give CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH."},
        // A pan and a flip have no fixed point and move in equal steps.
        {"ZOOM GEOMETRIC\nIMAGINARY_START_LAST 0\nIMAGINARY_END_LAST 2\n", ""},
        {"ZOOM GEOMETRIC\nIMAGINARY_START_LAST 1\nIMAGINARY_END_LAST -1\n", ""},
        // Geometric: the widths grow from 1 toward 1.7e308, frame 0 stays put.
        {"ZOOM GEOMETRIC\nFRAMES 3\nREAL_START 0\nREAL_END 1\nREAL_START_LAST -8.5e307\n"
         "REAL_END_LAST 8.5e307\n", ""},
    };
    for (const row &r : rows) {
        // Starts at 1, a value neither branch below accepts, so a result that was not filled in
        // can't pass for success or refusal.
        int result = 1;
        EXPECT_EQ(write_file(dir + "/zorvik_server.conf", r.conf), 0);
        std::string out = run_setup(dir, {}, &result);
        if (r.refusal[0] == 0) {
            EXPECT_EQ(result, 0) << r.conf;
            // The printout ends with a blank line, so a refusal or a warning after it would leave
            // a different ending.
            EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << "nothing after the printout: " << out;
            continue;
        }
        EXPECT_EQ(result, -1) << r.conf;
        // Takes everything after the last blank line, so the refusal must be the one and only line
        // that follows the plan.
        EXPECT_EQ(out.substr(out.rfind("\n\n") + 2), std::string(r.refusal) + "\n") << r.conf;
    }
}

// Only the lines of the centres and the last width are read whole (a
// width cut after 99 characters would be another width); every other line
// still comes in pieces of 99 characters.
TEST_F(Config, CentreLinesAreReadWhole)
{
    // 20002 characters: far beyond one 99-character piece, yet under the 30000 a plan may give.
    const std::string digits = "0." + std::string(20000, '7');
    const std::string padded = "0." + std::string(120, '5');
    // Covers both ways of reading in one file. The long values must arrive uncut, with the words
    // "the centre" dropped from the first. The COUNT_LAST line is 13 + 86 = 99 characters before
    // COUNT 7, so COUNT opens a second piece and is read as a setting of its own.
    with_file("FRAMES 10\nCENTER_REAL -" + digits + " the centre\ncenter_imaginary\t" + digits +
              "\nLAST_WIDTH " + padded + "\nCOUNT_LAST 12" + std::string(86, ' ') + "COUNT 7\n");
    EXPECT_EQ(plan.centre_real, "-" + digits);
    EXPECT_EQ(plan.centre_imaginary, digits);
    EXPECT_EQ(plan.last_width, padded);
    EXPECT_EQ(plan.count_last, "12");
    EXPECT_EQ(plan.count, 7);
    // At the end of a file without a last line feed.
    with_file("CENTER_REAL " + digits);
    // This file lacks the other two deep settings, so its plan would be refused; with_file ignores
    // that, and the value read can still be checked.
    EXPECT_EQ(plan.centre_real, digits);
}

TEST_F(Config, DeepPlansAreRefusedWithOneLine)
{
    // A complete deep plan. Rows append lines to it, and as the last value wins, an appended line
    // replaces the one given here, so a row can spoil a single setting.
    const std::string deep = "FRAMES 10\nCENTER_REAL -0.75\nCENTER_IMAGINARY 0.1\nLAST_WIDTH 1e-300\n";
    const std::string centre = "FRAMES 10\nCENTER_REAL -0.75\nCENTER_IMAGINARY 0.1\n";
    const struct {
        std::string conf;
        std::string refusal;  // the last line printed, or "" for a plan that starts
    } rows[] = {
        {deep, ""},
        {deep + "LAST_WIDTH 2.9999e-9999\nCOUNT_LAST 90000\nZOOM GEOMETRIC\n", ""},
        {centre + "LAST_WIDTH 1E-5\nCENTER_REAL +.5\n", ""},
        {"CENTER_REAL -0.75\nLAST_WIDTH 1e-300\n",
         "Plan refused: a deep zoom needs CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH; CENTER_IMAGINARY is missing."},
        {"CENTER_IMAGINARY 0.1\n",
         "Plan refused: a deep zoom needs CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH; CENTER_REAL is missing."},
        {centre, "Plan refused: a deep zoom needs CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH; LAST_WIDTH is missing."},
        {deep + "CENTER_REAL -0.75i\n", "Plan refused: CENTER_REAL -0.75i is not a decimal number."},
        {deep + "CENTER_IMAGINARY 0x1p-3\n", "Plan refused: CENTER_IMAGINARY 0x1p-3 is not a decimal number."},
        {deep + "LAST_WIDTH tiny\n", "Plan refused: LAST_WIDTH tiny is not a decimal number."},
        {deep + "LAST_WIDTH inf\n", "Plan refused: LAST_WIDTH inf is not a decimal number."},
        {deep + "LAST_WIDTH 0\n", "Plan refused: LAST_WIDTH 0 is not positive."},
        {deep + "LAST_WIDTH -1e-5\n", "Plan refused: LAST_WIDTH -1e-5 is not positive."},
        {deep + "LAST_WIDTH 3\n", "Plan refused: LAST_WIDTH 3 is not smaller than the first frame's width, 3."},
        {deep + "REAL_START 1\nREAL_END 1\n",
         "Plan refused: LAST_WIDTH 1e-300 is not smaller than the first frame's width, 0."},
        {deep + "IMAGINARY_END -1\n", "Plan refused: the first view of a deep zoom needs a height."},
        {deep + "FRAMES 1\n", "Plan refused: a deep zoom needs FRAMES of at least 2."},
        {deep + "COUNT 0\nCOUNT_LAST 50\n", "Plan refused: a deep zoom needs COUNT and COUNT_LAST of at least 1."},
        {deep + "COUNT_LAST -3\n", "Plan refused: a deep zoom needs COUNT and COUNT_LAST of at least 1."},
        {deep + "CENTER_REAL 0." + std::string(30000, '3') + "\n",
         "Plan refused: CENTER_REAL has 30002 characters, more than the 30000 a plan may give."},
        // Depth past what a line can carry the centre's digits for.
        {deep + "LAST_WIDTH 1e-40000\n",
         "Plan refused: LAST_WIDTH 1e-40000 needs a centre of more digits than a frame's line carries."},
    };
    for (const auto &r : rows) {
        int result = 1;
        EXPECT_EQ(write_file(dir + "/zorvik_server.conf", r.conf), 0);
        std::string out = run_setup(dir, {}, &result);
        if (r.refusal.empty()) {
            EXPECT_EQ(result, 0) << r.conf << out;
            EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << "nothing after the printout: " << out;
            continue;
        }
        EXPECT_EQ(result, -1) << r.conf;
        EXPECT_EQ(out.substr(out.rfind("\n\n") + 2), r.refusal + "\n") << r.conf;
    }
}

TEST_F(Config, GeometricZoomIsPrintedAndTooDeepFramesWarned)
{
    
    // The last row is warned from frame 27 because of the real axis. Doubles near 0.74 lie about
    // 1.1e-16 apart. Frame 26 is about 1.2e-13 wide, some 1060 spacings, but frame 27 is about
    // 3.6e-14 wide, some 320, so an error of one spacing is then more than 1/1000 of the width.
    struct row {
        const char *conf;
        const char *after;  // what follows the Frames line
    };
    // In the 44-frame row the last frame is number 43, so the too fine frame 44 isn't part of the
    // plan. In the 50-frame row the last bound is 1 + 2^-50, which halves the width at each frame;
    // frame 49 is 2^-49 wide, exactly eight spacings of the doubles above 1, so no rounding
    // distorts it.
    const row rows[] = {
        {"FRAMES 20\n", "\n"},
        {"FRAMES 20\nZOOM linear\n", "\n"},
        {"FRAMES 20\nZOOM geometric\n", "           Zoom: geometric\n\n"},
        // A deep plan says how deep, and is never warned: its views are exact.
        {"FRAMES 20\nCENTER_REAL -0.75\nCENTER_IMAGINARY 0.1\nLAST_WIDTH 1e-300\nCOUNT_LAST 9000\n",
         "           Deep: to 1e-300 wide about the centre, counts 100 to 9000, a 1071-bit reference\n\n"},
        // From the whole set to 1e-13 wide: deep, but within the doubles.
        {"FRAMES 20\nZOOM geometric\nWIDTH 160\nHEIGHT 120\nREAL_START_LAST -0.74364388703715\n"
         "REAL_END_LAST -0.74364388703705\nIMAGINARY_START_LAST 0.131825904205\n"
         "IMAGINARY_END_LAST 0.13182590420507\n",
         "           Zoom: geometric\n\n"},
        // Half as wide each frame from [1, 2]: a pixel of frame 43 is 1.8e-16
        // of the bounds, of frame 44 8.9e-17.
        {"FRAMES 44\nZOOM geometric\nREAL_START 1\nREAL_END 2\nREAL_START_LAST 1\n"
         "REAL_END_LAST 1.0000000000000568\n",
         "           Zoom: geometric\n\n"},
        // Down to widths of 2^-49: exact in doubles, however fine the pixels.
        {"FRAMES 50\nZOOM geometric\nREAL_START 1\nREAL_END 2\nREAL_START_LAST 1\n"
         "REAL_END_LAST 1.0000000000000009\n",
         "           Zoom: geometric\n\n"},
        // To 1e-15 about a point near 0.74: the doubles of the bounds start
        // to stretch the pixels by more than 1/1000 at frame 27.
        {"FRAMES 30\nZOOM geometric\nWIDTH 160\nHEIGHT 120\nREAL_START -2.5\nREAL_END 1\n"
         "IMAGINARY_START -1.3125\nIMAGINARY_END 1.3125\nREAL_START_LAST -0.7436438870371590\n"
         "REAL_END_LAST -0.7436438870371580\nIMAGINARY_START_LAST 0.1318259042053930\n"
         "IMAGINARY_END_LAST 0.1318259042053937\n",
         "           Zoom: geometric\n\nWarning: from frame 27 on, the doubles a frame's bounds are sent as make "
         "its pixels more than 1/1000 off in size or shape; those frames will stretch, jitter and repeat. "
         "CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH zoom deeper.\n"},
    };
    for (const row &r : rows) {
        std::string out = with_file(r.conf);
        size_t at = out.find("Frames: ");
        ASSERT_NE(at, std::string::npos) << out;
        // Compares all that follows the Frames line to the end of the output, so a row ending in a
        // blank line also proves that no warning was printed.
        EXPECT_EQ(out.substr(out.find('\n', at) + 1), r.after) << r.conf;
    }
}

// The order of the two times doesn't matter, and equal times give an empty text. Output starts at
// the largest unit that isn't zero and then names all smaller ones, zeros included. A year counts
// as 365 days: 2147483647 seconds are 68 such years and 3035647 seconds, which make 35 days, 3
// hours, 14 minutes and 7 seconds.
TEST(Timediff, SecondsAgainstText)
{
    struct row {
        long a, b;
        const char *text;
    };
    const row rows[] = {
        {1000, 1000, ""},
        {59, 0, "59sec"},
        {0, 59, "59sec"},
        {60, 0, "1min 0sec"},
        {3600, 0, "1hours 0min 0sec"},
        {3725, 0, "1hours 2min 5sec"},
        {90061, 0, "1days 1hours 1min 1sec"},
        {31536000, 0, "1years 0days 0hours 0min 0sec"},
        {2147483647, 0, "68years 35days 3hours 14min 7sec"},
    };
    for (const row &r : rows) {
        // The caller supplies the buffer, which must hold TIMEDIFF_MAX characters, and the check
        // reads the text through the pointer timediff returns.
        char text[TIMEDIFF_MAX];
        EXPECT_STREQ(timediff(r.a, r.b, text), r.text) << r.a << " " << r.b;
    }
}
