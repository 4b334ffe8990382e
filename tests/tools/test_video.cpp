// zorvik_animate's videos, read back by ffprobe and ffmpeg: the stream's
// codec, pixel format, size, frame count and rate, each frame against the
// stored one it was made from, and the frames made between stored frames
// against the same views rendered directly. The frames are a small steady
// zoom rendered with the client's own renderer and encoder.
#include "image_compare.h"
#include "tool_test.h"
#include "zorvik_client.h"
#include "zorvik_tools.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <set>

namespace {

// A steady zoom toward Seahorse Valley, half as wide each frame: frame n's
// bound is p + (s - p) r^n about the fixed point p of each axis.
struct zoom_plan {
    int width, height, frames, count;
    double first[4];   // real start, real end, imaginary start, imaginary end
    double point[2];   // the fixed point
    double ratio;
};
const zoom_plan plan = {160, 120, 6, 300, {-2.5, 1.0, 1.3125, -1.3125}, {-0.7436, 0.1318}, 0.5};

// The view `t` frames from frame 0 (t need not be whole).
calc_params view_at(double t, int width, int height)
{
    long double s = powl(plan.ratio, t);
    double b[4];
    for (int i = 0; i < 4; i++) {
        long double p = plan.point[i / 2];
        b[i] = (double)(p + (plan.first[i] - p) * s);
    }
    return {width, height, b[0], b[1], b[2], b[3], plan.count};
}

picture render(const calc_params &c)
{
    picture p{c.width, c.height, std::vector<uint32_t>((size_t)c.width * c.height)};
    testing::internal::CaptureStdout();   // the renderer's step line
    calc_frame(p.rgb.data(), &c, 2);
    testing::internal::GetCapturedStdout();
    return p;
}

// The record the server keeps beside the ledger, with the _LAST view one
// frame past the end.
std::string plan_record(const char *zoom)
{
    calc_params last = view_at(plan.frames, plan.width, plan.height);
    char text[1024];
    snprintf(text, sizeof text,
             "# The plan that made the ledger beside this file.\n"
             "WIDTH %d\nHEIGHT %d\nREAL_START %.17g\nREAL_END %.17g\nIMAGINARY_START %.17g\n"
             "IMAGINARY_END %.17g\nCOUNT %d\nFRAMES %d\nREAL_START_LAST %.17g\nREAL_END_LAST %.17g\n"
             "IMAGINARY_START_LAST %.17g\nIMAGINARY_END_LAST %.17g\nZOOM %s\n",
             plan.width, plan.height, plan.first[0], plan.first[1], plan.first[2], plan.first[3],
             plan.count, plan.frames, last.real_start, last.real_end, last.imaginary_start,
             last.imaginary_end, zoom);
    return text;
}

// The rendered frames, made once for every test.
const std::vector<picture> &rendered(void)
{
    static std::vector<picture> frames;
    if (frames.empty())
        for (int n = 0; n < plan.frames; n++)
            frames.push_back(render(view_at(n, plan.width, plan.height)));
    return frames;
}

picture halved(const picture &p)
{
    picture h{p.width / 2, p.height / 2, {}};
    for (int y = 0; y < h.height; y++)
        for (int x = 0; x < h.width; x++) {
            uint32_t sum[3] = {0, 0, 0};
            for (int k = 0; k < 4; k++) {
                uint32_t c = p.rgb[(size_t)(2 * y + k / 2) * p.width + 2 * x + k % 2];
                for (int ch = 0; ch < 3; ch++)
                    sum[ch] += c >> (16 - 8 * ch) & 255;
            }
            h.rgb.push_back((sum[0] + 2) / 4 << 16 | (sum[1] + 2) / 4 << 8 | (sum[2] + 2) / 4);
        }
    return h;
}

// yuv420p keeps one colour per 2x2 pixels, and the escape bands change
// colour from pixel to pixel; colours are compared at that resolution.
void expect_colours_close(const picture &got, const picture &want, double db)
{
    picture g = halved(got), w = halved(want);
    for (int shift : {16, 8, 0})
        EXPECT_GE(channel_psnr(g, w, shift), db) << "channel at bit " << shift;
}

std::string probe_value(const std::string &probe, const std::string &key)
{
    size_t at = probe.find(key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 1;
    return probe.substr(at, probe.find('\n', at) - at);
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> mp4_boxes(const std::string &bytes)
{
    std::vector<std::string> boxes;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint64_t size = (uint64_t)(unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
                        (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3];
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size < 8)
            break;
        at += size;
    }
    return boxes;
}

struct Video : frames_dir_test {


    // The frames as GIFs, or as PNGs when `png` (with a record that says so).
    void store(const std::vector<picture> &frames, const std::string &record, bool png = false)
    {
        std::string ledger;
        for (size_t n = 0; n < frames.size(); n++) {
            char name[64];
            snprintf(name, sizeof name, png ? "/frames/frame%05d.png" : "/frames/frame%05d.gif", (int)n);
            if (png) {
                ASSERT_EQ(write_file(dir + name, png_frame({frames[n].width, frames[n].height, frames[n].rgb})), 0);
                ledger += (char)LEDGER_DONE;
                continue;
            }
            FILE *out = fopen((dir + name).c_str(), "wb");
            ASSERT_TRUE(out);
            lzw_compress(out, frames[n].rgb.data(), frames[n].width, frames[n].height);
            ASSERT_EQ(fclose(out), 0);
            ledger += (char)LEDGER_DONE;
        }
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
        if (!record.empty()) {
            ASSERT_EQ(write_file(dir + "/frames/" PLAN_RECORD_NAME, record), 0);
        }
    }
    tool_result animate(const std::vector<std::string> &args)
    {
        return run_tool(ZORVIK_ANIMATE_BIN, args, dir);
    }
};

TEST_F(Video, ReadBackByAnIndependentDecoder)
{
    store(rendered(), "");
    struct row {
        const char *name;
        const char *codec;
    } rows[] = {{"a.mp4", "h264"}, {"a.webm", "vp9"}, {"UPPER.MP4", "h264"}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        tool_result r = animate({"--fps", "30", w.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Without a terminal the progress goes as plain lines.
        EXPECT_NE(r.out.find("encoded 6 of 6 frames, "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.rfind("wrote")),
                  std::string("wrote ") + w.name + ": 6 frames of 160x120, 30 frames/s\n");
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames", w.name}));

        const std::string path = dir + "/" + w.name;
        std::string probe = ffprobe_stream(path, "codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate");
        EXPECT_EQ(probe_value(probe, "codec_name"), w.codec) << probe;
        EXPECT_EQ(probe_value(probe, "pix_fmt"), "yuv420p");
        EXPECT_EQ(probe_value(probe, "width"), "160");
        EXPECT_EQ(probe_value(probe, "height"), "120");
        EXPECT_EQ(probe_value(probe, "nb_read_frames"), "6");
        EXPECT_EQ(probe_value(probe, "r_frame_rate"), "30/1");
        if (w.codec == std::string("h264")) {
            // Faststart: the index before the pictures.
            std::vector<std::string> boxes = mp4_boxes(read_file(path));
            auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            EXPECT_TRUE(moov < mdat && mdat != boxes.end());
        }

        std::vector<picture> decoded = ffmpeg_frames(path, 160, 120);
        ASSERT_EQ(decoded.size(), 6u);
        for (size_t n = 0; n < decoded.size(); n++) {
            SCOPED_TRACE("frame " + std::to_string(n));
            EXPECT_GE(luma_psnr(decoded[n], rendered()[n]), 35.0);
            expect_colours_close(decoded[n], rendered()[n], 28.0);
        }
        unlink(path.c_str());
    }
}

// The guards of the GIF hold for a video: an output that is the ledger or
// a frame by another name, or that is no regular file, is refused and
// left as it was.
TEST_F(Video, OutputThatIsAnInput)
{
    store(rendered(), "");
    ASSERT_EQ(symlink("frames/frames.dat", (dir + "/ledger.mp4").c_str()), 0);
    ASSERT_EQ(symlink("frames/frame00001.gif", (dir + "/frame.webm").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.mp4").c_str(), 0644), 0);
    const std::string ledger = read_file(dir + "/frames/frames.dat"), frame = read_file(dir + "/frames/frame00001.gif");
    const std::string never = ", which is never written over\n";
    struct row {
        const char *name;
        std::string err;
    } rows[] = {
        {"ledger.mp4", "zorvik_animate: ledger.mp4: is the ledger frames/frames.dat" + never},
        {"frame.webm", "zorvik_animate: frame.webm: is frame 1 (frames/frame00001.gif)" + never},
        {"pipe.mp4", "zorvik_animate: pipe.mp4: is not a regular file" + never},
    };
    for (const row &w : rows) {
        tool_result r = animate({w.name});
        EXPECT_EQ(r.status, 1) << w.name;
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames", "ledger.mp4", "frame.webm", "pipe.mp4"}));
    }
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), ledger);
    EXPECT_EQ(read_file(dir + "/frames/frame00001.gif"), frame);
}

// On a terminal the progress is a bar redrawn in place, ended by a line
// feed before the closing line.
TEST_F(Video, ProgressBarOnATerminal)
{
    store(rendered(), "");
    std::string cmd = "cd '" + dir + "' && script -qec '" ZORVIK_ANIMATE_BIN " a.mp4' /dev/null >tty.txt 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(dir + "/tty.txt");
    std::string shown = read_file(dir + "/tty.txt");
    EXPECT_NE(shown.find("\r[" + std::string(50, '#') + "] 6 of 6 frames, "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left\r\nwrote a.mp4: 6 frames of 160x120, 25 frames/s\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("encoded"), std::string::npos) << shown;
}

// The size and rate options; an odd side loses its last column or row.
TEST_F(Video, SizeAndRate)
{
    std::vector<picture> odd;
    for (const picture &p : rendered()) {
        picture q{p.width - 1, p.height - 1, {}};
        for (int y = 0; y < q.height; y++)
            for (int x = 0; x < q.width; x++)
                q.rgb.push_back(p.rgb[(size_t)y * p.width + x]);
        odd.push_back(q);
    }
    struct row {
        std::vector<std::string> args;
        bool odd_frames;
        int width, height;
        const char *rate;
    } rows[] = {
        {{"--size", "80x60", "a.mp4"}, false, 80, 60, "25/1"},
        {{"--size=81x61", "a.webm"}, false, 80, 60, "25/1"},
        {{"a.mp4"}, true, 158, 118, "25/1"},
        {{"--delay", "3", "a.mp4"}, false, 160, 120, "100/3"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.args[0]);
        store(w.odd_frames ? odd : rendered(), "");
        tool_result r = animate(w.args);
        ASSERT_EQ(r.status, 0) << r.err;
        char wrote[96];
        snprintf(wrote, sizeof wrote, ": 6 frames of %dx%d, ", w.width, w.height);
        EXPECT_NE(r.out.find(wrote), std::string::npos) << r.out;
        const std::string path = dir + "/" + w.args.back();
        std::string probe = ffprobe_stream(path, "width,height,nb_read_frames,r_frame_rate");
        EXPECT_EQ(probe_value(probe, "width"), std::to_string(w.width)) << probe;
        EXPECT_EQ(probe_value(probe, "height"), std::to_string(w.height));
        EXPECT_EQ(probe_value(probe, "nb_read_frames"), "6");
        EXPECT_EQ(probe_value(probe, "r_frame_rate"), w.rate);
        std::vector<picture> decoded = ffmpeg_frames(path, w.width, w.height);
        ASSERT_EQ(decoded.size(), 6u);
        // Half the size: against the frames averaged over 2x2 pixels,
        // which the scaler's bicubic filter only roughly is.
        for (size_t n = 0; n < decoded.size(); n++) {
            picture want = w.width == 80 ? halved(rendered()[n]) : rendered()[n];
            picture cut{w.width, w.height, {}};
            for (int y = 0; y < w.height; y++)
                for (int x = 0; x < w.width; x++)
                    cut.rgb.push_back(want.rgb[(size_t)y * want.width + x]);
            EXPECT_GE(luma_psnr(decoded[n], cut), w.width == 80 ? 22.0 : 35.0) << "frame " << n;
        }
        unlink(path.c_str());
    }
}

// The views between stored frames: the count, the stored frames at their
// places, and the others against the same views rendered directly. Once at
// the frames' own size and once at half of it, as from frames rendered
// twice the video's size.
TEST_F(Video, FramesBetween)
{
    store(rendered(), plan_record("GEOMETRIC"));
    const int between = 4, count = (plan.frames - 1) * between + 1;
    for (int half : {0, 1}) {
        SCOPED_TRACE(half ? "half size" : "own size");
        const int w = plan.width >> half, h = plan.height >> half;
        std::vector<std::string> args = {"--between", std::to_string(between), "b.mp4"};
        if (half)
            args.insert(args.begin(), {"--size", std::to_string(w) + "x" + std::to_string(h)});
        tool_result r = animate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("wrote b.mp4: " + std::to_string(count) + " frames of "), std::string::npos) << r.out;
        std::string probe = ffprobe_stream(dir + "/b.mp4", "nb_read_frames");
        EXPECT_EQ(probe_value(probe, "nb_read_frames"), std::to_string(count));
        std::vector<picture> decoded = ffmpeg_frames(dir + "/b.mp4", w, h);
        ASSERT_EQ(decoded.size(), (size_t)count);
        for (int k = 0; k < count; k++) {
            SCOPED_TRACE("video frame " + std::to_string(k));
            if (k % between == 0 && !half) {
                EXPECT_GE(luma_psnr(decoded[k], rendered()[k / between]), 35.0);
                continue;
            }
            double t = (double)k / between;
            double direct = luma_ssim(decoded[k], render(view_at(t, w, h)));
            // The view a quarter of a step on, the next video frame's,
            // scores clearly lower: the measure tells the views apart.
            double off = luma_ssim(decoded[k], render(view_at(t + 0.25, w, h)));
            EXPECT_GE(direct, 0.82);
            EXPECT_GE(direct - off, 0.04);
        }
    }
}

// PNG frames make the same videos: every frame read back against its
// stored one, and frames between them from the record of a PNG plan.
TEST_F(Video, FromPngFrames)
{
    store(rendered(), plan_record("GEOMETRIC") + "FRAME_FORMAT PNG\n", true);
    const int between = 3, count = (plan.frames - 1) * between + 1;
    struct row {
        std::vector<std::string> args;
        int frames;
        int every;   // video frames per stored one
    } rows[] = {
        {{"a.webm"}, plan.frames, 1},
        {{"--between", std::to_string(between), "b.mp4"}, count, between},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.args.back());
        tool_result r = animate(w.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + w.args.back() + ": " + std::to_string(w.frames) + " frames of 160x120"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("reduced"), std::string::npos) << r.out;
        const std::string path = dir + "/" + w.args.back();
        std::string probe = ffprobe_stream(path, "nb_read_frames");
        EXPECT_EQ(probe_value(probe, "nb_read_frames"), std::to_string(w.frames)) << probe;
        std::vector<picture> decoded = ffmpeg_frames(path, 160, 120);
        ASSERT_EQ(decoded.size(), (size_t)w.frames);
        for (int k = 0; k < w.frames; k += w.every)
            EXPECT_GE(luma_psnr(decoded[k], rendered()[k / w.every]), 35.0) << "video frame " << k;
    }
}

TEST_F(Video, FramesBetweenNeedASteadyZoom)
{
    const std::string linear = plan_record("LINEAR");
    std::string flat = plan_record("GEOMETRIC");
    // The real axis's last view as wide as its first: it pans.
    size_t at = flat.find("REAL_END_LAST ");
    flat.replace(at, flat.find('\n', at) - at, "REAL_END_LAST 1.0");
    at = flat.find("REAL_START_LAST ");
    flat.replace(at, flat.find('\n', at) - at, "REAL_START_LAST -2.5");
    std::string narrow = plan_record("GEOMETRIC");
    narrow.replace(narrow.find("WIDTH 160"), 9, "WIDTH 100");
    const std::string record = "zorvik_animate: frames/frames.plan: ";
    struct row {
        const char *what;
        std::string record;   // empty: none
        std::string err;
    } rows[] = {
        {"no record", "", record + "cannot open the plan record: No such file or directory\n"},
        {"linear", linear,
         record + "the frames are not a steady zoom: ZOOM LINEAR moves the view in equal steps; "
                  "frames between need ZOOM GEOMETRIC or a deep plan\n"},
        {"an axis that pans", flat,
         record + "the frames are not a steady zoom: the real axis keeps its width, or flips or loses "
                  "it, so it moves in equal steps\n"},
        {"frames of another size", narrow, "zorvik_animate: frame 0 is 160x120, but the plan's frames are 100x120\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        unlink((dir + "/frames/" PLAN_RECORD_NAME).c_str());
        store(rendered(), w.record);
        tool_result r = animate({"--between", "3", "b.webm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));
    }
}

TEST_F(Video, CommandLine)
{
    store(rendered(), plan_record("GEOMETRIC"));
    const std::string video_only = "zorvik_animate: --quality, --size and --between are for a video: an OUTPUT "
                                   "ending in .mp4 or .webm (try --help)\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--quality", "20"}, video_only},
        {{"--size", "80x60", "a.gif"}, video_only},
        {{"--between", "2", "a.anim"}, video_only},
        {{"--quality", "52", "a.mp4"}, "zorvik_animate: --quality of a .mp4 video is from 0 to 51: 52 (try --help)\n"},
        {{"--quality", "64", "a.webm"}, "zorvik_animate: --quality needs a number from 0 to 63: 64 (try --help)\n"},
        {{"--size", "1x60", "a.mp4"},
         "zorvik_animate: --size needs a width and a height from 2 to 65535, as 640x480: 1x60 (try --help)\n"},
        {{"--size", "640", "a.mp4"},
         "zorvik_animate: --size needs a width and a height from 2 to 65535, as 640x480: 640 (try --help)\n"},
        {{"--between", "0", "a.mp4"}, "zorvik_animate: --between needs a number from 1 to 1000: 0 (try --help)\n"},
        {{"--between", "2", "--skip", "a.mp4"},
         "zorvik_animate: --between needs every frame, so it can't --skip (try --help)\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.args[0]);
        tool_result r = animate(w.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));
}

// Interrupted mid-way, the run leaves the earlier video as it was and no
// temporary file.
TEST_F(Video, InterruptedRunLeavesTheEarlierOutput)
{
    store(rendered(), plan_record("GEOMETRIC"));
    const std::string old = "the video of an earlier run";
    ASSERT_EQ(write_file(dir + "/v.mp4", old), 0);
    const std::string log = dir + ".log";
    pid_t pid = spawn(ZORVIK_ANIMATE_BIN, {"--between", "400", "v.mp4"}, dir, log);
    ASSERT_GT(pid, 0);
    // The first tenth of the frames has gone to the encoder.
    ASSERT_TRUE(wait_for_text(log, "encoded ", 20000)) << read_file(log);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid, 20000), 128 + SIGINT) << read_file(log);
    EXPECT_EQ(read_file(log).find("wrote"), std::string::npos);
    EXPECT_EQ(read_file(dir + "/v.mp4"), old);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames", "v.mp4"}));
    unlink(log.c_str());
}

// On a file system that fills up, each format says so and leaves the
// earlier output as it was. The tiny file system is mounted in a mount
// namespace of the run's own.
TEST_F(Video, FullDisk)
{
    store(rendered(), "");
    ASSERT_EQ(mkdir((dir + "/full").c_str(), 0755), 0);
    for (const char *name : {"a.gif", "a.mp4", "a.webm"}) {
        SCOPED_TRACE(name);
        std::string out = std::string("full/") + name;
        std::string cmd = "cd '" + dir + "' && unshare -m sh -c 'mount -t tmpfs -o size=8k tmpfs full || exit 99; "
                          "echo old >" + out + "; " ZORVIK_ANIMATE_BIN " " + out +
                          " >out.txt 2>err.txt; echo $? >status.txt; ls -A full >listing.txt; cat " + out +
                          " >kept.txt' 2>/dev/null";
        int status = system(cmd.c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 99)
            GTEST_SKIP() << "no tmpfs in a mount namespace here";
        EXPECT_EQ(read_file(dir + "/status.txt"), "1\n");
        std::string err = read_file(dir + "/err.txt");
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(read_file(dir + "/listing.txt"), std::string(name) + "\n");
        EXPECT_EQ(read_file(dir + "/kept.txt"), "old\n");
    }
}

// The steady zoom read from a plan's record: the factor per frame and the
// fixed point's place on the screen, for a GEOMETRIC plan and a deep one.
TEST(ZoomPath, FromThePlanRecord)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/" PLAN_RECORD_NAME;
    ASSERT_EQ(write_file(path, plan_record("GEOMETRIC")), 0);
    zoom_path z;
    char why[256] = "";
    ASSERT_EQ(read_zoom_path(path.c_str(), &z, why, sizeof why), 0) << why;
    EXPECT_EQ(z.width, 160);
    EXPECT_EQ(z.height, 120);
    EXPECT_EQ(z.frames, 6);
    for (int axis = 0; axis < 2; axis++) {
        EXPECT_NEAR(z.ratio[axis], 0.5, 1e-13);
        double place = (plan.point[axis] - plan.first[2 * axis]) / (plan.first[2 * axis + 1] - plan.first[2 * axis]);
        EXPECT_NEAR(z.fixed[axis], place, 1e-12);
    }

    // A thousand decades in 1001 frames about a centre given with more
    // digits than a double holds; other settings are left to the server.
    ASSERT_EQ(write_file(path, "WIDTH 48\nHEIGHT 36\nFRAMES 1001\nCOUNT 100\nCOUNT_LAST 90000\n"
                               "REAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
                               "center_real -0.74364388703715870475219150611477\n"
                               "CENTER_IMAGINARY 0.13182590420531197049771041774\nLAST_WIDTH 3.5e-1000\n"),
              0);
    ASSERT_EQ(read_zoom_path(path.c_str(), &z, why, sizeof why), 0) << why;
    EXPECT_NEAR(z.ratio[0], 0.1, 1e-15);
    EXPECT_EQ(z.ratio[1], z.ratio[0]);
    EXPECT_NEAR(z.fixed[0], (-0.74364388703715870475 + 0.75) / 3.5 + 0.5, 1e-15);
    EXPECT_NEAR(z.fixed[1], (0.13182590420531197 - 0.0) / -2.625 + 0.5, 1e-15);
    remove_tree(dir);
}

TEST(ZoomPath, RatioRoot)
{
    struct row {
        double ratio;
        long m;
        double root;
    } rows[] = {{0.25, 2, 0.5}, {2, 1, 2}, {0.5, 1, 0.5}, {1e-300, 300, 0.1}, {1024, 10, 2}, {1e-10, 2147483647L, 0}};
    for (const row &w : rows) {
        double want = w.root ? w.root : exp(log(w.ratio) / w.m);
        EXPECT_NEAR(ratio_root(w.ratio, w.m), want, 4e-16 * want) << w.ratio << " " << w.m;
    }
}

// A smooth pattern fixed to the plane, drawn into two frames of a steady
// zoom: the views between them must show the same pattern where it lies in
// those views. At step 0 the first frame comes out as it is.
TEST(Between, ShowsThePlaneWhereTheViewLies)
{
    const double fixed[2] = {0.3, 0.6};
    zoom_path z = {64, 48, 2, {fixed[0], fixed[1]}, {0.5, 0.5}};
    // Frame n spans [p - fixed * w_n, p + (1 - fixed) * w_n) with p = 0
    // and w_n = 0.5^n per axis; column i lies at i / width of it.
    auto colour = [](double x, double y) {
        double r = 128 + 100 * sin(9 * x) * cos(7 * y), g = 128 + 90 * cos(11 * x + 5 * y);
        return (uint32_t)(r + 0.5) << 16 | (uint32_t)(g + 0.5) << 8 | 77u;
    };
    auto draw = [&](double scale, int w, int h) {
        std::vector<uint32_t> p((size_t)w * h);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                p[(size_t)j * w + i] = colour(((double)i / w - fixed[0]) * scale, ((double)j / h - fixed[1]) * scale);
        return p;
    };
    std::vector<uint32_t> from = draw(1, 64, 48), to = draw(0.5, 64, 48), out(64 * 48);
    between_frame(&z, from.data(), to.data(), 0, 4, out.data(), 64, 48);
    EXPECT_TRUE(out == from);
    for (int step = 1; step < 4; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        between_frame(&z, from.data(), to.data(), step, 4, out.data(), 64, 48);
        std::vector<uint32_t> want = draw(pow(0.5, step / 4.0), 64, 48);
        int worst = 0;
        for (size_t i = 0; i < out.size(); i++)
            for (int shift : {16, 8, 0})
                worst = std::max(worst, abs((int)(out[i] >> shift & 255) - (int)(want[i] >> shift & 255)));
        EXPECT_LE(worst, 4);
    }
}

}  // namespace
