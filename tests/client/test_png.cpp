// PNG frames: what the encoder writes is what libpng reads back, and the
// frame check takes exactly the whole frames of the right size.
#include "colouring.h"
#include "png_check.h"
#include "png_read.h"
#include "png_write.h"

#include <gtest/gtest.h>
#include <vector>

// Encodes one frame in memory and returns the bytes, failing the calling test with the encoder's
// reason if the write does not return 0. The stream allocates the buffer behind data, so it is
// copied into the vector and then freed here.
static std::vector<unsigned char> encode(const std::vector<pixel> &pixels, int width, int height)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    std::string reason;
    EXPECT_EQ(png_write_frame(out, pixels.data(), width, height, &reason), 0) << reason;
    // The close must come before data and size are read: open_memstream brings them up to date
    // only on a flush or a close.
    fclose(out);
    std::vector<unsigned char> bytes(data, data + size);
    free(data);
    return bytes;
}

// Repeatable noise: the same size and seed give the same pixels, so a failure can be reproduced.
// The unsigned arithmetic wraps by definition.
static std::vector<pixel> pattern(int width, int height, unsigned seed)
{
    std::vector<pixel> p((size_t)width * height);
    for (size_t k = 0; k < p.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after few steps, so the lowest eight are
        // dropped; the mask leaves a 24-bit value with the top byte clear, which the comparison
        // after decoding relies on.
        p[k] = (seed >> 8) & 0xFFFFFF;
    }
    return p;
}

TEST(Png, WhatIsWrittenIsWhatAViewerSees)
{
    for (auto [w, h] : {std::pair{1, 1}, {17, 5}, {160, 120}}) {
        // The seed follows from the size, 532 for 17 by 5 and 5080 for 160 by 120, so each size
        // gets its own noise.
        std::vector<pixel> pixels = pattern(w, h, (unsigned)(w * 31 + h));
        std::vector<unsigned char> bytes = encode(pixels, w, h);
        int dw = 0, dh = 0;
        EXPECT_EQ(decode_png(std::string(bytes.begin(), bytes.end()), &dw, &dh), pixels) << w << "x" << h;
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        EXPECT_TRUE(png_frame_whole(bytes.data(), bytes.size(), w, h));
        EXPECT_LE(bytes.size(), png_size_max(w, h));
        // Byte by byte, as an upload arrives.
        png_check c;
        // Feeding single bytes splits the file at every possible place, so the check has to carry
        // its state from call to call. The verdict is asked for after the last byte and before
        // png_check_end.
        png_check_start(&c, w, h);
        for (unsigned char b : bytes)
            png_check_feed(&c, &b, 1);
        EXPECT_TRUE(png_check_whole(&c));
        png_check_end(&c);
    }
}

TEST(Png, TheSamePixelsGiveTheSameFile)
{
    // Two separate encodings are compared, so anything that varies between calls, such as a time
    // written into the file, would fail here.
    std::vector<pixel> pixels = pattern(64, 48, 7);
    EXPECT_EQ(encode(pixels, 64, 48), encode(pixels, 64, 48));
}

// A PNG libpng writes with settings of its own choosing: not a frame.
static std::vector<unsigned char> foreign(int width, int height, int colour_type, int interlace)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, colour_type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_text text = {};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = (png_charp) "Comment";
    text.text = (png_charp) "hello";
    // Only the plain RGB file gets the text chunk. Each call below thus differs from a frame in
    // one chosen feature: RGBA, interlacing or the text. It has to be set before png_write_info,
    // which writes the chunks that precede the image data.
    if (colour_type == PNG_COLOR_TYPE_RGB && !interlace)
        png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    int channels = colour_type == PNG_COLOR_TYPE_RGBA ? 4 : 3;
    std::vector<unsigned char> row((size_t)width * channels, 0x40);
    // libpng answers 7 passes for Adam7 and 1 without interlacing. Every pass is given all the
    // rows, and libpng picks out the pixels that belong to it.
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; pass++)
        for (int j = 0; j < height; j++)
            png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(out);
    std::vector<unsigned char> bytes(data, data + size);
    free(data);
    return bytes;
}

TEST(Png, OnlyWholeFramesOfTheSizePass)
{
    const int w = 24, h = 10;
    std::vector<unsigned char> good = encode(pattern(w, h, 3), w, h);
    // The untouched file must pass first, or the refusals below would prove nothing about the
    // damage done to it.
    ASSERT_TRUE(png_frame_whole(good.data(), good.size(), w, h));
    struct row {
        const char *what;
        std::vector<unsigned char> bytes;
        int width, height;
    };
    std::vector<row> rows;
    rows.push_back({"other width", good, w + 1, h});
    rows.push_back({"other height", good, w, h - 1});
    // The cuts fall in different parts of the file: nothing at all, inside the 8-byte signature,
    // inside IHDR's data (bytes 16 to 28), inside the header of the chunk after it, and in the
    // middle. The closing IEND chunk takes 12 bytes, so 13 off also costs the previous chunk its
    // last CRC byte, and 1 off leaves IEND's CRC short.
    for (size_t cut : {size_t(0), size_t(7), size_t(20), size_t(40), good.size() / 2, good.size() - 13, good.size() - 1})
        rows.push_back({"truncated", std::vector<unsigned char>(good.begin(), good.begin() + (long)cut), w, h});
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    rows.push_back({"a byte after the end", longer, w, h});
    std::vector<unsigned char> flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    rows.push_back({"a changed byte in the image data", flipped, w, h});
    std::vector<unsigned char> crc = good;
    // The offset is the 8-byte signature, 8 bytes of length and type, and IHDR's 13 data bytes:
    // byte 29, the first of the CRC. The header's values themselves stay correct.
    crc[8 + 8 + 13] ^= 1;
    rows.push_back({"IHDR's CRC", crc, w, h});
    rows.push_back({"RGBA", foreign(w, h, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE), w, h});
    rows.push_back({"interlaced", foreign(w, h, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7), w, h});
    rows.push_back({"a text chunk", foreign(w, h, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE), w, h});
    // The bytes after the GIF signature give 24 by 10 in little-endian order, so the size matches
    // the frame and only the format is wrong.
    const unsigned char gif[] = "GIF87a\x18\x00\x0a\x00";
    rows.push_back({"a GIF", std::vector<unsigned char>(gif, gif + sizeof gif), w, h});
    for (const row &r : rows)
        EXPECT_FALSE(png_frame_whole(r.bytes.data(), r.bytes.size(), r.width, r.height)) << r.what;
}

TEST(Png, TheSizeBoundHoldsForNoise)
{
    // Noise does not deflate: the stored form is what the bound allows for.
    std::vector<pixel> pixels = pattern(640, 480, 11);
    std::vector<unsigned char> bytes = encode(pixels, 640, 480);
    EXPECT_LE(bytes.size(), png_size_max(640, 480));
    // The bound itself must stay tight: 921600 bytes of raw pixels plus 6144, so less than 927744.
    EXPECT_LT(png_size_max(640, 480), 640u * 480 * 3 + 640 * 480 / 50);
}
