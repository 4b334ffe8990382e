// The two-lane x87 kernel and the threaded renderer against the literal
// loop: random views from the whole set down to 1e-13 wide, with counts
// from 0 to 10^4, tiny and odd sizes, steps of either sign and views across
// the axes, compared count for count and colour for colour.
//
// ZORVIK_KERNEL_VIEWS=n runs n random views instead of 10^4.
#include "literal_loop.h"
#include "zorvik_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The renderer's step lines are captured around each test, not each frame.
std::vector<pixel> render(const calc_params &c, int threads)
{
    std::vector<pixel> buffer((size_t)c.width * c.height);
    calc_frame(buffer.data(), &c, threads);
    return buffer;
}

std::string describe(const calc_params &c)
{
    char text[200];
    snprintf(text, sizeof text, "%dx%d %.17g %.17g %.17g %.17g count %d", c.width, c.height,
             c.real_start, c.real_end, c.imaginary_start, c.imaginary_end, c.count);
    return text;
}

// A point on the boundary of the set, found by halving the segment from a
// point that stays (the centre of the main cardioid or of the period-2
// bulb) to a far point that escapes: deep views only show orbits of every
// length when they sit on the boundary.
void boundary_point(std::mt19937_64 &rng, double *x, double *y)
{
    std::uniform_real_distribution<double> angle(0, 2 * M_PI);
    double t = angle(rng);
    double in_x = rng() % 2 ? -0.1 : -1.0, in_y = 0;
    double out_x = in_x + 3 * cos(t), out_y = in_y + 3 * sin(t);
    for (int step = 0; step < 60; step++) {
        double mid_x = (in_x + out_x) / 2, mid_y = (in_y + out_y) / 2;
        if (literal_remaining<long double>(mid_x, mid_y, 300) == 0)
            in_x = mid_x, in_y = mid_y;
        else
            out_x = mid_x, out_y = mid_y;
    }
    *x = in_x;
    *y = in_y;
}

// The bounds of a view wide by tall about x + iy.
void centre_view(calc_params *c, double x, double y, double wide, double tall)
{
    c->real_start = x - wide / 2;
    c->real_end = x + wide / 2;
    c->imaginary_start = y - tall / 2;
    c->imaginary_end = y + tall / 2;
}

calc_params random_view(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(0, 1);
    static const int odd_sides[] = {5, 7, 9, 11, 13};
    calc_params c;
    int shape = (int)(rng() % 10);
    c.width = shape < 7 ? 1 + (int)(rng() % 3) : odd_sides[rng() % 5];
    c.height = shape < 7 || shape == 9 ? 1 + (int)(rng() % 3) : odd_sides[rng() % 5];

    double wide = pow(10.0, -13 + 13.5 * unit(rng));
    double x, y;
    int where = (int)(rng() % 4);
    if (where == 0) {               // anywhere in the whole picture
        x = -2.2 + 3.4 * unit(rng);
        y = -1.5 + 3.0 * unit(rng);
    } else if (where == 1) {        // across the real axis, the imaginary, or both
        boundary_point(rng, &x, &y);
        y = wide * (unit(rng) - 0.5);
        if (rng() % 2)
            x = wide * (unit(rng) - 0.5);
    } else {
        boundary_point(rng, &x, &y);
    }
    centre_view(&c, x, y, wide, wide * (0.5 + unit(rng)));
    if (rng() % 4 == 0)
        std::swap(c.real_start, c.real_end);
    if (rng() % 4 == 0)
        std::swap(c.imaginary_start, c.imaginary_end);

    int kind = (int)(rng() % 20);
    c.count = kind == 0 ? -(int)(rng() % 5) : kind == 1 ? 1 + (int)(rng() % 3)
              : (int)pow(10.0, 4 * unit(rng));
    return c;
}

// A view across the edge of the main cardioid or of the period-2 bulb,
// from 1e-7 to 0.3 wide: its pixels run from points inside by far more
// than the closed-form test's margin, through points just inside or
// outside it, to points outside.
calc_params edge_view(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(0, 1);
    double t = 2 * M_PI * unit(rng);
    double x, y;
    if (rng() % 3) {           // c = mu/2 - mu^2/4 with |mu| = 1
        x = cos(t) / 2 - cos(2 * t) / 4;
        y = sin(t) / 2 - sin(2 * t) / 4;
    } else {                   // |c + 1| = 1/4
        x = -1 + cos(t) / 4;
        y = sin(t) / 4;
    }
    double wide = pow(10.0, -7 + 6.5 * unit(rng));
    calc_params c;
    centre_view(&c, x, y, wide, wide * (0.5 + unit(rng)));
    c.width = 2 + (int)(rng() % 8);
    c.height = 1 + (int)(rng() % 8);
    if (rng() % 4 == 0)
        std::swap(c.imaginary_start, c.imaginary_end);
    c.count = 1 + (int)pow(10.0, 3.5 * unit(rng));
    return c;
}

#if ZORVIK_X87_KERNEL
// Every column of a row of this width, for the kernel.
std::vector<int> all_columns(int width)
{
    std::vector<int> cols;
    for (int i = 0; i < width; i++)
        cols.push_back(i);
    return cols;
}

// The kernel's remaining counts for a frame, row by row as the renderer
// walks it, every pixel iterated.
std::vector<int> kernel_counts(const calc_params &c)
{
    std::vector<int> out;
    std::vector<pixel> row(c.width);
    const std::vector<int> cols = all_columns(c.width);
    std::vector<long double> xs;
    const double cs = literal_step(c, true), rs = literal_step(c, false);
    long double x = c.real_start;
    for (int i = 0; i < c.width; i++, x += cs)
        xs.push_back(x);
    long double y = c.imaginary_start;
    for (int j = 0; j < c.height; j++, y += rs) {
        x87_row(row.data(), xs.data(), cols.data(), c.width, y, c.count);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}
#endif

#if ZORVIK_X87_KERNEL
// Points whose orbits exercise each exit of a lane, placed in every column
// of short rows so that each sits in lane 0, in lane 1, in a refilled lane
// and in a lane running alone at the end of a row.
TEST(Kernel, KnownOrbitsInEveryColumn)
{
    struct row {
        double x, y;
        int count;
        const char *why;
    };
    const row rows[] = {
        {0, 1, 100, "the test value is exactly 4, and passes"},
        {0, 2, 100, "the real part repeats at once, the imaginary part does not"},
        {1, 0, 100, "the imaginary part stays 0 while the orbit escapes"},
        {-2, 0, 100, "p*p + q*q is 16 at the second pass"},
        {-1.5, 0, 100, "escapes with 99 left"},
        {0.251614, 0, 100, "25 left"},
        {-1, 0, 100, "a 2-cycle"},
        {-0.5, 0.5, 1000, "settles on a fixed point"},
        {0.25, 0, 3000, "creeps towards the parabolic fixed point"},
        {0.2501, 0, 3000, "creeps past it and escapes late"},
        {-0.75, 0.015625, 4000, "near the neck of the cardioid"},
        {0, 0, 1, "the count runs out at the first pass"},
        {3, 3, 2, "escapes at the second pass of two"},
        {INFINITY, 0, 100, "escapes at the second pass"},
        {0.25 + 1e-6, 0, 100000, "lingers by the parabolic point for 3000 passes"},
        {-0.75, 1e-4, 100000, "spirals out of the neck after 30000 passes"},
        {-0.047, 0.6273, 20000, "settles slowly on a fixed point near the edge of the cardioid"},
        {NAN, 0.5, 100, "never escapes, as NaN > 4 is false, and never repeats"},
    };
    const double step = 1.0 / 4096;
    for (const row &r : rows) {
        for (int width : {2, 3, 5}) {
            for (int k = 0; k < width; k++) {
                std::vector<long double> xs;
                for (int i = 0; i < width; i++)
                    xs.push_back(r.x + (i - k) * step);
                std::vector<pixel> got(width);
                x87_row(got.data(), xs.data(), all_columns(width).data(), width, r.y, r.count);
                for (int i = 0; i < width; i++)
                    EXPECT_EQ((int)got[i], literal_remaining<long double>(xs[i], r.y, r.count))
                        << r.x << " + " << r.y << "i (" << r.why << ") in column " << k
                        << " of " << width << ", column " << i;
            }
        }
    }
}
#endif

TEST(Kernel, RandomViewsMatchTheLiteralLoop)
{
    const char *env = getenv("ZORVIK_KERNEL_VIEWS");
    const long views = env ? atol(env) : 10000;
    std::mt19937_64 rng(20261224);
    long failures = 0;
    testing::internal::CaptureStdout();
    for (long v = 0; v < views && failures < 10; v++) {
        calc_params c = random_view(rng);
        std::vector<int> want = literal_counts<long double>(c);
        bool same = render(c, 1) == literal_render<long double>(c);
#if ZORVIK_X87_KERNEL
        if (c.width >= 2 && c.count >= 1)
            same = same && kernel_counts(c) == want;
#endif
        if (!same) {
            ADD_FAILURE() << "view " << v << ": " << describe(c);
            failures++;
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(Kernel, ViewsAcrossTheCardioidAndBulbEdgesMatchTheLiteralLoop)
{
    std::mt19937_64 rng(20261226);
    long failures = 0;
    testing::internal::CaptureStdout();
    for (long v = 0; v < 1500 && failures < 10; v++) {
        calc_params c = edge_view(rng);
        if (render(c, 1) != literal_render<long double>(c)) {
            ADD_FAILURE() << "view " << v << ": " << describe(c);
            failures++;
        }
    }
    testing::internal::GetCapturedStdout();
}

#if ZORVIK_X87_KERNEL
// The point c = mu/2 - mu^2/4 of the main cardioid (or, for |mu| >= 1,
// outside it) whose fixed point has the multiplier mu at that angle.
void cardioid_point(double mu, double angle, double *x, double *y)
{
    double mx = mu * cos(angle), my = mu * sin(angle);
    *x = mx / 2 - (mx * mx - my * my) / 4;
    *y = my / 2 - mx * my / 2;
}

// The closed-form test on both sides of its margins: |mu| = 1 - 1e-4 on
// the cardioid, |c|^2 = 0.34 where its region ends, |c + 1| about 0.2 in
// the bulb. Every point it calls inside stays black for a count far past
// the passes its orbit takes to settle.
TEST(Kernel, KnownInsideAtTheMargins)
{
    struct row {
        double mu, angle;   // a cardioid point by its multiplier, or
        double x, y;        // a point given as it is (mu = 0)
        int inside;
    };
    const row rows[] = {
        {0.99989, 0, 0, 0, 1},       {0.99991, 0, 0, 0, 0},
        {0.99989, 0.5, 0, 0, 1},     {0.99991, 0.5, 0, 0, 0},
        {0.99989, 1.0, 0, 0, 1},     {0.99991, 1.0, 0, 0, 0},
        {0.99989, 1.6, 0, 0, 1},     {0.99991, 1.6, 0, 0, 0},
        {0.82, M_PI, 0, 0, 1},       {0.83, M_PI, 0, 0, 0},   // |c|^2 0.334, 0.345
        {0.99, M_PI, 0, 0, 0},       {0.99, 2.0, 0, 0, 0},    // |c|^2 above 0.34
        {0, 0, 0, 0, 1},             {0, 0, -1, 0, 1},
        {0, 0, -0.81, 0, 1},         {0, 0, -0.8, 0, 0},      // the bulb's right side
        {0, 0, -1.2, 0, 1},          {0, 0, -1.21, 0, 0},     // its left side
        {0, 0, -1, 0.19, 1},         {0, 0, -1, 0.205, 0},
        {0, 0, 0.26, 0, 0},          {0, 0, -0.75, 0, 0},     // outside; the neck
        {0, 0, NAN, 0, 0},           {0, 0, 0, NAN, 0},
        {0, 0, INFINITY, 0, 0},      {0, 0, -INFINITY, 0, 0},
        {0, 0, 1e300, 1e300, 0},     {0, 0, -1e-300, 1e-300, 1},
    };
    for (const row &r : rows) {
        double x = r.x, y = r.y;
        if (r.mu != 0)
            cardioid_point(r.mu, r.angle, &x, &y);
        EXPECT_EQ(known_inside(x, y), r.inside) << x << " + " << y << "i";
        if (r.inside) {
            EXPECT_EQ(literal_remaining<long double>(x, y, 30000), 0) << x << " + " << y << "i";
        }
    }
}
#endif

#if ZORVIK_X87_KERNEL
// The kernel's x as two doubles: exact for sums of doubles of any size, as
// the frame walk's are, and refused for an 80-bit value below the doubles'
// grid.
TEST(Kernel, CoordinatesSplitIntoTwoDoubles)
{
    struct row {
        long double x;
        int exact;
    };
    const row rows[] = {
        {0, 1},
        {-0.75L + 0x1p-60L, 1},
        {(long double)0.1 + (long double)1e-17, 1},
        {(long double)-1e-310 + (long double)3e-320, 1},
        {(long double)0x1p-1074 * 3, 1},
        {1e300L * 7, 1},
        {INFINITY, 1},
        {-INFINITY, 1},
        {0x1p-1070L * (1 + 0x1p-63L), 0},
    };
    for (const row &r : rows) {
        double high, low;
        EXPECT_EQ(x87_split(r.x, &high, &low), r.exact) << (double)r.x;
        if (r.exact) {
            EXPECT_EQ((long double)high + low, r.x) << (double)r.x;
        }
    }
    double high, low;
    EXPECT_EQ(x87_split(NAN, &high, &low), 1);
    EXPECT_NE(high + low, high + low);
}

// The shadow's proofs where the closed form gives up: cardioid points by
// their multiplier mu (|c|^2 above 0.34 at every angle here), from the
// neck to the edge. A point it proves black is black in the literal loop
// for a count far past its proof; a point it can't prove (no disk that
// the step keeps: too near the edge, outside, not a number) goes to the
// kernel, never both.
TEST(Kernel, ShadowProvesCardioidPointsBlackOrLeavesThem)
{
    struct row {
        double mu, angle;   // c = mu/2 - mu^2/4, or
        double x, y;        // a point given as it is (mu = 0)
        int count, proved;
    };
    const row rows[] = {
        {0.99, M_PI, 0, 0, 2000, 1},      {0.999, M_PI - 0.1, 0, 0, 2000, 1},
        {0.999, M_PI + 0.1, 0, 0, 9000, 1}, {0.9999, 2.5, 0, 0, 3000, 1},
        {0.9, 2.0, 0, 0, 100000, 1},      {0.999, 1.7, 0, 0, 100000, 1},
        {0.99, M_PI - 0.5, 0, 0, 1, 1},   {1 - 1e-9, M_PI - 0.1, 0, 0, 2000, 0},
        {1 + 1e-6, M_PI - 0.1, 0, 0, 2000, 0},
        {0, 0, -0.76, 0.1, 2000, 0},      {0, 0, NAN, 0.1, 2000, 0},
        {0, 0, -INFINITY, 0.1, 2000, 0},
    };
    for (const row &r : rows) {
        double x = r.x, y = r.y;
        if (r.mu != 0)
            cardioid_point(r.mu, r.angle, &x, &y);
        const long double xs[] = {x};
        const int cand[] = {0};
        pixel counts[] = {77};
        int cols[1];
        int n = shadow_row(counts, xs, y, r.count, cand, 1, cols, 0);
        EXPECT_EQ(n, 1 - r.proved) << x << " + " << y << "i";
        EXPECT_EQ((int)counts[0], r.proved ? 0 : 77) << x << " + " << y << "i";
        if (r.proved) {
            EXPECT_EQ(literal_remaining<long double>(x, y, 30000), 0) << x << " + " << y << "i";
        }
    }
}

// A row across the cardioid's edge by the neck, more points than the
// shadow has lanes: each column is proved black or handed on, exactly
// once; nearly all of the points inside are proved.
TEST(Kernel, ShadowSplitsARowAcrossTheNeck)
{
    const int width = 23, count = 3000;
    const long double y = 0.1;
    std::vector<long double> xs;
    std::vector<int> cand;
    for (int i = 0; i < width; i++) {
        xs.push_back(-0.745 + 0.0005 * i);
        cand.push_back(i);
    }
    std::vector<pixel> counts(width, 77);
    std::vector<int> cols(width);
    int n = shadow_row(counts.data(), xs.data(), y, count, cand.data(), width, cols.data(), 0);
    std::vector<int> seen(width, 0);
    for (int i = 0; i < n; i++)
        seen[cols[i]]++;
    int proved = 0;
    for (int i = 0; i < width; i++) {
        int black = counts[i] == 0;
        proved += black;
        EXPECT_EQ(seen[i] + black, 1) << "column " << i;
        if (black) {
            EXPECT_EQ(literal_remaining<long double>(xs[i], y, 30000), 0) << "column " << i;
        }
    }
    EXPECT_GE(proved, 16);   // of the 18 inside
}
#endif

// Frames that hold every kind of pixel, in every number of threads: more
// threads than rows, a single row, a single column, a thread count that
// does not divide the rows.
TEST(Kernel, EveryThreadCountGivesTheSameFrame)
{
    const calc_params frames[] = {
        {64, 48, -2.0, 1.0, -1.0, 1.0, 100},
        {40, 30, -1.0, 0.3, -0.4875, 0.4875, 5000},
        {50, 37, -0.7500, -0.7350, 0.0950, 0.10625, 2000},
        {37, 23, -0.74364388703720, -0.74364388703710, 0.13182590420528, 0.13182590420536, 5000},
        {31, 1, -2.0, 1.0, 0.0, 1.0, 300},
        {1, 29, -0.75, -0.74, -1.0, 1.0, 300},
        {3, 2, 1.5, -1.5, 1.0, -1.0, 100},
    };
    const int threads[] = {1, 2, 3, 7, 64};
    testing::internal::CaptureStdout();
    for (const calc_params &c : frames) {
        std::vector<pixel> want = literal_render<long double>(c);
        for (int n : threads)
            EXPECT_EQ(render(c, n), want) << describe(c) << ", " << n << " threads";
    }
    testing::internal::GetCapturedStdout();
}

}   // namespace
