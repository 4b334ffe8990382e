// What the tools read from the plan record the server itself writes: the
// steady zoom of a deep plan (CENTER_REAL, CENTER_IMAGINARY, LAST_WIDTH,
// COUNT_LAST among the other settings) against the views the server works
// out for its frames, and the frames' format.
#include "support.h"
#include "zorvik_server.h"
#include "zorvik_tools.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

const char *first_view =
    "WIDTH 48\nHEIGHT 36\nREAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
    "COUNT 100\nCENTER_REAL -0.74364388703715870475219150611477\n"
    "CENTER_IMAGINARY 0.13182590420531197049771041774\n";

// Reads the configuration as the server does and writes the record it
// would keep into dir. The plan is left in the server's `plan`.
void write_record(const std::string &dir, const std::string &config)
{
    FILE *f = fmemopen((void *)config.data(), config.size(), "r");
    ASSERT_TRUE(f);
    default_settings(&plan);
    testing::internal::CaptureStdout();   // the reader's warnings, if any
    read_config_stream(f);
    testing::internal::GetCapturedStdout();
    fclose(f);
    compute_steps(&plan);
    char why[512];
    ASSERT_EQ(plan_fault(&plan, why, sizeof why), 0) << why;
    std::vector<char> text(1 << 16);
    int len = plan_record_text(&plan, text.data(), text.size());
    ASSERT_GT(len, 0);
    ASSERT_EQ(write_file(dir + "/" PLAN_RECORD_NAME, std::string(text.data(), (size_t)len)), 0);
}

// A deep zoom of eight decades in 21 frames: every frame's view, as the
// server sends it, narrows by the record's factor and keeps the fixed point
// at the record's place on the screen.
TEST(PlanRecord, DeepZoomFromTheServersRecord)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_record(dir, std::string(first_view) +
                          "FRAMES 21\nLAST_WIDTH 3.5e-8\nCOUNT_LAST 2000\nCOLOURING CYCLE\nPALETTE #000000 #FFFFFF\n"
                          "FRAME_FORMAT PNG\n");
    const std::string record = read_file(dir + "/" PLAN_RECORD_NAME);
    for (const char *kept : {"CENTER_REAL ", "CENTER_IMAGINARY ", "LAST_WIDTH ", "COUNT_LAST ", "FRAME_FORMAT "})
        EXPECT_NE(record.find(std::string("\n") + kept), std::string::npos) << kept << " in\n" << record;
    zoom_path z;
    char why[512] = "";
    ASSERT_EQ(read_zoom_path((dir + "/" PLAN_RECORD_NAME).c_str(), &z, why, sizeof why), 0) << why << "\n" << record;
    EXPECT_EQ(z.width, 48);
    EXPECT_EQ(z.height, 36);
    EXPECT_EQ(z.frames, 21);
    EXPECT_EQ(plan_frame_format(dir.c_str()), FRAME_PNG);

    double before[4];
    deep_frame_view(&plan, 0, before);
    for (int n = 1; n < plan.frames; n++) {
        SCOPED_TRACE("frame " + std::to_string(n));
        double view[4];
        deep_frame_view(&plan, n, view);
        for (int axis = 0; axis < 2; axis++) {
            double start = view[2 * axis], size = view[2 * axis + 1] - start;
            double size_before = before[2 * axis + 1] - before[2 * axis];
            EXPECT_NEAR(size / size_before, z.ratio[axis], 1e-9);
            // The fixed point's place in this frame and the one before
            // name one point of the plane.
            double here = start + z.fixed[axis] * size;
            double there = before[2 * axis] + z.fixed[axis] * size_before;
            EXPECT_NEAR(here, there, 1e-6 * fabs(size));
        }
        memcpy(before, view, sizeof before);
    }
    remove_tree(dir);
}

// As deep as a double holds the last width and deeper, however the plan
// writes it: the factor and the place still come out, and a record
// without FRAME_FORMAT is one of GIF frames.
TEST(PlanRecord, LastWidthHoweverWritten)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    struct row {
        std::string last_width;
        int frames;
        double ratio;
    } rows[] = {
        {"3.5e-1000", 1001, 0.1},
        {"35000e-1004", 1001, 0.1},
        {"0.00035E-396", 401, 0.1},
        {"0." + std::string(79, '0') + "35", 81, 0.1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.last_width);
        write_record(dir, std::string(first_view) + "FRAMES " + std::to_string(w.frames) + "\nLAST_WIDTH " +
                              w.last_width + "\nCOUNT_LAST 90000\n");
        zoom_path z;
        char why[512] = "";
        ASSERT_EQ(read_zoom_path((dir + "/" PLAN_RECORD_NAME).c_str(), &z, why, sizeof why), 0) << why;
        EXPECT_NEAR(z.ratio[0], w.ratio, 1e-15);
        EXPECT_EQ(z.ratio[1], z.ratio[0]);
        EXPECT_NEAR(z.fixed[0], (-0.74364388703715870475 + 0.75) / 3.5 + 0.5, 1e-15);
        EXPECT_NEAR(z.fixed[1], 0.13182590420531197 / -2.625 + 0.5, 1e-15);
        EXPECT_EQ(plan_frame_format(dir.c_str()), FRAME_GIF);
    }
    remove_tree(dir);
}

}  // namespace
