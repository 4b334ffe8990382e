// The whole-frame check: which byte strings are one whole GIF of a given
// screen, fed at once or in pieces, and stored files.
#include "support.h"
#include "zorvik_server.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string word(int v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF)};
}

// Header of a 16x12 screen with the given flags, then `rest`.
std::string gif(const std::string &rest, const char *signature = "GIF87a", int flags = 0)
{
    return signature + word(16) + word(12) + std::string{(char)flags, 0, 0} + rest;
}

struct placement {
    int left, top, width, height;
};
const placement whole_screen = {0, 0, 16, 12};

// An image descriptor, covering the screen unless placed otherwise, with
// `flags`, its code size and a chain of one 3-byte sub-block.
std::string image(int flags = 0, const std::string &table = "", placement at = whole_screen)
{
    std::string s(1, '\x2C');
    s += word(at.left);
    s += word(at.top);
    s += word(at.width);
    s += word(at.height);
    s += (char)flags;
    s += table;
    s.append("\x02\x03\x01\x02\x03\x00", 6);
    return s;
}

// `bytes` with the byte at `at` replaced by `b`.
std::string with_byte(std::string bytes, size_t at, int b)
{
    bytes[at] = (char)b;
    return bytes;
}

int check(const std::string &bytes)
{
    return whole_frame((const unsigned char *)bytes.data(), bytes.size(), 16, 12);
}

} // namespace

TEST(FrameCheck, WholeAndBrokenFrames)
{
    const std::string table2(6, '\x11');      // 2 colours
    const std::string table256(768, '\x22');  // 256 colours
    const std::string extension = std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);
    struct row {
        const char *what;
        std::string bytes;
        int whole;
    } rows[] = {
        {"bare image", gif(image() + ";"), 1},
        {"global table of 2", gif(table2 + image() + ";", "GIF87a", 0x80), 1},
        {"global table of 256", gif(table256 + image() + ";", "GIF87a", 0x87), 1},
        {"local table", gif(image(0x81, std::string(12, '\x33')) + ";"), 1},
        {"extension before the image", gif(extension + image() + ";", "GIF89a"), 1},
        {"two images", gif(image() + image() + ";"), 1},
        {"filler frame", filler_gif(16, 12, 1000, 4), 1},
        {"empty", "", 0},
        {"no image", gif(";"), 0},
        {"no trailer", gif(image()), 0},
        {"byte after the trailer", gif(image() + ";;"), 0},
        {"wrong signature", "GIF88a" + gif(image() + ";").substr(6), 0},
        {"not a GIF", "PNG87a" + gif(image() + ";").substr(6), 0},
        {"other width", filler_gif(17, 12, 200, 4), 0},
        {"other height", filler_gif(16, 11, 200, 4), 0},
        {"global table cut short", gif(table256.substr(0, 700), "GIF87a", 0x87), 0},
        {"table says 256, holds 2", gif(table2 + image() + ";", "GIF87a", 0x87), 0},
        {"unknown block", gif(std::string(1, (char)0x2D) + image() + ";"), 0},
        {"code size 0", gif(with_byte(image(), 10, 0) + ";"), 0},
        {"code size 12", gif(with_byte(image(), 10, 12) + ";"), 0},
        {"sub-block longer than the rest", gif(with_byte(image(), 11, 9) + ";"), 0},
        // An image must cover the screen exactly, or some pixels were
        // never rendered.
        {"image of a quarter", gif(image(0, "", {0, 0, 8, 6}) + ";"), 0},
        {"image one row short", gif(image(0, "", {0, 0, 16, 11}) + ";"), 0},
        {"image one column short", gif(image(0, "", {0, 0, 15, 12}) + ";"), 0},
        {"image moved right", gif(image(0, "", {1, 0, 16, 12}) + ";"), 0},
        {"image moved down", gif(image(0, "", {0, 1, 16, 12}) + ";"), 0},
        {"image larger than the screen", gif(image(0, "", {0, 0, 17, 13}) + ";"), 0},
        {"second image partial", gif(image() + image(0, "", {4, 4, 8, 6}) + ";"), 0},
        {"partial image with a local table",
         gif(image(0x81, std::string(12, '\x33'), {0, 0, 8, 6}) + ";"), 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(check(r.bytes), r.whole) << r.what;
        // Fed a byte at a time, the walk comes to the same verdict.
        gif_check c;
        gif_check_start(&c, 16, 12);
        for (char b : r.bytes)
            gif_check_feed(&c, (const unsigned char *)&b, 1);
        EXPECT_EQ(gif_check_whole(&c), r.whole) << r.what << ", byte by byte";
    }
}

// No cut of a whole frame is whole, wherever it falls.
TEST(FrameCheck, EveryPrefixOfAWholeFrameIsRefused)
{
    const std::string whole = filler_gif(16, 12, 700, 5);
    ASSERT_EQ(check(whole), 1);
    for (size_t n = 0; n < whole.size(); n++)
        ASSERT_EQ(check(whole.substr(0, n)), 0) << n << " bytes";
}

// Stored frames are judged at start-up by their ends: what a power loss
// or a cut leaves there.
TEST(FrameCheck, StoredFiles)
{
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string whole = filler_gif(16, 12, 20000, 6);
    const struct row {
        const char *what;
        std::string file;  // written unless empty and missing is set
        bool missing;
        int height;
        int whole;
    } rows[] = {
        {"whole", whole, false, 12, 1},
        {"another plan's height", whole, false, 13, 0},
        {"cut before the trailer", whole.substr(0, whole.size() - 1), false, 12, 0},
        {"zero-filled", std::string(whole.size(), '\0'), false, 12, 0},
        {"empty", "", false, 12, 0},
        {"header only", whole.substr(0, 13), false, 12, 0},
        {"missing", "", true, 12, 0},
    };
    for (const row &r : rows) {
        const std::string path = dir + "/frame.gif";
        unlink(path.c_str());
        if (!r.missing) {
            ASSERT_EQ(write_file(path, r.file), 0);
        }
        EXPECT_EQ(stored_frame_whole(path.c_str(), 16, r.height), r.whole) << r.what;
    }
    EXPECT_EQ(stored_frame_whole(dir.c_str(), 16, 12), 0) << "a directory";
    remove_tree(dir);
}
