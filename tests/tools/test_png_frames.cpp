// zorvik_animate over a plan of PNG frames: the format from the plan's
// record, a GIF whose frames keep every colour they can and are reduced to
// 256 where they have more (read back with giflib), and damaged or foreign
// PNG files refused as a damaged GIF is.
#include "image_compare.h"
#include "tool_test.h"
#include "zorvik_tools.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

std::string png_name(int n)
{
    char name[64];
    snprintf(name, sizeof name, "frames/frame%05d.png", n);
    return name;
}

std::set<uint32_t> colours_of(const test_image &img)
{
    return std::set<uint32_t>(img.rgb.begin(), img.rgb.end());
}

picture as_picture(const test_image &img)
{
    return {img.width, img.height, img.rgb};
}

const char *png_record = "# The plan that made the ledger beside this file.\nWIDTH 64\nHEIGHT 48\nFRAME_FORMAT PNG\n";

struct PngFrames : frames_dir_test {
    std::vector<test_image> images;

    void store(const std::vector<test_image> &frames)
    {
        images = frames;
        std::string ledger;
        for (size_t n = 0; n < frames.size(); n++) {
            ASSERT_EQ(write_file(dir + "/" + png_name((int)n), png_frame(frames[n])), 0);
            ledger += (char)LEDGER_DONE;
        }
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
        ASSERT_EQ(write_file(dir + "/frames/" PLAN_RECORD_NAME, png_record), 0);
    }
    tool_result animate(const std::vector<std::string> &args)
    {
        return run_tool(ZORVIK_ANIMATE_BIN, args, dir);
    }
};

std::string reduced_line(int reduced, int of)
{
    return "reduced " + std::to_string(reduced) + " of the " + std::to_string(of) +
           " PNG frames to the 256 colours a GIF frame holds; an OUTPUT ending in .mp4 or .webm keeps "
           "every colour\n";
}

// Frames of 256 colours or fewer go in exactly; one of thousands comes out
// in at most 256 close to its own, and the run says how many were reduced.
TEST_F(PngFrames, JoinedIntoAGif)
{
    store({pattern_image(64, 48, 100, 0), ramp_image(64, 48, 1), pattern_image(64, 48, 256, 2)});
    ASSERT_GT(colours_of(images[1]).size(), 2000u);
    // A GIF of another run lying where a GIF plan's frame would be is
    // not this plan's frame.
    ASSERT_EQ(write_file(dir + "/frames/frame00001.gif", giflib_frame(pattern_image(64, 48, 3, 9))), 0);
    tool_result r = animate({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reduced_line(1, 3) + "wrote animation.gif: 3 frames of 64x48, 4/100 s each\n");

    decoded_gif d = giflib_decode(read_file(dir + "/animation.gif"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.loop_count, 0);
    ASSERT_EQ(d.frames.size(), 3u);
    EXPECT_TRUE(d.frames[0].image.rgb == images[0].rgb);
    EXPECT_TRUE(d.frames[2].image.rgb == images[2].rgb);
    const test_image &reduced = d.frames[1].image;
    ASSERT_EQ(reduced.rgb.size(), images[1].rgb.size());
    EXPECT_LE(colours_of(reduced).size(), 256u);
    EXPECT_GT(colours_of(reduced).size(), 200u);
    for (int shift : {16, 8, 0})
        EXPECT_GE(channel_psnr(as_picture(reduced), as_picture(images[1]), shift), 32.0) << shift;

    // Without the record saying so, the frames are GIFs, as before PNG.
    unlink((dir + "/frames/" PLAN_RECORD_NAME).c_str());
    r = animate({"b.gif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zorvik_animate: frame 0: frames/frame00000.gif: No such file or directory\n");
}

TEST(ReduceColours, TheMostAGifHolds)
{
    struct row {
        const char *what;
        test_image image;
        int reduced;
    } rows[] = {
        {"one colour", pattern_image(40, 30, 1, 0), 0},
        {"256 colours", pattern_image(40, 30, 256, 1), 0},
        {"257 colours", pattern_image(90, 70, 257, 1), 1},
        {"ramps", ramp_image(90, 70, 3), 1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        std::vector<uint32_t> rgb = w.image.rgb;
        EXPECT_EQ(reduce_colours(rgb.data(), (long)rgb.size()), w.reduced);
        if (!w.reduced) {
            EXPECT_TRUE(rgb == w.image.rgb);
            continue;
        }
        std::set<uint32_t> kept(rgb.begin(), rgb.end());
        EXPECT_LE(kept.size(), 256u);
        // Every colour left is near the pixel's own.
        int worst = 0;
        for (size_t i = 0; i < rgb.size(); i++)
            for (int shift : {16, 8, 0})
                worst = std::max(worst, abs((int)(rgb[i] >> shift & 255) - (int)(w.image.rgb[i] >> shift & 255)));
        EXPECT_LE(worst, 40);
        // And the same frame is always reduced to the same colours.
        std::vector<uint32_t> again = w.image.rgb;
        reduce_colours(again.data(), (long)again.size());
        EXPECT_TRUE(again == rgb);
    }
}

// Each row damages frame 2 of 5; the run stops with one line naming the
// frame and the fault, for a GIF and a video alike, and --skip leaves it out.
TEST_F(PngFrames, DamagedFrames)
{
    std::vector<test_image> frames;
    for (int n = 0; n < 5; n++)
        frames.push_back(pattern_image(40, 30, 9 + n, n));
    store(frames);
    const std::string path = dir + "/" + png_name(2);
    const std::string good = read_file(path);
    const std::string file = "frames/frame00002.png: ";
    // The last byte of the IDAT chunk's CRC, just before IEND's 12 bytes.
    std::string bad_crc = good;
    bad_crc[good.size() - 13] = (char)~bad_crc[good.size() - 13];
    std::string huge = good;
    huge[17] = 1;   // IHDR's width 65536 + 40
    // An 8-bit RGBA PNG, which libpng reads but no client writes.
    std::string rgba;
    {
        png_image image = {};
        image.version = PNG_IMAGE_VERSION;
        image.width = 40;
        image.height = 30;
        image.format = PNG_FORMAT_RGBA;
        std::vector<unsigned char> pixels(40 * 30 * 4, 200);
        png_alloc_size_t size = 0;
        ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
        rgba.resize(size);
        ASSERT_TRUE(png_image_write_to_memory(&image, &rgba[0], &size, 0, pixels.data(), 0, nullptr));
    }
    struct row {
        const char *what;
        std::string contents;   // empty: the file is removed
        std::string error;
    } rows[] = {
        {"cut in the signature", good.substr(0, 5), file + "truncated or damaged before its size (5 bytes)"},
        {"cut in the image data", good.substr(0, good.size() / 2),
         file + "truncated: the PNG ends at byte " + std::to_string(good.size() / 2) + ", before its IEND"},
        {"cut before the end", good.substr(0, good.size() - 1),
         file + "truncated: the PNG ends at byte " + std::to_string(good.size() - 1) + ", before its IEND"},
        {"a GIF", giflib_frame(frames[2]), file + "wrong signature: not a PNG file"},
        {"a CRC flipped", bad_crc, file + "not a whole 8-bit RGB PNG frame of 40x30"},
        {"RGBA", rgba, file + "not a whole 8-bit RGB PNG frame of 40x30"},
        {"a size no frame has", huge, file + "a size of 65576x30, which no frame has"},
        {"other size", png_frame(pattern_image(41, 30, 13, 2)), file + "41x30, unlike the 40x30 of frame 0"},
        {"missing file", "", file + "No such file or directory"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        if (w.contents.empty())
            unlink(path.c_str());
        else
            ASSERT_EQ(write_file(path, w.contents), 0);
        for (const char *output : {"a.gif", "a.mp4"}) {
            tool_result r = animate({output});
            EXPECT_EQ(r.status, 1) << output;
            EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "zorvik_animate: frame 2: " + w.error + "\n");
        }
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));

        tool_result r = animate({"--skip", "new.gif"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, reduced_line(0, 4) + "wrote new.gif: 4 frames of 40x30, 4/100 s each\nskipped 1 of 5 frames\n");
        EXPECT_EQ(r.err, "zorvik_animate: skipping frame 2: " + w.error + "\n");
        decoded_gif d = giflib_decode(read_file(dir + "/new.gif"));
        ASSERT_EQ(d.frames.size(), 4u);
        const int kept[] = {0, 1, 3, 4};
        for (int i = 0; i < 4; i++)
            EXPECT_TRUE(d.frames[i].image.rgb == frames[kept[i]].rgb) << i;
        unlink((dir + "/new.gif").c_str());
    }
}

}  // namespace
