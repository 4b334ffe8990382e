// The LZW check on its own, over any code stream: data it takes decodes in
// giflib to the same pixels, each inside the colour table, and a frame made
// around data it refuses is refused too.
#include "fuzz_check.h"
#include "giflib_read.h"
#include "zorvik_tools.h"

// The input: LZW minimum code size (2 to 8 from its low bits), colour
// table size, width and height, then the packed codes, which are cut into
// sub-blocks of `block` bytes.
struct lzw_case {
    int min_size;
    int table_bits;
    int width;
    int height;
    size_t block;
};

static std::string frame_around(const lzw_case &c, const std::string &image_data)
{
    const size_t entries = (size_t)2 << c.table_bits;
    std::string s = "GIF87a";
    s += (char)c.width;
    s += (char)(c.width >> 8);
    s += (char)c.height;
    s += (char)(c.height >> 8);
    s += (char)(0x80 | c.table_bits << 4 | c.table_bits);
    s += std::string(2, '\0');
    for (size_t i = 0; i < entries; i++)
        s += std::string(3, (char)i);
    s += std::string("\x2C\0\0\0\0", 5);
    s += (char)c.width;
    s += (char)(c.width >> 8);
    s += (char)c.height;
    s += (char)(c.height >> 8);
    s += '\0';
    return s + image_data + "\x3B";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5 || size > 16384)
        return 0;
    lzw_case c;
    c.min_size = 2 + data[0] % 7;
    c.table_bits = data[1] & 7;
    c.width = 1 + data[2] % 64;
    c.height = 1 + data[3] % 64;
    c.block = 1 + data[4] % 255;
    std::string image_data(1, (char)c.min_size);
    for (size_t at = 5; at < size; at += c.block) {
        size_t n = size - at < c.block ? size - at : c.block;
        image_data += (char)n;
        image_data.append((const char *)data + at, n);
    }
    image_data += '\0';

    const int colours = 2 << c.table_bits;
    const long npixels = (long)c.width * c.height;
    std::vector<unsigned char> pixels((size_t)npixels + 1, 0xEE);
    char fault[256];
    int r = lzw_decode((const unsigned char *)image_data.data(), image_data.size(), colours,
                       pixels.data(), npixels, fault, sizeof fault);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(pixels[(size_t)npixels] == 0xEE);
    pixels.pop_back();

    const std::string file = frame_around(c, image_data);
    gif_frame f;
    char why[256];
    FUZZ_CHECK(check_frame((const unsigned char *)file.data(), file.size(), &f, why, sizeof why) == r);
    if (r != 0)
        return 0;
    for (unsigned char p : pixels)
        FUZZ_CHECK(p < colours);
    giflib_image g = giflib_read((const unsigned char *)file.data(), file.size());
    FUZZ_CHECK(g.ok && g.width == c.width && g.height == c.height);
    FUZZ_CHECK(g.indexes == pixels);
    return 0;
}
