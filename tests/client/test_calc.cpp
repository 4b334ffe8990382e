// The escape-time renderer: single points with known orbits, the layout of
// the buffer, the printed steps, bit-equality with a literal escape-time
// loop, and pixels that only the 80-bit format gets right.
#include "literal_loop.h"
#include "zorvik_client.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Renders into a fresh buffer; the step line goes to *printed.
std::vector<pixel> render(const calc_params &c, std::string *printed = nullptr)
{
    std::vector<pixel> buffer(c.width > 0 && c.height > 0 ? (size_t)c.width * c.height : 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zorvik_calc(buffer.data(), &c), 0);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return buffer;
}

calc_params point(double x, double y, int count)
{
    return {1, 1, x, x + 1, y, y + 1, count};
}

TEST(Renderer, SinglePoints)
{
    struct row {
        double x, y;
        int count;
        pixel colour;
    };
    const row rows[] = {
        {0, 0, 1, 0x000000},          // count 1: the first pass always passes
        {3, 3, 1, 0x000000},
        {1.5, 0, 2, 0x0099AA},        // count 2: |c| > sqrt 2 escapes at once
        {1, 1, 2, 0x000000},          // |c| = sqrt 2: the test value 4 passes
        {1, 0, 2, 0x000000},
        {0, 0, 0, 0x000000},          // count 0 or less: no pass at all
        {5, 5, 0, 0x000000},
        {0, 0, -1, 0xAA0000},
        {5, 5, -100, 0xAA0000},
        {0, 0, INT_MIN, 0xAA0000},
        {-1.5, 0, 100, 0xAA3300},     // escapes with 99 left
        {1, 0, 100, 0xAA3300},        // 98 left: index 11.76 truncated
        {0, 1, 100, 0x000000},        // i, -1+i, -i, -1+i, ...: value 4 passes
        {0, 1, 1000000, 0x000000},
        {0.251614, 0, 100, 0x0000AA}, // 25 left: index exactly 3
        {0.5, 0, 100, 0xAA3300},
        {-0.5, 0, 100, 0x000000},
    };
    for (const row &r : rows)
        EXPECT_EQ(render(point(r.x, r.y, r.count))[0], r.colour)
            << r.x << " + " << r.y << "i, count " << r.count;
}

TEST(Renderer, RowZeroIsAtImaginaryStart)
{
    struct row {
        calc_params frame;
        std::vector<pixel> buffer;
    };
    const row rows[] = {
        // columns at -1.5, -0.5, 0.5; rows at 0 and then 1
        {{3, 2, -1.5, 1.5, 0.0, 2.0, 100},
         {0xAA3300, 0x000000, 0xAA3300, 0xAA3300, 0xAA3300, 0xAA3300}},
        // rows at 1 and then 0: the imaginary axis points up
        {{3, 2, -1.5, 1.5, 1.0, -1.0, 100},
         {0xAA3300, 0xAA3300, 0xAA3300, 0xAA3300, 0x000000, 0xAA3300}},
        // columns at 0.5, -0.5, -1.5
        {{3, 1, 0.5, -2.5, 0.0, 1.0, 100}, {0xAA3300, 0x000000, 0xAA3300}},
    };
    for (const row &r : rows)
        EXPECT_EQ(render(r.frame), r.buffer);
}

TEST(Renderer, StepLine)
{
    struct row {
        calc_params frame;
        const char *line;
    };
    const row rows[] = {
        {{640, 480, -2.0, 1.0, -1.0, 1.0, 100}, "step = 0.004687 0.004167\n"},
        {{3, 2, -1.5, 1.5, 1.0, -1.0, 100}, "step = 1.000000 -1.000000\n"},
        {{0, 4, -2.0, 1.0, -1.0, 1.0, 100}, "step = inf 0.500000\n"},
        {{4, 0, -2.0, 1.0, -1.0, 1.0, 100}, "step = 0.750000 inf\n"},
        {{-3, 2, -2.0, 1.0, -1.0, 1.0, 100}, "step = -1.000000 1.000000\n"},
    };
    for (const row &r : rows) {
        std::string printed;
        render(r.frame, &printed);
        EXPECT_EQ(printed, r.line);
    }
}

TEST(Renderer, NoPixelWrittenWithoutWidthOrHeight)
{
    const int sizes[][2] = {{0, 0}, {0, 4}, {4, 0}, {-3, 2}, {2, -3}, {-1, -1}};
    for (const auto &s : sizes) {
        std::vector<pixel> buffer(16, 0xDEADBEEF);
        calc_params c = {s[0], s[1], -2.0, 1.0, -1.0, 1.0, 100};
        testing::internal::CaptureStdout();
        zorvik_calc(buffer.data(), &c);
        EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 7), "step = ");
        EXPECT_EQ(buffer, std::vector<pixel>(16, 0xDEADBEEF)) << s[0] << "x" << s[1];
    }
}

// Frames rich in every kind of pixel: early and late escapes, orbits that
// settle on a cycle, and orbits that wander until the count runs out.
// Any shortcut in the renderer must leave every one of them unchanged.
TEST(Renderer, MatchesTheLiteralLoopBitForBit)
{
    const calc_params frames[] = {
        {640, 480, -2.0, 1.0, -1.0, 1.0, 100},
        {64, 48, -1.0, 0.3, -0.4875, 0.4875, 5000},
        {80, 60, -0.7500, -0.7350, 0.0950, 0.10625, 2000},
        {48, 36, -0.1607, -0.1557, 1.0353, 1.0390, 3000},
        // So deep that adding a step rounds: some pixels get another colour
        // when a coordinate is formed by multiplying the step instead.
        {200, 20, -0.743643887300, -0.743643886900, 0.131825904100, 0.131825904140, 4000},
        {30, 20, -2.0, 1.0, -1.0, 1.0, 1},
        {30, 20, -2.0, 1.0, -1.0, 1.0, 2},
        {30, 20, -2.0, 1.0, -1.0, 1.0, -7},
    };
    for (const calc_params &c : frames) {
        std::vector<pixel> got = render(c), want = literal_render<long double>(c);
        long differ = 0;
        for (size_t i = 0; i < got.size(); i++)
            differ += got[i] != want[i];
        EXPECT_EQ(differ, 0) << c.width << "x" << c.height << " count " << c.count;
    }
}

// Near the boundary an orbit is chaotic enough that the rounding of a double
// leads to another iteration count, and here to another colour.
TEST(Renderer, UsesTheExtendedFormat)
{
    const calc_params c = {160, 120, -0.7500, -0.7350, 0.0950, 0.10625, 2000};
    struct row {
        int i, j;
        pixel extended, in_doubles;
    };
    const row rows[] = {
        {26, 2, 0x0033AA, 0x0066AA},
        {43, 3, 0x000033, 0x0000AA},
        {54, 13, 0x000000, 0x000066},
        {31, 9, 0x0099AA, 0x669900},
    };
    std::vector<pixel> got = render(c), doubles = literal_render<double>(c);
    for (const row &r : rows) {
        EXPECT_EQ(got[r.j * c.width + r.i], r.extended) << r.i << "," << r.j;
        EXPECT_EQ(doubles[r.j * c.width + r.i], r.in_doubles) << r.i << "," << r.j;
    }
}

}   // namespace
