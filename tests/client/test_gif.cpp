// The GIF encoder: exact bytes for small buffers, and for large ones a
// round trip through giflib's decoder, compared pixel for pixel.
#include "zorvik_client.h"
#include "support.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned: a plain char of 0xAA may be negative, and c >> 4 would then
    // index before the digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The whole file lzw_compress writes for the buffer.
std::string encode(const pixel *buffer, int width, int height)
{
    FILE *f = tmpfile();
    if (!f)
        return "";
    EXPECT_EQ(lzw_compress(f, buffer, width, height), 0);
    long size = ftell(f);
    rewind(f);
    std::string bytes((size_t)size, '\0');
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        bytes.clear();
    fclose(f);
    return bytes;
}

std::string encode(const std::vector<pixel> &buffer, int width, int height)
{
    return encode(buffer.data(), width, height);
}

struct decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<pixel> pixels;
};

// Decodes with giflib, mapping every index through the colour table.
decoded giflib_decode(const std::string &bytes)
{
    decoded d;
    std::string dir = make_temp_dir();
    std::string path = dir + "/frame.gif";
    if (write_file(path, bytes) < 0) {
        remove_tree(dir);
        return d;
    }
    int err = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &err);
    // The file must hold a single image as large as the screen, with its indexes inside the colour
    // table; otherwise ok is false. An image's own table goes before the global one.
    if (gif && DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1) {
        const SavedImage &image = gif->SavedImages[0];
        const ColorMapObject *map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        d.width = image.ImageDesc.Width;
        d.height = image.ImageDesc.Height;
        d.ok = map != nullptr && d.width == gif->SWidth && d.height == gif->SHeight;
        for (long i = 0; d.ok && i < (long)d.width * d.height; i++) {
            int k = image.RasterBits[i];
            d.ok = k < map->ColorCount;
            if (d.ok) {
                const GifColorType &c = map->Colors[k];
                d.pixels.push_back((pixel)c.Red << 16 | (pixel)c.Green << 8 | c.Blue);
            }
        }
    }
    if (gif)
        DGifCloseFile(gif, &err);
    remove_tree(dir);
    return d;
}

void expect_round_trip(const std::vector<pixel> &buffer, int width, int height)
{
    decoded d = giflib_decode(encode(buffer, width, height));
    // ASSERT leaves this helper, not the test that called it, so a loop over frames goes on to the
    // next one.
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
    EXPECT_TRUE(d.pixels == buffer) << width << "x" << height << " decodes to other pixels";
}

// The image data of a file: where it starts, the sub-block lengths, the
// bytes they carry, and what follows the last of them.
struct image_data {
    int bits = 0;
    std::vector<int> block_lengths;
    std::string bytes;
    std::string tail;
};

image_data split_image_data(const std::string &file)
{
    image_data d;
    if (file.size() < 13)
        return d;
    // With flags 0x91 the low bits are 1, so the table takes 3 << 2 = 12 bytes for 4 colours. The
    // 13 bytes before it and the 10 of the image descriptor after it put the code size at 13 + 12
    // + 10 = 35.
    int table = 3 << (((unsigned char)file[10] & 7) + 1);
    size_t pos = 13 + table + 10;
    if (file.size() <= pos)
        return d;
    d.bits = (unsigned char)file[pos++];
    // A zero length ends the data. In a cut file the last length can exceed the bytes present:
    // substr takes what there is, pos passes the end and the tail is empty.
    while (pos < file.size() && file[pos] != 0) {
        int len = (unsigned char)file[pos];
        d.block_lengths.push_back(len);
        d.bytes += file.substr(pos + 1, len);
        pos += 1 + len;
    }
    d.tail = pos < file.size() ? file.substr(pos) : "";
    return d;
}

struct lzw_code {
    int value, width;
};

// Reads the codes at the widths a standard decoder uses, up to and
// including the end code, or until the bits run out (`ran_out`).
std::vector<lzw_code> read_codes(const image_data &d, bool *ran_out)
{
    std::vector<lzw_code> codes;
    const int clear = 1 << d.bits, end = clear + 1;
    int width = d.bits + 1, running = clear + 2;
    size_t bit = 0, total = d.bytes.size() * 8;
    *ran_out = false;
    for (;;) {
        if (bit + width > total) {
            *ran_out = true;
            return codes;
        }
        int value = 0;
        // Codes are packed from the low bit of each byte up: 44 01 read at 3 bits gives 4, 0, 5,
        // that is clear, the first colour and end.
        for (int i = 0; i < width; i++, bit++)
            value |= (((unsigned char)d.bytes[bit / 8] >> (bit % 8)) & 1) << i;
        codes.push_back({value, width});
        if (value == end)
            return codes;
        // running follows the decoder's next free code, and the width grows once it passes
        // 2^width. With 2 colour bits it starts at 6 with 3-bit codes; three data codes make it 9
        // > 8, so the fourth is read at 4 bits. The width stops at 12, and a clear code starts
        // both over.
        if (value == clear) {
            width = d.bits + 1;
            running = clear + 2;
        } else if (running < 4097 && ++running > (1 << width) && width < 12) {
            width++;
        }
    }
}

// A reproducible mix of runs and noise over `ncolours` colours.
std::vector<pixel> varied_frame(long npixels, int ncolours, uint32_t seed)
{
    std::vector<pixel> out;
    uint32_t s = seed;
    while ((long)out.size() < npixels) {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same frame on any machine. The
        // sub-block test below depends on this exact sequence for its size.
        s = s * 1664525u + 1013904223u;
        pixel colour = 0x010101u * ((s >> 8) % ncolours);
        // Top four bits below 12, so 12 values of 16, give a single pixel; otherwise the run is 0
        // to 39 long. A run of 0 adds nothing and the loop draws again.
        long run = (s >> 28) < 12 ? 1 : (s >> 20) % 40;
        for (long i = 0; i < run && (long)out.size() < npixels; i++)
            out.push_back(colour);
    }
    return out;
}

TEST(GifEncoder, SmallBuffersByteForByte)
{
    struct row {
        std::vector<pixel> pixels;
        int width, height;
        const char *file;
    };
    // Colours enter the table in the order they first appear. In the 2 by 2 picture the codes are
    // 4, 0, 0, 1 at 3 bits, then 0 and 5 at 4 bits: 20 bits, so 3 bytes, 04 02 05.
    const row rows[] = {
        {{0x0099AA}, 1, 1,
         "47 49 46 38 37 61 01 00 01 00 91 00 00 00 99 AA 00 00 00 00 00 00 00 00 00 "
         "2C 00 00 00 00 01 00 01 00 01 02 02 44 01 00 3B"},
        {{0xAA3300, 0xAA3300, 0x000033, 0xAA3300}, 2, 2,
         "47 49 46 38 37 61 02 00 02 00 91 00 00 AA 33 00 00 00 33 00 00 00 00 00 00 "
         "2C 00 00 00 00 02 00 02 00 01 02 03 04 02 05 00 3B"},
    };
    for (const row &r : rows)
        EXPECT_EQ(hex(encode(r.pixels, r.width, r.height)), r.file);
}

TEST(GifEncoder, ColourBitsFlagsAndTableSize)
{
    struct row {
        int colours, palette_bits, flags, entries;
    };
    // palette_bits is the bit length of the colour count, held to 8: 3 gives 2, 4 gives 3, and 256
    // would give 9. The table has 2^palette_bits entries but at least 4, and the low 3 bits of the
    // flags are one less than its exponent, so 8 entries give 0xA2.
    const row rows[] = {
        {1, 1, 0x91, 4},   {2, 2, 0x91, 4},   {3, 2, 0x91, 4},    {4, 3, 0xA2, 8},
        {7, 3, 0xA2, 8},   {8, 4, 0xB3, 16},  {13, 4, 0xB3, 16},  {16, 5, 0xC4, 32},
        {128, 8, 0xF7, 256}, {255, 8, 0xF7, 256}, {256, 8, 0xF7, 256},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.colours);
        std::vector<pixel> buffer;
        // Colours go in from bright to dark, so a table sorted upwards by value would not match
        // buffer[k] below.
        for (int i = 0; i < r.colours; i++)
            buffer.push_back(0x010101u * (pixel)(r.colours - 1 - i));
        pixel palette[256];
        int n = -1;
        EXPECT_EQ(compute_palette((long)buffer.size(), buffer.data(), palette, &n), r.palette_bits);
        EXPECT_EQ(n, r.colours);

        std::string file = encode(buffer, r.colours, 1);
        const int bits = (r.flags & 7) + 1;
        const size_t t = 3 * r.entries;
        // Guards the fixed offsets read below, the last of which is the code size at 23 + t. For 4
        // entries t is 12, which puts the image separator at 25.
        ASSERT_GT(file.size(), 24 + t);
        EXPECT_EQ((unsigned char)file[10], r.flags);
        EXPECT_EQ((unsigned char)file[13 + t], 0x2C);
        EXPECT_EQ((unsigned char)file[22 + t], bits - 1);
        EXPECT_EQ((unsigned char)file[23 + t], bits);
        for (int k = 0; k < r.entries; k++) {
            pixel want = k < r.colours ? buffer[k] : 0;
            pixel got = (pixel)(unsigned char)file[13 + 3 * k] << 16 |
                        (pixel)(unsigned char)file[14 + 3 * k] << 8 | (unsigned char)file[15 + 3 * k];
            EXPECT_EQ(got, want) << "table entry " << k;
        }
        bool ran_out;
        std::vector<lzw_code> codes = read_codes(split_image_data(file), &ran_out);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0].value, r.entries) << "the data starts with a clear code";
        EXPECT_EQ(codes[0].width, bits + 1);
        expect_round_trip(buffer, r.colours, 1);
    }
}

TEST(GifEncoder, ByteWriters)
{
    struct row {
        int word;
        const char *text;
        const char *bytes;
    };
    // Words go out low byte first and keep the low 16 bits: 0x7FFFABCD becomes CD AB, and -1
    // becomes FF FF. Texts are written without their ending zero.
    const row rows[] = {
        {0, "", "00 00"},
        {0x1234, "GIF87a", "34 12 47 49 46 38 37 61"},
        {0x7FFFABCD, "a", "CD AB 61"},
        {-1, "xy", "FF FF 78 79"},
    };
    for (const row &r : rows) {
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(write_word(f, r.word), 0);
        EXPECT_EQ(write_chars(f, r.text), 0);
        long size = ftell(f);
        rewind(f);
        std::string got((size_t)size, '\0');
        ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
        fclose(f);
        EXPECT_EQ(hex(got), r.bytes);
    }

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    write_chars(f, std::string(300, 'z').c_str());
    EXPECT_EQ(ftell(f), 255) << "a text is cut at 255 characters";
    fclose(f);
}

TEST(GifEncoder, LargeFramesClearTheTableAndDecodeExactly)
{
    struct row {
        int width, height, colours;
        uint32_t seed;
        int min_clears;
    };
    const row rows[] = {
        {1000, 700, 13, 1, 15},
        {512, 512, 256, 2, 15},
        {777, 301, 4, 3, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.colours);
        std::vector<pixel> buffer = varied_frame((long)r.width * r.height, r.colours, r.seed);
        std::string file = encode(buffer, r.width, r.height);
        image_data d = split_image_data(file);
        ASSERT_FALSE(d.block_lengths.empty());
        for (size_t i = 0; i + 1 < d.block_lengths.size(); i++)
            ASSERT_EQ(d.block_lengths[i], 255) << "sub-block " << i;
        EXPECT_EQ(hex(d.tail), "00 3B");

        bool ran_out;
        std::vector<lzw_code> codes = read_codes(d, &ran_out);
        int clears = 0;
        const int clear = 1 << d.bits;
        // Starts at 1 to pass over the clear code that opens the data.
        for (size_t i = 1; i < codes.size(); i++) {
            if (codes[i].value != clear)
                continue;
            clears++;
            // The table is cleared once codes are 12 bits wide, and the clear code itself still
            // goes out at 12 bits. The code after it is back at d.bits + 1, which is 9 for 256
            // colours.
            EXPECT_EQ(codes[i - 1].width, 12);
            EXPECT_EQ(codes[i].width, 12);
            ASSERT_LT(i + 1, codes.size());
            EXPECT_EQ(codes[i + 1].width, d.bits + 1);
        }
        EXPECT_GE(clears, r.min_clears);
        expect_round_trip(buffer, r.width, r.height);
    }
}

// Image data whose last sub-block is full: the terminator follows it with no
// empty sub-block in between.
TEST(GifEncoder, DataEndingOnASubBlockBoundary)
{
    // These sizes and this seed make exactly 15 * 255 = 3825 bytes of data. A change to
    // varied_frame or to the codes the encoder picks needs a new combination.
    const int width = 214, height = 104;
    std::vector<pixel> buffer = varied_frame((long)width * height, 13, 7);
    std::string file = encode(buffer, width, height);
    image_data d = split_image_data(file);
    ASSERT_FALSE(d.block_lengths.empty());
    EXPECT_EQ(d.block_lengths.size(), 15u);
    EXPECT_EQ(d.block_lengths.back(), 255);
    EXPECT_EQ(hex(d.tail), "00 3B");
    expect_round_trip(buffer, width, height);
}

// When the final code leaves the next code at 2^width, a decoder reads the
// end code one bit wider: from the fill bit, or, on a byte boundary, it runs
// out of data. Either way every pixel is already decoded.
TEST(GifEncoder, EndCodeAfterADecoderWidening)
{
    std::vector<pixel> source = varied_frame(3000, 5, 11);
    int widened_with_fill = 0, ran_out_on_boundary = 0;
    for (int len = 1; len <= 3000; len++) {
        std::vector<pixel> buffer(source.begin(), source.begin() + len);
        std::string file = encode(buffer, len, 1);
        image_data d = split_image_data(file);
        bool ran_out;
        std::vector<lzw_code> codes = read_codes(d, &ran_out);
        ASSERT_GE(codes.size(), 2u);
        const lzw_code &last = codes.back();
        // When the bits run out, the last code read isn't the end code. Otherwise a wider end code
        // shows the step: 9 written at 5 bits is still 9 when read at 6, provided the next bit is
        // 0.
        bool widened = ran_out || last.width != codes[codes.size() - 2].width;
        if (!widened)
            continue;
        if (ran_out)
            ran_out_on_boundary++;
        else
            widened_with_fill++;
        SCOPED_TRACE(len);
        EXPECT_TRUE(ran_out || last.value == (1 << d.bits) + 1);
        expect_round_trip(buffer, len, 1);
    }
    // Both ways must have come up, or the loop has checked nothing of them.
    EXPECT_GT(widened_with_fill, 0);
    EXPECT_GT(ran_out_on_boundary, 0);
}

TEST(GifEncoder, ColoursBeyondTheTableTakeTheNearestEntry)
{
    // These 256 greens fill the table, so the colours added after them get no entry. All entries
    // have red and blue 0, so green decides which is nearest: 0x010203 goes to 0x000200.
    std::vector<pixel> buffer;
    for (pixel g = 0; g < 256; g++)
        buffer.push_back(g << 8);
    struct row {
        pixel colour, decodes_as;
    };
    const row extra[] = {
        {0x050A00, 0x000A00},
        {0x0300FF, 0x000000},
        {0xFFFF00, 0x00FF00},
        {0x010203, 0x000200},
    };
    std::vector<pixel> expected = buffer;
    for (const row &r : extra) {
        buffer.push_back(r.colour);
        expected.push_back(r.decodes_as);
    }
    std::string file = encode(buffer, (int)buffer.size(), 1);
    EXPECT_EQ((unsigned char)file[10], 0xF7);
    decoded d = giflib_decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.pixels == expected);
}

// Sizes the 16-bit fields can't hold, or with no pixels: a well-formed
// 0 x 0 picture, and the buffer is never touched (it is null here).
TEST(GifEncoder, SizesWithoutADrawablePicture)
{
    // The 2C near the end is data, not a second image separator: its low 3 bits hold clear, 4, and
    // the next 3 hold end, 5. The table keeps its smallest size, 4 zero entries.
    const char *empty_picture =
        "47 49 46 38 37 61 00 00 00 00 91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "2C 00 00 00 00 00 00 00 00 01 02 01 2C 00 3B";
    // 65536 is one past what a 16-bit field holds; 65535 is still drawn, as the last check shows
    // for the width.
    const int sizes[][2] = {{0, 0}, {0, 10}, {10, 0}, {-1, 5}, {5, -3}, {65536, 1}, {1, 65536}, {70000, 70000}};
    for (const auto &s : sizes)
        EXPECT_EQ(hex(encode(nullptr, s[0], s[1])), empty_picture) << s[0] << "x" << s[1];

    std::vector<pixel> widest(65535, 0x0000AA);
    expect_round_trip(widest, 65535, 1);
}

// A stream that takes at most `per_call` bytes per write, and nothing at
// all once `limit` bytes have gone through.
struct stingy_sink {
    std::string bytes;
    size_t per_call;
    size_t limit;
    int zero_writes;
};

ssize_t stingy_write(void *cookie, const char *buf, size_t size)
{
    stingy_sink *s = (stingy_sink *)cookie;
    // With 64 per call and a limit of 1000, fifteen full writes take 960 bytes and the next takes
    // 40. The write after that gets 0, which zero_writes counts.
    size_t n = size < s->per_call ? size : s->per_call;
    if (s->bytes.size() + n > s->limit)
        n = s->limit - s->bytes.size();
    if (n == 0 && ++s->zero_writes > 1000)
        n = size;   // a runaway retry loop: let it finish so the test can fail
    s->bytes.append(buf, n);
    return (ssize_t)n;
}

std::string encode_through(stingy_sink *sink, const std::vector<pixel> &buffer, int width, int height)
{
    // The order is read, write, seek, close. With no close function fclose leaves the sink alone,
    // so the caller can still look at its fields.
    cookie_io_functions_t io = {nullptr, stingy_write, nullptr, nullptr};
    FILE *f = fopencookie(sink, "w", io);
    if (!f)
        return "";
    // Without a buffer the encoder's own writes reach the sink, so it meets the short counts
    // itself. setvbuf has to come before any output on the stream.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(lzw_compress(f, buffer.data(), width, height), 0);
    fclose(f);
    return sink->bytes;
}

TEST(GifEncoder, ShortWritesCarryOnWhereTheyStopped)
{
    const int width = 300, height = 200;
    std::vector<pixel> buffer = varied_frame((long)width * height, 13, 5);
    const std::string whole = encode(buffer, width, height);
    for (size_t per_call : {1, 7, 100, 254}) {
        // A limit of (size_t)-1 is out of reach, so here the writes are short but don't stall.
        stingy_sink sink = {"", per_call, (size_t)-1, 0};
        EXPECT_TRUE(encode_through(&sink, buffer, width, height) == whole) << per_call;
    }
}

TEST(GifEncoder, AStalledStreamEndsTheEncoding)
{
    const int width = 300, height = 200;
    std::vector<pixel> buffer = varied_frame((long)width * height, 13, 5);
    const std::string whole = encode(buffer, width, height);
    // For 13 colours the header and a 16-entry table take 13 + 48 = 61 bytes, so 0, 10 and 60
    // stall before the image descriptor, and 1000 and 5000 beyond it.
    for (size_t limit : {0, 10, 60, 1000, 5000}) {
        stingy_sink sink = {"", 64, limit, 0};
        std::string got = encode_through(&sink, buffer, width, height);
        EXPECT_EQ(got, whole.substr(0, limit)) << limit;
        // The bound of 200 lies well under the 1000 refusals after which the sink gives in.
        EXPECT_LE(sink.zero_writes, 200) << "the encoder kept writing to a stalled stream";
    }
}

// Every buffer the renderer makes in these frames decodes back unchanged.
TEST(GifEncoder, RendererFramesRoundTrip)
{
    const calc_params frames[] = {
        {640, 480, -2.0, 1.0, -1.0, 1.0, 100},
        {160, 120, -0.7500, -0.7350, 0.0950, 0.10625, 500},
        {64, 48, -2.0, 1.0, -1.0, 1.0, 2},
        {40, 30, -2.0, 1.0, -1.0, 1.0, -7},
        {33, 17, -2.0, 1.0, -1.0, 1.0, 1},
    };
    for (const calc_params &c : frames) {
        std::vector<pixel> buffer((size_t)c.width * c.height);
        // What zorvik_calc prints is captured and dropped, to keep it out of the test's output.
        testing::internal::CaptureStdout();
        zorvik_calc(buffer.data(), &c);
        testing::internal::GetCapturedStdout();
        SCOPED_TRACE(c.count);
        expect_round_trip(buffer, c.width, c.height);
    }
}

}   // namespace
