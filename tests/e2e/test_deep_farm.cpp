// A deep zoom to 1e-300 through the real server and two real clients, one
// on the scalar path and one with three threads: every stored frame is
// byte for byte what zorvik_render makes of that frame, and no two frames
// are alike. A classic plan's frames are zorvik_render's too.
#include "farm.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// A Misiurewicz point (z_4 is a fixed point) to 330 digits: structure at
// every scale down to the last frame.
const std::string deep_plan =
    "WIDTH 64\nHEIGHT 48\nCOUNT 300\nCOUNT_LAST 4000\nFRAMES 8\n"
    "REAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
    "CENTER_REAL -1.010963638456221610257854457386225654638054428262534838769311776607808407404705842748212198105167790334045319085567411939715461442609118823557039076803016157584181434354544823068106664029419378267411891607819526448995396995334466823393126699009817557150425206538866991861344333961600610562775385144259609560703568221643279956133e-01\n"
    "CENTER_IMAGINARY 9.5628651080914150077109605772997743580983333651052917003431432150052465906571673252697841078733980720434447249264692843667524065674657226562008157197415513138312280548844438105716778702037383950554772793095483119531903851700248779176701131056494620545534858599306150044273974477620459800859739159776038642766707440422533353543235e-01\n"
    "LAST_WIDTH 1e-300\nORDER LAST\n"
    // The bands would paint most deep frames in one colour; a cycle of the
    // escape count shows their structure.
    "COLOURING CYCLE\nCYCLE_LENGTH 16\n";

std::string frame_name(int n)
{
    char name[64];
    snprintf(name, sizeof name, "frame%05d.gif", n);
    return name;
}

}   // namespace

TEST(DeepFarm, ClassicFramesEqualZorvikRender)
{
    farm f(zoom);
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    ASSERT_TRUE(f.run_clients(1, 1)) << read_file(f.client_log(1));
    for (int n = 0; n < zoom.frames; n += 5) {
        std::string want = f.dir + "/" + frame_name(n);
        ASSERT_TRUE(render_with_tool(f, n, want)) << read_file(f.dir + "/render.txt");
        EXPECT_TRUE(read_file(f.server_dir + "/frames/" + frame_name(n)) == read_file(want)) << frame_name(n);
    }
}

TEST(DeepFarm, FramesEqualZorvikRenderAndDiffer)
{
    const plan_rec shape = {64, 48, 300, 8, {-2.5, 1.0, 1.3125, -1.3125}, {-2.5, 1.0, 1.3125, -1.3125}};
    farm f(shape);
    write_file(f.server_dir + "/zorvik_server.conf", deep_plan);
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    EXPECT_TRUE(run_scalar_and_threaded(f)) << read_file(f.client_log(1)) << read_file(f.client_log(2));
    EXPECT_EQ(f.ledger(), std::string(8, '\xfe'));

    std::set<std::string> distinct;
    for (int n = 0; n < 8; n++) {
        std::string want = f.dir + "/" + frame_name(n);
        ASSERT_TRUE(render_with_tool(f, n, want)) << read_file(f.dir + "/render.txt");
        std::string got = read_file(f.server_dir + "/frames/" + frame_name(n));
        EXPECT_FALSE(got.empty()) << frame_name(n);
        EXPECT_TRUE(got == read_file(want)) << frame_name(n) << " differs from zorvik_render's";
        distinct.insert(got);
    }
    EXPECT_EQ(distinct.size(), 8u) << "every frame differs from the others";
    EXPECT_NE(read_file(f.client_log(1)).find(">> frame n="), std::string::npos) << "named work lines reached the client";
}
