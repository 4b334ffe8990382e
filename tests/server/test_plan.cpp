// Frame views of linear and geometric plans; geometric ones against the
// steady zoom's oracle.
#include "steady_zoom.h"
#include "zorvik_server.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// The four bounds stand in the order frame_view writes them, so bound i belongs to axis i / 2: 0
// is real, 1 is imaginary. `geometric` is what the plan must decide for each axis; an axis marked
// 0 is expected to move in equal steps even under ZOOM_GEOMETRIC.
struct zoom_case {
    const char *name;
    int frames;
    double first[4];  // real start, real end, imaginary start, imaginary end
    double last[4];
    int geometric[2];  // which axes zoom about a fixed point
};

// Overwrites the one global plan. compute_steps has to come last, because the steps and the choice
// for each axis follow from the fields set before it.
void set_plan(const zoom_case &z, enum zoom_kind kind)
{
    plan.width = 160;
    plan.height = 120;
    plan.count = 100;
    plan.frames = z.frames;
    plan.real_start = z.first[0];
    plan.real_end = z.first[1];
    plan.imaginary_start = z.first[2];
    plan.imaginary_end = z.first[3];
    plan.real_start_last = z.last[0];
    plan.real_end_last = z.last[1];
    plan.imaginary_start_last = z.last[2];
    plan.imaginary_end_last = z.last[3];
    plan.zoom = kind;
    compute_steps(&plan);
}

// The last three cases each hold one axis with no usable width ratio: 2 to 2 gives 1, which has no
// fixed point; 2 to -1 gives -0.5, a change of sign; 3 to 0 gives 0. "A hair apart" has a real
// ratio of about 1 + 1e-9, where 1 minus the ratio loses most of its digits.
const zoom_case cases[] = {
    {"whole set to 1e-13 around a boundary point", 24,
     {-2.5, 1.0, 1.3125, -1.3125},
     {-0.743643887037201, -0.743643887037101, 0.131825904205368, 0.131825904205293},
     {1, 1}},
    {"zoom out from a bulb to the whole set", 30,
     {-1.3, -1.2, 0.05, -0.05},
     {-2.5, 1.0, 1.75, -1.75},
     {1, 1}},
    {"widths a hair apart", 50,
     {0.25, 0.26, -0.005, 0.005},
     {0.3, 0.31000000001, 0.01, 0.0200000001},
     {1, 1}},
    {"imaginary axis pans at one width", 10,
     {-2, 1, -1, 1},
     {-1, -0.5, 0.5, 2.5},
     {1, 0}},
    {"imaginary axis flips over", 10,
     {-2, 1, -1, 1},
     {-1.5, -1.0, 0.4, -0.6},
     {1, 0}},
    {"real axis narrows to nothing", 10,
     {-2, 1, -1, 1},
     {0.25, 0.25, -0.1, 0.1},
     {0, 1}},
};

TEST(Zoom, GeometricViewsAreTheSteadyZoomToTheirLastBit)
{
    for (const zoom_case &z : cases) {
        set_plan(z, ZOOM_GEOMETRIC);
        for (int a = 0; a < 2; a++)
            EXPECT_EQ(plan.axes[a].geometric, z.geometric[a]) << z.name << ", axis " << a;
        double view[4];
        frame_view(&plan, 0, view);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(view[i], z.first[i]) << z.name << ": frame 0 is the first view";
        // Up to frame `frames`, the last view that no frame shows.
        for (int n = 0; n <= z.frames; n++) {
            frame_view(&plan, n, view);
            for (int i = 0; i < 4; i++) {
                if (!z.geometric[i / 2]) {
                    // The division comes before the multiplication, as the exact comparison
                    // depends on the rounding. For the panning axis, (0.5 - -1) / 10 = 0.15 a
                    // frame.
                    double step = (z.last[i] - z.first[i]) / z.frames;
                    EXPECT_EQ(view[i], z.first[i] + n * step) << z.name << ", frame " << n << ", bound " << i;
                    continue;
                }
                double want = steady_bound(z.first, z.last, z.frames, i, n);
                // The limit is counted in units of the last place because the deepest view is only
                // 1e-13 wide: one such unit near 0.74 is 1.1e-16, already about a thousandth of
                // that width.
                EXPECT_LE(ulps(view[i], want), 2.0)
                    << z.name << ", frame " << n << ", bound " << i << ": " << view[i] << " for " << want;
            }
        }
    }
}

TEST(Zoom, LinearPlansKeepTheirEqualSteps)
{
    for (const zoom_case &z : cases) {
        set_plan(z, ZOOM_LINEAR);
        EXPECT_EQ(plan.axes[0].geometric + plan.axes[1].geometric, 0) << z.name;
        for (int n = 0; n < z.frames; n += 3) {
            double view[4];
            frame_view(&plan, n, view);
            EXPECT_EQ(view[0], z.first[0] + n * plan.real_start_step) << z.name;
            EXPECT_EQ(view[1], z.first[1] + n * plan.real_end_step) << z.name;
            EXPECT_EQ(view[2], z.first[2] + n * plan.imaginary_start_step) << z.name;
            EXPECT_EQ(view[3], z.first[3] + n * plan.imaginary_end_step) << z.name;
        }
    }
}

// A point seen in the first and the last view keeps its place in the
// picture: the same fraction of the width in every frame.
TEST(Zoom, TheFixedPointStaysPut)
{
    const zoom_case &z = cases[0];
    set_plan(z, ZOOM_GEOMETRIC);
    for (int a = 0; a < 2; a++) {
        long double s = z.first[2 * a], e = z.first[2 * a + 1];
        long double R = ((long double)z.last[2 * a + 1] - z.last[2 * a]) / (e - s);
        // Solves last start = p + (s - p) * R for p. With the bulb case's real axis, R = 3.5 / 0.1
        // = 35 and p = (-2.5 + 45.5) / -34 = -1.2647, which lies 0.353 of the width from the start
        // in both views.
        long double p = (z.last[2 * a] - s * R) / (1 - R);
        long double place = (p - s) / (e - s);
        // Stops before the last view. At frame 23 the real width is about 3.7e-13, so rounding a
        // bound by half a unit, 5.6e-17, moves the point by some 0.024 pixel; at width 1e-13 it
        // would be about 0.09, over the limit.
        for (int n = 1; n < z.frames; n++) {
            double view[4];
            frame_view(&plan, n, view);
            long double width = (long double)view[2 * a + 1] - view[2 * a];
            long double moved = ((p - view[2 * a]) / width - place) * (a ? plan.height : plan.width);
            // In pixels: what the bounds' doubles allow, far below one.
            EXPECT_LT(fabsl(moved), 0.05L) << "axis " << a << ", frame " << n;
        }
    }
}

}  // namespace
