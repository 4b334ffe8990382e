// A frame's work line as the server writes it and the client reads it:
// written and read back as a pair, in both forms.
#include "frame_work.h"
#include "zorvik_common.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Fills a classic-form frame_work for the first test. The four doubles of view go in as real
// start, real end, imaginary start, imaginary end, the order in which the compute line prints
// them. Start may lie above end, as in the rows whose imaginary axis runs from 1.3125 down to
// -1.3125.
frame_work classic(int width, int height, const double view[4], int count, int n)
{
    // The empty braces value-initialise the struct, so fields that only the named form uses hold
    // fixed values instead of stack leftovers.
    frame_work w{};
    w.form = WORK_CLASSIC;
    w.width = width;
    w.height = height;
    w.real_start = view[0];
    w.real_end = view[1];
    w.imaginary_start = view[2];
    w.imaginary_end = view[3];
    w.count = count;
    w.frame = n;
    return w;
}

// Reads a whole reply line back as a client does: the word after ">> ",
// then the fields after it and its one blank, without the CR LF.
int read_back(const std::string &line, frame_work *w, std::string *why)
{
    // Needs a line that was written successfully: substr throws if the line is shorter than three
    // characters. The count is size minus 5 because three characters go at the front and two at
    // the end.
    std::string body = line.substr(3, line.size() - 5);
    size_t blank = body.find(' ');
    std::string word = body.substr(0, blank);
    // The npos test matters: npos + 1 wraps to 0, so a line with no blank would otherwise hand its
    // own word back as its fields.
    std::string fields = blank == std::string::npos ? "" : body.substr(blank + 1);
    // Starts empty so that copying it into why is well defined even when the reader succeeds and
    // leaves no reason.
    char reason[160] = "";
    int r = read_work_line(word.c_str(), fields.c_str(), w, reason, sizeof reason);
    *why = reason;
    return r;
}

// Pins the rule for choosing the number format: six decimals are kept only while no bound moves by
// more than a thousandth of the smaller pixel side. With imaginary bounds -1e-7 to 0.5000025 over
// 480 rows, a pixel is about 0.00104, so moves of 1e-7 and 5e-7 pass. With -1e-7 to 2.5e-6 a pixel
// is about 5.4e-9, and the same 1e-7 is far too much, so the bounds go out in full.
TEST(WorkLine, ClassicSixDecimalsWhileTheyHoldTheViewFullPrecisionBeyond)
{
    const double t = ldexp(1.0, -22);  // a bound that "%f" moves by exactly itself
    const double tw = 0.244140625;     // 1024 pixels of 1000 t each
    struct row {
        int width, height;
        double view[4];
        int n;
        const char *text;  // the exact line, or nullptr: bounds in full
    } rows[] = {
        {640, 480, {-2, 1, -1, 1}, 0, ">> compute 640,480,-2.000000,1.000000,-1.000000,1.000000,100,0\r\n"},
        {640, 480, {-0.75, 0.1234564, -1e-7, 0.5000025}, 123456,
         ">> compute 640,480,-0.750000,0.123456,-0.000000,0.500003,100,123456\r\n"},
        // Frame 3 of an 80-frame equal-step zoom into Seahorse Valley.
        {640, 480, {-2.5 + 3 * (1.7507 / 80), 1.0 + 3 * (-1.7413 / 80), 1.3125 + 3 * (-1.1968 / 80),
                    -1.3125 + 3 * (1.4222 / 80)},
         3, ">> compute 640,480,-2.434349,0.934701,1.267620,-1.259167,100,3\r\n"},
        // A pixel of exactly 1000 t: moving a bound by t is just allowed,
        // by the next double above t no more.
        {1024, 1, {t, t + tw, 0, 1}, 0, ">> compute 1024,1,0.000000,0.244141,0.000000,1.000000,100,0\r\n"},
        {1024, 1, {nextafter(t, 0.0), t + tw, 0, 1}, 1,
         ">> compute 1024,1,0.000000,0.244141,0.000000,1.000000,100,1\r\n"},
        {1024, 1, {nextafter(t, 1.0), t + tw, 0, 1}, 2, nullptr},
        // The smaller of the two pixels decides.
        {1024, 1, {0, 1, t, t + tw / 1024}, 3, nullptr},
        // Deep views: six decimals would merge or move every bound.
        {640, 480, {-0.74364488703715, -0.74364288703715, 0.13182665420533, 0.13182515420533}, 4, nullptr},
        {160, 120, {-0.743643887037651, -0.743643887036651, 0.131825904205705, 0.131825904204955}, 5, nullptr},
        {640, 480, {-0.75, 0.1234564, -1e-7, 2.5e-6}, 6, nullptr},
        {16, 12, {-1e-300, 1e-300, -5e-301, 5e-301}, 7, nullptr},
        // Shallow, but its six decimals would not fit a client's line.
        {16, 12, {-2, 1e300, -1e300, 1}, 8, nullptr},
        // The widest bounds and integers there are come in full and whole
        // (a frame number is never below 0).
        {-2147483647 - 1, -2147483647 - 1, {-DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX}, 2147483647, nullptr},
    };
    for (const row &r : rows) {
        // The count is 100 except in the row with a negative width, where it takes that width, so
        // the lowest int is tried in the count field as well.
        const frame_work w = classic(r.width, r.height, r.view, r.width > 0 ? 100 : r.width, r.n);
        std::string line;
        int len = write_work_line(&w, &line);
        // The returned length covers the whole line, CR LF included. This is an ASSERT because
        // read_back cuts the line by position and must not be given one that failed to be written.
        ASSERT_EQ(len, (int)line.size()) << line;
        EXPECT_LE(len, REPLY_LINE_MAX + 2) << line;
        if (r.text) {
            EXPECT_EQ(line, r.text);
        }
        frame_work got;
        std::string why;
        ASSERT_EQ(read_back(line, &got, &why), 0) << line << ": " << why;
        EXPECT_EQ(got.form, WORK_CLASSIC);
        EXPECT_EQ(got.width, w.width) << line;
        EXPECT_EQ(got.height, w.height) << line;
        EXPECT_EQ(got.count, w.count) << line;
        EXPECT_EQ(got.frame, r.n) << line;
        // Six-decimal rows are lossy by design: 0.1234564 comes back as 0.123456. Their exact text
        // has been checked above, so only rows written in full go on to the exact comparison of
        // bounds.
        if (r.text)
            continue;
        const double back[4] = {got.real_start, got.real_end, got.imaginary_start, got.imaginary_end};
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(back[i], r.view[i]) << "bound " << i << " of " << line;
    }
}

// Appends n digits to lead, giving n plus the length of lead in characters. Since 7 and 10 share
// no factor, the digits run 3, 0, 7, 4, 1, 8, 5, 2, 9, 6 and then repeat, so neighbours always
// differ and a lost or swapped digit shows up in a comparison.
std::string digits(size_t n, const char *lead)
{
    std::string s = lead;
    for (size_t i = 0; i < n; i++)
        s += (char)('0' + (i * 7 + 3) % 10);
    return s;
}

// Fills a named-form frame_work around the given centre, which stays decimal text and so can carry
// far more digits than a double. The colour fields are left as value-initialised, which the colour
// test relies on for its first line.
frame_work deep(const std::string &cr, const std::string &ci)
{
    frame_work w{};
    w.form = WORK_NAMED;
    w.width = 48;
    w.height = 36;
    w.count = 5000;
    w.frame = 12;
    w.precision = 66500;
    w.orbit_length = 20000;
    w.centre_real = cr;
    w.centre_imaginary = ci;
    // An xfloat is m times 2 to the power e. These mantissas need all 17 significant digits:
    // 1.0000000000000002 is the next double above 1 and 1.9999999999999998 the last below 2, so
    // any rounding in the text changes them. Zero is the one value whose mantissa lies outside 1
    // to 2, and it is held with exponent 0.
    w.x0 = {-1.2345678901234567, -66400};
    w.y0 = {1.9999999999999998, -66401};
    w.dx = {1.0000000000000002, -66410};
    w.dy = {0.0, 0};
    return w;
}

TEST(WorkLine, NamedRoundTripsEveryFieldExactly)
{
    // The centres cover an ordinary length, 20000 digits on each axis, and spellings with an
    // exponent or a plus sign. They are compared as strings later, so "+0" must return as "+0" and
    // not as "0".
    const frame_work works[] = {
        deep("-0.7436438870371587522", "0.1318259042053931"),
        deep(digits(20000, "-0."), digits(20000, "0.")),
        deep("-1.75e-3", "+0"),
    };
    for (const frame_work &w : works) {
        std::string line;
        int len = write_work_line(&w, &line);
        ASSERT_GT(len, 0);
        EXPECT_LE(len, WORK_LINE_MAX + 2);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test that also fixes the order of the leading fields.
        EXPECT_EQ(line.rfind(">> frame n=12 w=48 h=36 count=5000 prec=66500 orbit=20000 cr=", 0), 0u)
            << line.substr(0, 80);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        frame_work got;
        std::string why;
        ASSERT_EQ(read_back(line, &got, &why), 0) << why;
        EXPECT_EQ(got.form, WORK_NAMED);
        EXPECT_EQ(got.frame, w.frame);
        EXPECT_EQ(got.width, w.width);
        EXPECT_EQ(got.height, w.height);
        EXPECT_EQ(got.count, w.count);
        EXPECT_EQ(got.precision, w.precision);
        EXPECT_EQ(got.orbit_length, w.orbit_length);
        EXPECT_EQ(got.centre_real, w.centre_real);
        EXPECT_EQ(got.centre_imaginary, w.centre_imaginary);
        const xfloat *a[4] = {&w.x0, &w.y0, &w.dx, &w.dy}, *b[4] = {&got.x0, &got.y0, &got.dx, &got.dy};
        for (int i = 0; i < 4; i++) {
            // Compares the bytes of the mantissa, since == would let 0.0 and -0.0 pass as equal.
            EXPECT_EQ(memcmp(&a[i]->m, &b[i]->m, sizeof(double)), 0) << i;
            EXPECT_EQ(a[i]->e, b[i]->e) << i;
        }
    }
}

TEST(WorkLine, NamedColourFieldsRoundTripAndAreLeftOutWhenClassic)
{
    frame_work w = deep("-0.75", "0.1");
    std::string line;
    ASSERT_GT(write_work_line(&w, &line), 0);
    // With the colouring still at its default the line carries no colour fields at all; the same
    // frame is written again below once they are set.
    EXPECT_EQ(line.find("colouring"), std::string::npos);
    EXPECT_EQ(line.find("format"), std::string::npos);
    std::string reason;
    w.colour.colouring = COLOURING_CYCLE;
    w.colour.cycle_length = 1000;
    w.colour.cycle_offset = -17;
    w.colour.smooth = 1;
    w.colour.samples = 3;
    w.colour.format = FRAME_PNG;
    // The palette is parsed from stops parted by blanks but travels with commas, because a blank
    // in the work line ends a field.
    ASSERT_EQ(parse_palette("#0A0B0C #FFEEDD #102030", &w.colour, &reason), 0);
    ASSERT_GT(write_work_line(&w, &line), 0);
    // The expected text runs through the CR LF, so it also proves that format is the last field on
    // the line.
    EXPECT_NE(line.find(" colouring=cycle length=1000 offset=-17 smooth=on palette=#0A0B0C,#FFEEDD,#102030 "
                        "samples=3 format=png\r\n"),
              std::string::npos)
        << line;
    frame_work got;
    std::string why;
    ASSERT_EQ(read_back(line, &got, &why), 0) << why;
    EXPECT_EQ(got.colour.colouring, COLOURING_CYCLE);
    EXPECT_EQ(got.colour.cycle_length, 1000);
    EXPECT_EQ(got.colour.cycle_offset, -17);
    EXPECT_EQ(got.colour.smooth, 1);
    EXPECT_EQ(got.colour.samples, 3);
    EXPECT_EQ(got.colour.format, FRAME_PNG);
    ASSERT_EQ(got.colour.stops, 3);
    EXPECT_EQ(got.colour.stop[1], 0xFFEEDDu);
}

TEST(WorkLine, NamedLineLongerThanAClientReadsIsNotWritten)
{
    // The two centres alone come to at least WORK_LINE_MAX + 3 characters, counting each "0." and
    // a possible odd limit rounded down. That already exceeds the limit plus CR LF, whatever the
    // other fields add.
    const frame_work w = deep(digits(WORK_LINE_MAX / 2, "0."), digits(WORK_LINE_MAX / 2, "0."));
    // The marker text shows that a refused write leaves the caller's string as it was.
    std::string line = "untouched";
    EXPECT_EQ(write_work_line(&w, &line), -1);
    EXPECT_EQ(line, "untouched");
}

// Every case is the valid line with a single change, so the reason reported can be pinned to that
// change. -3p-61 equals -1.5p-60 in value and is still refused: a nonzero mantissa must have a
// magnitude from 1 up to, but not including, 2, which gives each number one spelling.
TEST(WorkLine, NamedRefusals)
{
    const std::string whole =
        "n=3 w=48 h=36 count=50 prec=200 orbit=60 cr=-0.75 ci=0.1 x0=-1.5p-60 y0=1p-61 dx=1.25p-66 dy=1.25p-66";
    // Returns a changed copy and leaves whole alone. Only the first match is replaced, and from
    // must occur in the line: the EXPECT does not stop the test, and replace throws when given
    // npos.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = whole;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const struct {
        std::string fields;
        const char *why;
    } cases[] = {
        {whole + " shading=smooth", "its field \"shading=smooth\" is not one this client knows"},
        {whole + " colouring=smooth", "its field colouring has no value of its kind"},
        {whole + " colouring=cycle", "it cycles a gradient without a palette"},
        {whole + " palette=ember", "its field palette has no value of its kind"},
        {whole + " palette=#123456", "its field palette has no value of its kind"},
        {whole + " length=1", "its field length has no value of its kind"},
        {whole + " samples=9", "its field samples has no value of its kind"},
        {whole + " smooth=yes", "its field smooth has no value of its kind"},
        {whole + " format=jpeg", "its field format has no value of its kind"},
        {whole + " junk", "its field \"junk\" is not one this client knows"},
        {whole + " n=4", "its field n comes twice"},
        {with("n=3 ", ""), "it has no field n"},
        {with(" dy=1.25p-66", ""), "it has no field dy"},
        {with("w=48", "w=0"), "its field w has no value of its kind"},
        {with("w=48", "w=48px"), "its field w has no value of its kind"},
        {with("count=50", "count=99999999999"), "its field count has no value of its kind"},
        {with("prec=200", "prec=1"), "its field prec has no value of its kind"},
        {with("cr=-0.75", "cr=-0.75x"), "its field cr has no value of its kind"},
        {with("ci=0.1", "ci="), "its field ci has no value of its kind"},
        {with("ci=0.1", "ci=nan"), "its field ci has no value of its kind"},
        {with("x0=-1.5p-60", "x0=-3p-61"), "its field x0 has no value of its kind"},
        {with("x0=-1.5p-60", "x0=0.75p-59"), "its field x0 has no value of its kind"},
        {with("x0=-1.5p-60", "x0=-1.5"), "its field x0 has no value of its kind"},
        {with("x0=-1.5p-60", "x0=-1.5p"), "its field x0 has no value of its kind"},
        {with("x0=-1.5p-60", "x0=-1.5p-6x"), "its field x0 has no value of its kind"},
    };
    for (const auto &c : cases) {
        frame_work w;
        char why[160] = "";
        EXPECT_EQ(read_work_line("frame", c.fields.c_str(), &w, why, sizeof why), -1) << c.fields;
        EXPECT_STREQ(why, c.why) << c.fields;
    }
    frame_work w;
    char why[160] = "";
    // The unchanged line must be accepted, or the refusals above would prove nothing. Extra blanks
    // at either end are allowed.
    ASSERT_EQ(read_work_line("frame", ("  " + whole + "  ").c_str(), &w, why, sizeof why), 0) << why;
    // Bounds near enough to show where the frame is.
    EXPECT_DOUBLE_EQ(w.real_start, -0.75 - 1.5 * ldexp(1, -60));
    // The end bound is the centre plus y0 plus height times dy. These offsets are too small to
    // alter 0.1 in a double, so the bound rounds to the centre itself; the exact position is kept
    // in x0, y0, dx and dy.
    EXPECT_DOUBLE_EQ(w.imaginary_end, 0.1 + ldexp(1, -61) + 36 * 1.25 * ldexp(1, -66));
}

// Checks the text form in both directions. The exponents go far beyond those of a double, and
// -4000000000 does not fit in 32 bits either.
TEST(WorkLine, ExtendedNumbers)
{
    const struct {
        xfloat x;
        const char *text;
    } rows[] = {
        {{0.0, 0}, "0p0"},
        {{-0.0, 0}, "-0p0"},
        {{1.0, -3321}, "1p-3321"},
        {{-1.9999999999999998, 123456789}, "-1.9999999999999998p123456789"},
        {{1.5, -4000000000L}, "1.5p-4000000000"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(xfloat_text(r.x), r.text);
        // Starts from 7 and 7, which no row uses, so a reader that reports success without storing
        // a value is caught.
        xfloat back{7, 7};
        ASSERT_EQ(read_xfloat(r.text, &back), 0) << r.text;
        EXPECT_EQ(memcmp(&back.m, &r.x.m, sizeof(double)), 0) << r.text;
        EXPECT_EQ(back.e, r.x.e) << r.text;
    }
}

}  // namespace
