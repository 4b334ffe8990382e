// A plan's colour settings: what refuses a plan, what the frames' work
// lines carry, and the steps of a frame of several samples a pixel.
#include "zorvik_server.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks colour settings by calling the server's plan functions directly, with no server running.
// Keyword and value pairs go through plan_with, which lays them over a small default plan and
// computes its steps. The plan then goes to plan_fault, which accepts or refuses it, or to
// plan_frame_work, whose result is compared field by field or turned into a work line by line_of.
// The tests share no state, since each builds its own plans.
struct given {
    const char *keyword;
    const char *value;
};

plan_rec plan_with(std::initializer_list<given> settings)
{
    plan_rec p;
    default_settings(&p);
    // The small size is set before the pairs are stored, so a test can replace it: WIDTH 144 in
    // the list wins over 48.
    p.width = 48;
    p.height = 36;
    p.frames = 10;
    for (const given &g : settings)
        store_setting(find_setting(g.keyword), g.value, &p);
    // Runs after the pairs are stored, so that the steps belong to the final size and bounds.
    compute_steps(&p);
    return p;
}

std::string line_of(const plan_rec &p, int n)
{
    frame_work w;
    char why[160] = "";
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(plan_frame_work(&p, n, &w, why, sizeof why), 0) << why;
    std::string line;
    EXPECT_GT(write_work_line(&w, &line), 0);
    return line;
}

}  // namespace

TEST(ColourPlan, MalformedSettingsRefuseThePlan)
{
    // A row changes one setting of a plan that is otherwise acceptable, so the refusal can only
    // come from that setting. SAMPLES 9 breaks both the range and the need for PNG, and the range
    // is what gets reported; SAMPLES 2 is in range and fails on the format alone.
    const struct {
        given setting;
        const char *why;  // nullptr: taken
    } rows[] = {
        {{"COLOURING", "cycle"}, nullptr},
        {{"COLOURING", "Bands"}, nullptr},
        {{"COLOURING", "smooth"}, "Plan refused: COLOURING must be BANDS or CYCLE."},
        {{"PALETTE", "sunset"}, nullptr},
        {{"PALETTE", "#102030 #405060 #708090"}, nullptr},
        {{"PALETTE", "#102030"}, "Plan refused: PALETTE needs at least two colours."},
        {{"PALETTE", "dusk"}, "Plan refused: PALETTE is neither a palette's name nor colours #RRGGBB separated by blanks."},
        {{"CYCLE_LENGTH", "2"}, nullptr},
        {{"CYCLE_LENGTH", "1"}, "Plan refused: CYCLE_LENGTH 1 is not a whole number of at least 2."},
        {{"CYCLE_LENGTH", "64k"}, "Plan refused: CYCLE_LENGTH 64k is not a whole number of at least 2."},
        {{"CYCLE_OFFSET", "-30"}, nullptr},
        {{"CYCLE_OFFSET", "1.5"}, "Plan refused: CYCLE_OFFSET 1.5 is not a whole number."},
        {{"SMOOTH", "on"}, nullptr},
        {{"SMOOTH", "yes"}, "Plan refused: SMOOTH must be ON or OFF."},
        {{"FRAME_FORMAT", "png"}, nullptr},
        {{"FRAME_FORMAT", "jpeg"}, "Plan refused: FRAME_FORMAT must be GIF or PNG."},
        {{"SAMPLES", "9"}, "Plan refused: SAMPLES 9 is not a whole number from 1 to 8."},
        {{"SAMPLES", "2"}, "Plan refused: SAMPLES 2 needs FRAME_FORMAT PNG: a GIF holds only 256 colours."},
    };
    for (const auto &r : rows) {
        plan_rec p = plan_with({r.setting});
        char why[320] = "";
        if (!r.why) {
            EXPECT_EQ(plan_fault(&p, why, sizeof why), 0) << r.setting.keyword << " " << why;
            continue;
        }
        EXPECT_EQ(plan_fault(&p, why, sizeof why), -1) << r.setting.keyword << " " << r.setting.value;
        EXPECT_STREQ(why, r.why);
    }
    // These values are refused only in combination: 8 samples each way on 4000 x 4000 pixels make
    // a grid of 32000 x 32000.
    plan_rec p = plan_with({{"SAMPLES", "8"}, {"FRAME_FORMAT", "PNG"}, {"WIDTH", "4000"}, {"HEIGHT", "4000"}});
    char why[320] = "";
    EXPECT_EQ(plan_fault(&p, why, sizeof why), -1);
    EXPECT_NE(strstr(why, "8 x 8 samples"), nullptr) << why;
}

TEST(ColourPlan, OnlyPlansWithColourSettingsGoOutNamed)
{
    EXPECT_EQ(line_of(plan_with({}), 0), ">> compute 48,36,-2.000000,1.000000,-1.000000,1.000000,100,0\r\n");
    // A palette alone changes nothing the bands show.
    EXPECT_EQ(line_of(plan_with({{"PALETTE", "ocean"}}), 3).rfind(">> compute ", 0), 0u);
    std::string line = line_of(plan_with({{"COLOURING", "CYCLE"}, {"PALETTE", "#000000 #FFFFFF"},
                                          {"CYCLE_LENGTH", "2"}, {"SMOOTH", "ON"}, {"FRAME_FORMAT", "PNG"}}),
                               0);
    // The frame's own centre, -0.5 + 0i, is its reference point.
    EXPECT_EQ(line.rfind(">> frame n=0 w=48 h=36 count=100 prec=", 0), 0u) << line;
    // The start is relative to the reference point: -2 - (-0.5) = -1.5. The step is 3 / 48 =
    // 0.0625, written 1p-4 with a power of two as exponent.
    EXPECT_NE(line.find(" orbit=100 cr=-5.000000000000000000000e-1 ci=0 x0=-1.5p0 y0=-1p0 dx=1p-4 "), std::string::npos) << line;
    EXPECT_NE(line.find(" colouring=cycle length=2 offset=0 smooth=on palette=#000000,#FFFFFF format=png\r\n"),
              std::string::npos)
        << line;
}

TEST(ColourPlan, SamplesStepLikeAFrameOfThatManyPixels)
{
    // A frame of 3 x 3 samples a pixel has the steps, start and reference
    // of the frame three times its size, bit for bit, shallow and deep.
    const given deep[] = {{"CENTER_REAL", "-0.743643887037158704752191506114774"},
                          {"CENTER_IMAGINARY", "0.131825904205311970493132056385139"},
                          {"LAST_WIDTH", "1e-40"}};
    for (int is_deep = 0; is_deep < 2; is_deep++) {
        plan_rec small = plan_with({{"SAMPLES", "3"}, {"FRAME_FORMAT", "PNG"}, {"COLOURING", "CYCLE"}});
        // 144 x 108 is 3 times 48 x 36, so both plans step by the same amount: 3 / 144 across in
        // the default view.
        plan_rec large = plan_with({{"WIDTH", "144"}, {"HEIGHT", "108"}, {"FRAME_FORMAT", "PNG"}, {"COLOURING", "CYCLE"}});
        if (is_deep)
            for (const given &g : deep) {
                store_setting(find_setting(g.keyword), g.value, &small);
                store_setting(find_setting(g.keyword), g.value, &large);
            }
        for (int n : {0, 7}) {
            frame_work a, b;
            char why[160];
            ASSERT_EQ(plan_frame_work(&small, n, &a, why, sizeof why), 0) << why;
            ASSERT_EQ(plan_frame_work(&large, n, &b, why, sizeof why), 0) << why;
            // The width stays in whole pixels, 48 against 144; only the steps are counted in
            // samples.
            EXPECT_EQ(a.width * 3, b.width);
            EXPECT_EQ(a.colour.samples, 3);
            EXPECT_EQ(a.centre_real, b.centre_real) << is_deep << " " << n;
            EXPECT_EQ(a.centre_imaginary, b.centre_imaginary);
            EXPECT_EQ(xfloat_text(a.x0), xfloat_text(b.x0));
            EXPECT_EQ(xfloat_text(a.y0), xfloat_text(b.y0));
            EXPECT_EQ(xfloat_text(a.dx), xfloat_text(b.dx)) << is_deep << " " << n;
            EXPECT_EQ(xfloat_text(a.dy), xfloat_text(b.dy));
            // Unlike the exact comparisons above, this one tolerates a few units in the last
            // place.
            EXPECT_DOUBLE_EQ(a.real_end, b.real_end);
        }
    }
}
