// Which frames the check picks, and when two stored frames count as the
// same frame: GIF frames byte for byte, PNG frames by decoded pixels, so a
// PNG deflated another way but with the same pixels agrees.
#include "zorvik_server.h"
#include "support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <string>
#include <vector>

namespace {

// A 4x3 RGB PNG of `rgb`.
std::string png_of(const std::vector<unsigned char> &rgb)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 3;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::string bytes(size, '\0');
    png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}

}  // namespace

TEST(Verify, SamePixelsAgreeWhateverTheBytes)
{
    std::string dir = make_temp_dir();
    std::vector<unsigned char> rgb(4 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = (unsigned char)(i * 37);
    std::vector<unsigned char> other = rgb;
    other[5] ^= 1;
    std::string a = png_of(rgb);
    // The same pixels in other bytes: a text chunk before the end.
    const std::string text("tEXta\0b", 7);
    uLong crc = crc32(0, (const Bytef *)text.data(), (uInt)text.size());
    std::string chunk = std::string("\0\0\0\x03", 4) + text;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += (char)(crc >> shift);
    std::string b = a.substr(0, a.size() - 12) + chunk + a.substr(a.size() - 12);
    write_file(dir + "/a.png", a);
    write_file(dir + "/b.png", b);
    write_file(dir + "/c.png", png_of(other));
    struct row {
        const char *x, *y;
        frame_format format;
        int equal;
    };
    const row rows[] = {
        {"a.png", "a.png", FRAME_PNG, 1},
        {"a.png", "b.png", FRAME_PNG, 1},
        {"a.png", "b.png", FRAME_GIF, 0},  // a GIF's bytes follow from its pixels
        {"a.png", "c.png", FRAME_PNG, 0},
        {"a.png", "missing.png", FRAME_PNG, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(frames_equal((dir + "/" + r.x).c_str(), (dir + "/" + r.y).c_str(), r.format), r.equal)
            << r.x << " " << r.y;
    remove_tree(dir);
}

TEST(Verify, PicksAboutItsShareByFrameNumberAlone)
{
    for (int percent : {0, 5, 10, 100}) {
        int picked = 0;
        for (int n = 0; n < 100000; n++)
            picked += verify_picks(n, percent);
        EXPECT_NEAR(picked, 1000 * percent, 300) << percent;
    }
    EXPECT_EQ(verify_picks(12345, 10), verify_picks(12345, 10));
}
