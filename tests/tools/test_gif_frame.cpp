// Checking stored frames and copying them into an animation, byte for byte.
#include "tool_test.h"
#include "zorvik_tools.h"

#include <gtest/gtest.h>
#include <memory>

static std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += (char)b;
    return s;
}

// The stored frame of a 1 x 1 buffer holding 0x0099AA: 41 bytes.
static const std::string tiny = "GIF87a" + bytes({
    0x01, 0x00, 0x01, 0x00, 0x91, 0x00, 0x00,                   // screen 1x1, table of 4
    0x00, 0x99, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // colour table
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01,  // image descriptor
    0x02, 0x02, 0x44, 0x01, 0x00,                                // code size, sub-block, terminator
    0x3B});

static std::string with(std::string s, size_t at, const std::string &b)
{
    return s.replace(at, b.size(), b);
}

// check_frame on an exact-size heap copy, so AddressSanitizer sees any read
// past the end of the file. The copy lives as long as the result, since the
// frame's fields point into it.
struct checked {
    int result;
    std::string fault;
    gif_frame f;
    std::unique_ptr<unsigned char[]> copy;
};

static checked check(const std::string &file)
{
    checked c;
    c.copy.reset(new unsigned char[file.size() ? file.size() : 1]);
    memcpy(c.copy.get(), file.data(), file.size());
    char why[256] = "";
    c.result = check_frame(c.copy.get(), file.size(), &c.f, why, sizeof why);
    c.fault = why;
    return c;
}

TEST(CheckFrame, FindsThePartsOfASoundFrame)
{
    checked c = check(tiny);
    ASSERT_EQ(c.result, 0) << c.fault;
    EXPECT_EQ(c.f.screen_width, 1);
    EXPECT_EQ(c.f.screen_height, 1);
    EXPECT_EQ(c.f.width, 1);
    EXPECT_EQ(c.f.height, 1);
    EXPECT_EQ(c.f.table, c.copy.get() + 13);
    EXPECT_EQ(c.f.table_bits, 1);
    EXPECT_EQ(std::string((const char *)c.f.data, c.f.data_len), bytes({2, 2, 0x44, 1, 0}));
    // Bytes after the trailer are not part of the image and do no harm.
    EXPECT_EQ(check(tiny + "junk").result, 0);
}

TEST(CheckFrame, NamesEachFault)
{
    const std::string no_global = tiny.substr(0, 10) + bytes({0x00, 0, 0}) + tiny.substr(25);
    const std::string with_local = no_global.substr(0, 22) + bytes({0x81}) + tiny.substr(13, 12) +
                                   no_global.substr(23);
    struct row {
        const char *what;
        std::string file;
        const char *fault;
    } rows[] = {
        {"empty file", "", "truncated in the header (0 bytes)"},
        {"cut in the signature", tiny.substr(0, 3), "truncated in the header (3 bytes)"},
        {"cut in the screen", tiny.substr(0, 12), "truncated in the header (12 bytes)"},
        {"cut in the colour table", tiny.substr(0, 20),
         "global colour table of 4 entries does not fit in the file"},
        {"cut after the colour table", tiny.substr(0, 25),
         "truncated before the image descriptor (byte 25)"},
        {"cut in the image descriptor", tiny.substr(0, 30),
         "truncated in the image descriptor (byte 25)"},
        {"cut before the code size", tiny.substr(0, 35), "truncated before the image data (byte 35)"},
        {"cut before the first sub-block", tiny.substr(0, 36),
         "sub-block chain runs off the end of the file (no block terminator)"},
        {"cut inside a sub-block", tiny.substr(0, 38),
         "sub-block chain runs off the end of the file (a block of 2 bytes at byte 36)"},
        {"cut before the terminator", tiny.substr(0, 39),
         "sub-block chain runs off the end of the file (no block terminator)"},
        {"cut before the trailer", tiny.substr(0, 40), "truncated: no trailer after the image data"},
        {"GIF89a signature", with(tiny, 0, "GIF89a"), "wrong signature: not a GIF87a file"},
        {"PNG signature", with(tiny, 0, "\x89PNG\r\n"), "wrong signature: not a GIF87a file"},
        {"sub-block longer than the file", with(tiny, 36, bytes({0xFF})),
         "sub-block chain runs off the end of the file (a block of 255 bytes at byte 36)"},
        {"global table too large", with(tiny, 10, bytes({0x97})),
         "global colour table of 256 entries does not fit in the file"},
        {"local table too large", with(tiny, 34, bytes({0x87})),
         "local colour table of 256 entries does not fit in the file"},
        {"no colour table at all", no_global, "no colour table"},
        {"screen without pixels", with(tiny, 6, bytes({0, 0})),
         "logical screen of 0x1 has no pixels"},
        {"image without pixels", with(tiny, 32, bytes({0, 0})), "image of 1x0 has no pixels"},
        {"image wider than the screen", with(tiny, 30, bytes({2})),
         "image of 2x1 at 0,0 does not fit the 1x1 screen"},
        {"image off the screen", with(tiny, 26, bytes({1})),
         "image of 1x1 at 1,0 does not fit the 1x1 screen"},
        {"extension where the image belongs", with(tiny, 25, bytes({0x21})),
         "no image descriptor at byte 25 (found 0x21)"},
        {"code size 0", with(tiny, 35, bytes({0})), "LZW minimum code size 0 is not from 2 to 8"},
        {"code size 9", with(tiny, 35, bytes({9})), "LZW minimum code size 9 is not from 2 to 8"},
        {"second image", with(tiny, 40, bytes({0x2C})), "holds more than one image"},
        {"no trailer", with(tiny, 40, bytes({0x00})),
         "no trailer after the image data (found 0x00 at byte 40)"},
    };
    for (const row &r : rows) {
        checked c = check(r.file);
        EXPECT_EQ(c.result, -1) << r.what;
        EXPECT_EQ(c.fault, r.fault) << r.what;
    }
    // A local table alone is enough, and it is the one that is copied.
    checked c = check(with_local);
    ASSERT_EQ(c.result, 0) << c.fault;
    EXPECT_EQ(c.f.table, c.copy.get() + 23);
    EXPECT_EQ(c.f.table_bits, 1);
}

TEST(CheckFrame, EveryTruncationOfAManyBlockFrameFails)
{
    const std::string file = giflib_frame(pattern_image(120, 90, 13, 3));
    ASSERT_GT(file.size(), 3 * 256u) << "the frame should span several sub-blocks";
    ASSERT_EQ(check(file).result, 0) << check(file).fault;
    for (size_t n = 0; n < file.size(); n++)
        ASSERT_EQ(check(file.substr(0, n)).result, -1) << "cut at " << n;
}

TEST(AnimationWriter, CopiesTheFrameUnderItsOwnColourTable)
{
    checked c = check(tiny);
    ASSERT_EQ(c.result, 0) << c.fault;
    const gif_frame &f = c.f;
    FILE *out = tmpfile();
    ASSERT_TRUE(out);
    ASSERT_EQ(write_animation_head(out, 1, 1), 0);
    ASSERT_EQ(write_animation_frame(out, &f, 4), 0);
    ASSERT_EQ(write_animation_tail(out), 0);
    std::string got(ftell(out), '\0');
    rewind(out);
    ASSERT_EQ(fread(got.data(), 1, got.size(), out), got.size());
    fclose(out);

    const std::string want =
        "GIF89a" + bytes({0x01, 0x00, 0x01, 0x00, 0x70, 0x00, 0x00}) +       // screen, no table
        bytes({0x21, 0xFF, 0x0B}) + "NETSCAPE2.0" + bytes({3, 1, 0, 0, 0}) + // loop for ever
        bytes({0x21, 0xF9, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}) +            // delay 4/100 s
        bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81}) +                        // local table of 4
        tiny.substr(13, 12) + bytes({0x02, 0x02, 0x44, 0x01, 0x00}) +
        bytes({0x3B});
    EXPECT_EQ(got, want);
}
