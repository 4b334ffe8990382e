// A video with frames between, from what a real farm leaves behind: the
// server's plan record and the clients' frames. The video's stored frames
// are the farm's, and the views between are the plan's own steady zoom.
#include "farm.h"
#include "image_compare.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Half as wide a frame, from the whole set to beside Seahorse Valley.
const plan_rec steady = {96, 72, 300, 5, {-2.5, 1.0, 1.3125, -1.3125}, {-0.80, -0.70, 0.18, 0.105}};

// The view t frames in (t need not be whole): each bound moves as
// p + (s - p) r^t about its axis's fixed point p.
calc_params steady_view(double t)
{
    double b[4];
    for (int axis = 0; axis < 2; axis++) {
        long double s = steady.first[2 * axis], e = steady.first[2 * axis + 1];
        long double sl = steady.last[2 * axis], el = steady.last[2 * axis + 1];
        long double R = (el - sl) / (e - s), p = (sl - s * R) / (1 - R);
        long double scale = powl(R, t / steady.frames);
        b[2 * axis] = (double)(p + (s - p) * scale);
        b[2 * axis + 1] = (double)(p + (e - p) * scale);
    }
    return {steady.width, steady.height, b[0], b[1], b[2], b[3], steady.count};
}

TEST(VideoFarm, FramesBetweenFromARender)
{
    farm f(steady, "ZOOM GEOMETRIC\n");
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.run_clients(1, 2));
    f.kill_server();
    const int between = 3, count = (steady.frames - 1) * between + 1;
    tool_result r = run_tool(ZORVIK_ANIMATE_BIN, {"--frames", "server/frames", "--between", "3", "v.mp4"}, f.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<picture> video = ffmpeg_frames(f.dir + "/v.mp4", steady.width, steady.height);
    ASSERT_EQ(video.size(), (size_t)count);
    testing::internal::CaptureStdout();   // the renderer's step lines
    for (int k = 0; k < count; k++) {
        SCOPED_TRACE("video frame " + std::to_string(k));
        picture direct{steady.width, steady.height, std::vector<uint32_t>((size_t)steady.width * steady.height)};
        calc_params c = steady_view((double)k / between);
        zorvik_calc(direct.rgb.data(), &c);
        if (k % between == 0) {
            char name[64];
            snprintf(name, sizeof name, "/frames/frame%05d.gif", k / between);
            int w = 0, h = 0;
            picture stored{steady.width, steady.height, decode(f.server_dir + name, &w, &h)};
            ASSERT_EQ(stored.rgb.size(), direct.rgb.size());
            EXPECT_GE(luma_psnr(video[k], stored), 35.0);
        }
        EXPECT_GE(luma_ssim(video[k], direct), 0.8);
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

}  // namespace
