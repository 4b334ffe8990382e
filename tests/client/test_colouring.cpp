// Colours from escape counts: the gradient's arithmetic, the palette
// setting, the fractional count and the mean of samples.
#include "colouring.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

// Checks how an escape count becomes a colour, from the palette text through the place on the
// gradient to the mean of several samples. The helper starts from the defaults, switches to cycle
// colouring and has the palette text parsed into the settings, which most of the gradient tests
// then pass to colour_of or gradient_at. Those calls give the passes remaining, not the passes
// made, so a test that wants escape count e passes count - e.
static colour_settings cycle(const char *palette, long length, int smooth, frame_format format)
{
    colour_settings s;
    colour_defaults(&s);
    s.colouring = COLOURING_CYCLE;
    s.cycle_length = length;
    s.smooth = smooth;
    s.format = format;
    std::string reason;
    // A refused palette is reported here with its reason, but EXPECT lets the test run on with the
    // settings as they then stand.
    EXPECT_EQ(parse_palette(palette, &s, &reason), 0) << reason;
    return s;
}

// The default colouring goes by the share of passes remaining: 50 of 100 is index 6 on the scale
// where 25 is index 3. Nothing remaining is black.
TEST(Colouring, BandsAreTodaysColours)
{
    colour_settings s;
    colour_defaults(&s);
    EXPECT_EQ(colour_of(&s, 100, 0, 0), 0x000000u);
    EXPECT_EQ(colour_of(&s, 100, 100, 0), 0xAA0000u);
    EXPECT_EQ(colour_of(&s, 100, 1, 0), 0x000033u);
    EXPECT_EQ(colour_of(&s, 100, 50, 0), 0x0099AAu);
}

TEST(Colouring, TwoStopsAtLengthTwoGiveExactlyTheirColours)
{
    colour_settings s = cycle("#123456 #FEDCBA", 2, 0, FRAME_PNG);
    for (int e = 0; e < 10; e++)
        EXPECT_EQ(colour_of(&s, 1000, 1000 - e, 0), e % 2 ? 0xFEDCBAu : 0x123456u) << e;
}

TEST(Colouring, ColourDependsOnTheEscapeCountNotOnCount)
{
    colour_settings s = cycle("sunset", 64, 0, FRAME_PNG);
    // Stopping at 200 of 300 keeps the remaining count above 0, which would mean a point that
    // never escaped.
    for (int e = 0; e < 200; e++) {
        pixel at_100 = colour_of(&s, 300, 300 - e, 0);
        EXPECT_EQ(colour_of(&s, 20000, 20000 - e, 0), at_100) << e;
        // 64 more passes is one whole cycle, so the colour must come round again.
        EXPECT_EQ(colour_of(&s, 20000, 20000 - e - 64, 0), at_100) << e;
    }
}

TEST(Colouring, StopsAndHalfwayPlaces)
{
    // Three stops over 6 passes: stops at 0, 2 and 4; 1, 3 and 5 halfway.
    colour_settings s = cycle("#000000 #0A0A0A #FFFFFF", 6, 0, FRAME_PNG);
    // Place 5 lies between the last stop and the first, so it shows that the gradient wraps:
    // halfway from 255 to 0 is 127.5, rounded up to 0x80.
    const struct { double place; pixel colour; } rows[] = {
        {0, 0x000000}, {1, 0x050505}, {2, 0x0A0A0A}, {3, 0x858585}, {4, 0xFFFFFF}, {5, 0x808080},
        {0.5, 0x030303},  // 2.5 rounds up
        {4.5, 0xBFBFBF},  // 191.25 rounds down
    };
    for (const auto &r : rows)
        EXPECT_EQ(gradient_at(&s, r.place), r.colour) << r.place;
}

TEST(Colouring, OffsetShiftsAlongTheCount)
{
    colour_settings s = cycle("ocean", 64, 0, FRAME_PNG);
    colour_settings shifted = s;
    shifted.cycle_offset = 10;
    for (int e = 0; e < 100; e++)
        EXPECT_EQ(colour_of(&shifted, 500, 500 - e, 0), colour_of(&s, 500, 500 - e - 10, 0));
    shifted.cycle_offset = -70;
    // Escape count 3 shifted by -70 is -67, which wraps to 61 in a cycle of 64; a plain C++
    // remainder would give -3.
    EXPECT_EQ(colour_of(&shifted, 500, 500 - 3, 0), colour_of(&s, 500, 500 - 61, 0));
}

TEST(Colouring, GifFramesHoldAtMost255GradientColours)
{
    colour_settings s = cycle("spectrum", 1000, 1, FRAME_GIF);
    std::set<pixel> seen;
    // The remaining count runs from 1 to 4999, so the black of a point that never escaped stays
    // out of the set.
    for (int k = 0; k < 100000; k++)
        seen.insert(colour_of(&s, 5000, 1 + k % 4999, 0.013 * k));
    EXPECT_LE(seen.size(), 255u);
    // The lower bound keeps a gradient cut to a handful of colours from passing.
    EXPECT_GT(seen.size(), 200u);
}

TEST(Colouring, PaletteSetting)
{
    const struct { const char *text; int ok; int stops; } rows[] = {
        {"ember", 1, 5},
        {"OCEAN", 1, 5},
        {"#000000 #ffffff", 1, 2},
        {"  #010203\t#0A0B0C  #AbCdEf ", 1, 3},
        {"#000000", 0, 0},
        {"", 0, 0},
        {"#00000 #ffffff", 0, 0},
        {"#000000#ffffff", 0, 0},
        {"#00000g #ffffff", 0, 0},
        {"embers", 0, 0},
    };
    for (const auto &r : rows) {
        colour_settings s;
        colour_defaults(&s);
        std::string reason;
        EXPECT_EQ(parse_palette(r.text, &s, &reason), r.ok ? 0 : -1) << r.text;
        if (r.ok)
            EXPECT_EQ(s.stops, r.stops) << r.text;
        else
            EXPECT_FALSE(reason.empty()) << r.text;
    }
    std::string many;
    for (int k = 0; k < 33; k++)
        many += "#102030 ";
    colour_settings s;
    std::string reason;
    EXPECT_EQ(parse_palette(many.c_str(), &s, &reason), -1);
    // Each stop is eight characters with its space, so this drops exactly one and leaves 32, the
    // most accepted.
    many.resize(many.size() - 8);
    EXPECT_EQ(parse_palette(many.c_str(), &s, &reason), 0);
    EXPECT_EQ(s.stops, 32);
    EXPECT_EQ(s.stop[0], 0x102030u);
    for (int k = 0; palette_name(k); k++)
        EXPECT_EQ(parse_palette(palette_name(k), &s, &reason), 0);
    EXPECT_NE(palette_name(3), nullptr);
}

TEST(Colouring, PlainLog2AgreesWithTheLibrary)
{
    for (double x : {1.0, 2.0, 1024.0, 65536.0, 0.5})
        EXPECT_EQ(plain_log2(x), std::log2(x)) << x;
    // Near 1 the logarithm is almost 0 and so is the relative tolerance; the added 1e-15 carries
    // the comparison there.
    for (double x = 1.0001; x < 1e12; x *= 1.37)
        EXPECT_NEAR(plain_log2(x), std::log2(x), 4e-15 * std::fabs(std::log2(x)) + 1e-15) << x;
}

TEST(Colouring, SmoothCountLiesWithinItsPass)
{
    // The range runs from just past 65536 to about its square, over which log2 of r2 doubles from
    // 16 to 32 and the count falls by one pass.
    for (double r2 = 65536.5; r2 < 4.3e9; r2 *= 1.9) {
        double v = smooth_count(10, 2, r2);
        EXPECT_GE(v, 12 - 1e-3) << r2;
        EXPECT_LE(v, 13 + 1e-12) << r2;
    }
    // Just past the radius the orbit is a whole pass along; at its square, none.
    EXPECT_NEAR(smooth_count(10, 2, 65536.0 * (1 + 1e-12)), 13, 1e-9);
    EXPECT_NEAR(smooth_count(10, 2, 65536.0 * 65536.0), 12, 1e-12);
}

TEST(Colouring, MeanOfSamplesRoundsHalvesUp)
{
    // Two by two samples of one pixel, then of a second.
    const pixel wide[8] = {
        0x000001, 0x000000, 0x010000, 0xFF0000,
        0x000001, 0x000000, 0x030000, 0xFF0001,
    };
    pixel out[2];
    // Each pixel takes two neighbours from both rows: the first uses samples 0, 1, 4 and 5, the
    // second 2, 3, 6 and 7.
    average_samples(wide, 2, 2, 1, out);
    EXPECT_EQ(out[0], 0x000001u);  // blue: 2/4 rounds up
    EXPECT_EQ(out[1], 0x810000u);  // red: (1+255+3+255)/4 = 128.5 rounds up; blue 1/4 down
}
