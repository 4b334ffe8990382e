// Colour settings rendered by zorvik_render as a client renders them: a
// cycle that depends on the point and not on COUNT, samples that are the
// mean of the frame rendered that many times larger, and the same PNG
// bytes for every thread count and vector path.
#include "colouring.h"
#include "png_read.h"
#include "support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A 48 x 36 view by the Seahorse Valley, with structure in every part.
const char *view =
    "WIDTH 48\nHEIGHT 36\nREAL_START -0.7530\nREAL_END -0.7370\n"
    "IMAGINARY_START 0.1000\nIMAGINARY_END 0.1120\nFRAMES 1\n";

struct frame {
    std::vector<pixel> pixels;
    std::vector<long> counts;  // every sample's remaining count
    std::string bytes;
    int width = 0, height = 0;
};

// Renders the plan `settings` (after the view) with zorvik_render.
frame render(const std::string &settings, const std::vector<std::string> &extra = {}, const char *isa = nullptr)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/plan.conf", std::string(view) + settings);
    std::vector<std::string> args = {"-f", "plan.conf", "-o", "frame.png", "--counts", "counts.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (isa)
        setenv("ZORVIK_ISA", isa, 1);
    tool_result r = run_tool(ZORVIK_RENDER_BIN, args, dir);
    if (isa)
        unsetenv("ZORVIK_ISA");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    frame f;
    f.bytes = read_file(dir + "/frame.png");
    f.pixels = decode_png(f.bytes, &f.width, &f.height);
    std::istringstream counts(read_file(dir + "/counts.txt"));
    for (long c; counts >> c;)
        f.counts.push_back(c);
    remove_tree(dir);
    return f;
}

const std::string cycle = "COLOURING CYCLE\nPALETTE sunset\nCYCLE_LENGTH 48\nFRAME_FORMAT PNG\n";

}  // namespace

TEST(ColourFrames, CycleColoursByTheEscapeCountWhateverCount)
{
    frame low = render(cycle + "COUNT 300\n"), high = render(cycle + "COUNT 1500\n");
    ASSERT_EQ(low.pixels.size(), 48u * 36);
    ASSERT_EQ(high.pixels.size(), low.pixels.size());
    size_t both = 0, same = 0;
    for (size_t k = 0; k < low.pixels.size(); k++) {
        if (low.counts[k] == 0 || high.counts[k] == 0)
            continue;
        both++;
        // The escape counts agree, and so do the colours.
        EXPECT_EQ(300 - low.counts[k], 1500 - high.counts[k]) << k;
        same += low.pixels[k] == high.pixels[k];
    }
    EXPECT_GT(both, low.pixels.size() / 2);
    EXPECT_EQ(same, both);
    // Equal escape counts, and counts a cycle apart, share one colour.
    std::vector<pixel> by_place(48, 0);
    for (size_t k = 0; k < high.pixels.size(); k++) {
        if (high.counts[k] == 0)
            continue;
        long place = (1500 - high.counts[k]) % 48;
        if (by_place[place] == 0)
            by_place[place] = high.pixels[k];
        EXPECT_EQ(high.pixels[k], by_place[place]) << k;
    }
}

TEST(ColourFrames, TwoStopsAtLengthTwoGiveExactlyTheirColours)
{
    frame f = render("COLOURING CYCLE\nPALETTE #204060 #E0C0A0\nCYCLE_LENGTH 2\nFRAME_FORMAT PNG\nCOUNT 500\n");
    std::set<pixel> seen(f.pixels.begin(), f.pixels.end());
    EXPECT_EQ(seen, (std::set<pixel>{0x000000, 0x204060, 0xE0C0A0}));
}

TEST(ColourFrames, SamplesAreTheMeanOfTheLargerFrame)
{
    const std::string settings = cycle + "SMOOTH ON\nCOUNT 800\n";
    frame small = render(settings + "SAMPLES 3\n");
    frame large = render(settings + "WIDTH 144\nHEIGHT 108\n");
    ASSERT_EQ(large.pixels.size(), 144u * 108);
    ASSERT_EQ(small.counts, large.counts);
    std::vector<pixel> mean(48 * 36);
    average_samples(large.pixels.data(), 3, 48, 36, mean.data());
    EXPECT_EQ(small.pixels, mean);
}

TEST(ColourFrames, EveryThreadCountAndPathGivesTheSameBytes)
{
    const std::string settings = "COLOURING CYCLE\nPALETTE ocean\nCYCLE_LENGTH 100\nCYCLE_OFFSET 7\n"
                                 "SMOOTH ON\nSAMPLES 2\nFRAME_FORMAT PNG\nCOUNT 1000\n";
    frame one = render(settings);
    ASSERT_FALSE(one.bytes.empty());
    EXPECT_EQ(render(settings, {"--threads", "3"}).bytes, one.bytes);
    EXPECT_EQ(render(settings, {"--threads", "7"}, "scalar").bytes, one.bytes);
    // GIF frames of a cycle, too.
    const std::string gif = "COLOURING CYCLE\nPALETTE spectrum\nCYCLE_LENGTH 1000\nSMOOTH ON\nCOUNT 1000\n";
    EXPECT_EQ(render(gif, {"--threads", "5"}, "scalar").bytes, render(gif).bytes);
}
