// Checking stored frames and copying them into an animation, byte for byte.
#include "tool_test.h"
#include "zorvik_client.h"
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
         "image of 2x1 at 0,0 does not cover the 1x1 screen"},
        {"image off the screen", with(tiny, 26, bytes({1})),
         "image of 1x1 at 1,0 does not cover the 1x1 screen"},
        // A smaller image inside the screen would let the frame before
        // show through around it.
        {"image smaller than the screen", with(tiny, 6, bytes({2})),
         "image of 1x1 at 0,0 does not cover the 2x1 screen"},
        {"small image placed inside a large screen",
         with(with(tiny, 6, bytes({0x40, 1, 0xF0, 0})), 26, bytes({100, 0, 100, 0})),
         "image of 1x1 at 100,100 does not cover the 320x240 screen"},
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

// Image data from (code, width) pairs, packed least significant bit first
// into sub-blocks of at most `block` bytes.
struct code_bits {
    int code;
    int width;
};
static std::string image_data(int min_size, std::initializer_list<code_bits> codes, int block = 255)
{
    std::string packed;
    unsigned acc = 0;
    int nbits = 0;
    for (const code_bits &c : codes) {
        acc |= (unsigned)c.code << nbits;
        for (nbits += c.width; nbits >= 8; nbits -= 8, acc >>= 8)
            packed += (char)(acc & 0xFF);
    }
    if (nbits > 0)
        packed += (char)acc;
    std::string data(1, (char)min_size);
    for (size_t at = 0; at < packed.size(); at += (size_t)block) {
        std::string piece = packed.substr(at, (size_t)block);
        data += (char)piece.size() + piece;
    }
    return data + bytes({0});
}

// tiny with its 1 x 1 image replaced by a w x 1 one and these image data.
static std::string tiny_with(int w, const std::string &data)
{
    std::string s = with(tiny, 6, bytes({w, 0}));
    s = with(s, 30, bytes({w, 0}));
    return s.substr(0, 35) + data + bytes({0x3B});
}

struct decoded {
    int result;
    std::string fault;
    std::vector<unsigned char> pixels;
};

static decoded decode(const std::string &data, int colours, long npixels)
{
    decoded d;
    std::unique_ptr<unsigned char[]> copy(new unsigned char[data.size() ? data.size() : 1]);
    memcpy(copy.get(), data.data(), data.size());
    d.pixels.assign((size_t)npixels, 0xEE);
    char why[256] = "";
    d.result = lzw_decode(copy.get(), data.size(), colours, d.pixels.data(), npixels, why, sizeof why);
    d.fault = why;
    return d;
}

// Codes the encoder rarely writes but a decoder must take: a string made
// of its own first pixel, codes split across sub-blocks, codes after the
// width grows, a clear code in the middle, and no leading clear code.
TEST(LzwDecode, EveryCodeMakesItsString)
{
    struct row {
        const char *what;
        std::string data;
        int colours;
        std::vector<unsigned char> pixels;
    } rows[] = {
        {"single pixel", image_data(2, {{4, 3}, {1, 3}, {5, 3}}), 4, {1}},
        {"no leading clear code", image_data(2, {{3, 3}, {5, 3}}), 4, {3}},
        {"a string of its own first pixel", image_data(2, {{4, 3}, {2, 3}, {6, 3}, {5, 3}}), 4,
         {2, 2, 2}},
        {"an earlier string", image_data(2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}), 4,
         {1, 2, 1, 2}},
        {"codes across one-byte sub-blocks", image_data(2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, 1),
         4, {1, 2, 1, 2}},
        {"clear code between pixels", image_data(2, {{4, 3}, {3, 3}, {0, 3}, {4, 3}, {1, 3}, {5, 3}}),
         4, {3, 0, 1}},
        {"code size 8", image_data(8, {{256, 9}, {200, 9}, {258, 9}, {257, 9}}), 256, {200, 200, 200}},
    };
    for (const row &r : rows) {
        decoded d = decode(r.data, r.colours, (long)r.pixels.size());
        EXPECT_EQ(d.result, 0) << r.what << ": " << d.fault;
        EXPECT_EQ(d.pixels, r.pixels) << r.what;
    }
}

// Every image giflib encodes, small or past the table's 4096 codes, decodes
// to the pixels giflib put in.
TEST(LzwDecode, GiflibFramesDecodeToTheirPixels)
{
    static const int sizes[][3] = {{1, 1, 1}, {16, 12, 7}, {97, 61, 13}, {300, 200, 256}, {640, 480, 2}};
    for (const auto &sz : sizes) {
        test_image img = pattern_image(sz[0], sz[1], sz[2], 3);
        checked c = check(giflib_frame(img));
        ASSERT_EQ(c.result, 0) << sz[0] << "x" << sz[1] << ": " << c.fault;
        const std::string data((const char *)c.f.data, c.f.data_len);
        decoded d = decode(data, 2 << c.f.table_bits, (long)img.rgb.size());
        ASSERT_EQ(d.result, 0) << d.fault;
        for (size_t i = 0; i < img.rgb.size(); i++) {
            const unsigned char *rgb = c.f.table + 3 * d.pixels[i];
            ASSERT_EQ((uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2], img.rgb[i])
                << sz[0] << "x" << sz[1] << " pixel " << i;
        }
    }
}

// Every frame the client's encoder writes passes the check, whatever its
// size and content: the end code included, which the encoder writes one
// bit narrower where its last string's entry would have widened the codes.
TEST(CheckFrame, TakesEveryFrameTheClientWrites)
{
    for (int colours : {1, 2, 3, 7}) {
        for (int w = 1; w <= 48; w += (w < 12 ? 1 : 5)) {
            for (int h = 1; h <= 40; h += (h < 12 ? 1 : 7)) {
                test_image img = pattern_image(w, h, colours, w + h);
                char *data = nullptr;
                size_t size = 0;
                FILE *out = open_memstream(&data, &size);
                lzw_compress(out, img.rgb.data(), w, h);
                fclose(out);
                checked c = check(std::string(data, size));
                free(data);
                ASSERT_EQ(c.result, 0) << w << "x" << h << " of " << colours << " colours: " << c.fault;
            }
        }
    }
}

// Image data whose blocks are sound but whose codes do not make the image.
TEST(CheckFrame, RefusesImageDataThatDoesNotMakeTheImage)
{
    // A 16 x 12 frame of 7 colours: LZW minimum code size 3, at byte 13 +
    // 24 + 10, its data in one sub-block from byte 49.
    const std::string good = giflib_frame(pattern_image(16, 12, 7, 1));
    ASSERT_EQ(check(good).result, 0) << check(good).fault;
    ASSERT_EQ(good[47], 3);
    const size_t data = 49, data_len = (unsigned char)good[48];
    ASSERT_GT(data_len, 20u);
    auto flipped = [&](size_t at) {
        std::string s = good;
        s[data + at] = (char)~s[data + at];
        return s;
    };
    std::string huge = with(good, 6, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    huge = with(huge, 13 + 24 + 5, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    struct row {
        const char *what;
        std::string file;
        const char *fault;
    } rows[] = {
        {"code size 3 made 2", with(good, 47, bytes({2})), "undefined LZW code 13 (next is 8)"},
        {"code size 3 made 8", with(good, 47, bytes({8})), "pixel value 8 is past the 8-colour table"},
        {"first data byte flipped", flipped(0), "undefined LZW code 15 (next is 10)"},
        {"a middle data byte flipped", flipped(data_len / 2), "undefined LZW code 115 (next is 69)"},
        {"last data byte flipped", flipped(data_len - 1), "undefined LZW code 126 (next is 118)"},
        {"65535 x 65535 over 16 x 12 pixels", huge, "image data ends after 192 of 4294836225 pixels"},
        {"end code first", tiny_with(1, image_data(2, {{4, 3}, {5, 3}})),
         "image data ends after 0 of 1 pixels"},
        {"end code one pixel early", tiny_with(2, image_data(2, {{4, 3}, {0, 3}, {5, 3}})),
         "image data ends after 1 of 2 pixels"},
        {"no end code", tiny_with(1, image_data(2, {{4, 3}, {0, 3}})),
         "image data has no end code after its 1 pixels"},
        {"one pixel too many", tiny_with(1, image_data(2, {{4, 3}, {0, 3}, {0, 3}, {5, 3}})),
         "image data holds more than its 1 pixels"},
        {"a string past the last pixel", tiny_with(3, image_data(2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}})),
         "image data holds more than its 3 pixels"},
        {"code not yet defined", tiny_with(2, image_data(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}})),
         "undefined LZW code 7 (next is 6)"},
        {"string code right after a clear", tiny_with(1, image_data(2, {{4, 3}, {6, 3}, {5, 3}})),
         "undefined LZW code 6 (next is 4)"},
        {"pixel past the colour table", tiny_with(1, image_data(3, {{8, 4}, {4, 4}, {9, 4}})),
         "pixel value 4 is past the 4-colour table"},
    };
    for (const row &r : rows) {
        checked c = check(r.file);
        EXPECT_EQ(c.result, -1) << r.what;
        EXPECT_EQ(c.fault, r.fault) << r.what;
    }
}
