// The page and zorvik_status over a plan of PNG frames rendered by
// zorvik_render: the counts as for any ledger, each done frame served as
// the PNG it is, and the animation and video made from the readable ones;
// a truncated PNG is left out as a damaged GIF is.
#include "image_compare.h"
#include "page_test.h"
#include "zorvik_tools.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace {

const char *png_plan =
    "WIDTH 64\nHEIGHT 48\nCOUNT 300\nFRAMES 4\nZOOM GEOMETRIC\n"
    "REAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
    "REAL_START_LAST -0.7493\nREAL_END_LAST -0.7413\nIMAGINARY_START_LAST 0.1157\nIMAGINARY_END_LAST 0.1097\n"
    "COLOURING CYCLE\nPALETTE #102040 #F0E0A0 #A03020\nSMOOTH ON\nSAMPLES 2\nFRAME_FORMAT PNG\n";

struct PngPage : testing::Test {
    std::string dir;
    std::vector<std::string> files;   // frames 0 to 3 as rendered

    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0755), 0);
        ASSERT_EQ(write_file(dir + "/plan.conf", png_plan), 0);
        for (int n = 0; n < 4; n++) {
            char name[64];
            snprintf(name, sizeof name, "frames/frame%05d.png", n);
            tool_result r = run_tool(ZORVIK_RENDER_BIN, {"-f", "plan.conf", "--frame", std::to_string(n), "-o", name}, dir);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            files.push_back(read_file(dir + "/" + name));
        }
        // The record the server keeps reads like its plan.
        ASSERT_EQ(write_file(dir + "/frames/" PLAN_RECORD_NAME, png_plan), 0);
        // Frames 0, 2 and 3 done, 1 open; frame 3's file was cut short.
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\xff\xfe\xfe", 4)), 0);
        ASSERT_EQ(write_file(dir + "/frames/frame00003.png", files[3].substr(0, files[3].size() / 2)), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

TEST_F(PngPage, FramesAnimationAndVideo)
{
    tool_result status = run_tool(ZORVIK_STATUS_BIN, {}, dir);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "frames/frames.dat: 3 done, 0 held, 1 open of 4 frames");

    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    std::string json = http_get(page.port, "/status.json").body;
    EXPECT_NE(json.find("\"total\":4,\"done\":3,\"held\":0,\"open\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"latest\":[3,2,0]"), std::string::npos) << json;

    for (int n : {0, 2}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        http_reply got = http_get(page.port, "/frame/" + std::to_string(n));
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(header_of(got, "Content-Type"), "image/png");
        EXPECT_TRUE(got.body == files[(size_t)n]);
        test_image image = libpng_decode(got.body);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 48);
        EXPECT_GT(std::set<uint32_t>(image.rgb.begin(), image.rgb.end()).size(), 20u);
    }
    // Served as it lies, as any frame file is; only the animation checks it.
    http_reply cut = http_get(page.port, "/frame/3");
    EXPECT_EQ(header_of(cut, "Content-Type"), "image/png");
    EXPECT_EQ(cut.body.size(), files[3].size() / 2);
    EXPECT_EQ(http_get(page.port, "/frame/1").body, "frame 1 is not done\n");

    // Frames 0 and 2, each within the 256 colours of a GIF frame.
    http_reply animation = http_get(page.port, "/animation.gif");
    ASSERT_EQ(animation.status, 200);
    EXPECT_EQ(header_of(animation, "Content-Type"), "image/gif");
    decoded_gif gif = giflib_decode(animation.body);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 2u);
    for (int k = 0; k < 2; k++) {
        test_image want = libpng_decode(files[(size_t)(2 * k)]);
        const std::vector<uint32_t> &got = gif.frames[k].image.rgb;
        EXPECT_GT(std::set<uint32_t>(want.rgb.begin(), want.rgb.end()).size(), 256u) << k;
        EXPECT_LE(std::set<uint32_t>(got.begin(), got.end()).size(), 256u) << k;
        EXPECT_GE(luma_psnr({64, 48, got}, {64, 48, want.rgb}), 30.0) << k;
    }
    // The same bytes as zorvik_animate makes of the same frames.
    tool_result made = run_tool(ZORVIK_ANIMATE_BIN, {"--skip", "out.gif"}, dir);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "zorvik_animate: skipping frame 1: not done (open)\n"
                        "zorvik_animate: skipping frame 3: frames/frame00003.png: truncated: the PNG ends at byte " +
                            std::to_string(files[3].size() / 2) + ", before its IEND\n");
    EXPECT_TRUE(read_file(dir + "/out.gif") == animation.body);

    http_reply video = http_get(page.port, "/animation.mp4");
    ASSERT_EQ(video.status, 200) << video.body;
    ASSERT_EQ(write_file(dir + "/got.mp4", video.body), 0);
    EXPECT_EQ(ffprobe_stream(dir + "/got.mp4", "codec_name,width,height,nb_read_frames"),
              "codec_name=h264\nwidth=64\nheight=48\nnb_read_frames=2\n");
}

}  // namespace
