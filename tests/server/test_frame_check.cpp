// The whole-frame check: which byte strings are a sound frame of a given
// screen, walked as they arrive and decoded, and stored files.
#include "gif_frame.h"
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

// The image data of a sound 16x12 frame of colour 0: code size, chain,
// terminator, taken from a filler frame (signature to descriptor are 29
// bytes, the trailer 1).
std::string sound_data(void)
{
    const std::string f = filler_gif(16, 12, 80, 0);
    return f.substr(29, f.size() - 30);
}

// An image descriptor, covering the screen unless placed otherwise, with
// `flags`, its own table, and image data.
std::string image(int flags = 0, const std::string &table = "", placement at = whole_screen,
                  const std::string &data = sound_data())
{
    std::string s(1, '\x2C');
    s += word(at.left);
    s += word(at.top);
    s += word(at.width);
    s += word(at.height);
    s += (char)flags;
    s += table;
    s += data;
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
    return whole_frame(FRAME_GIF, (const unsigned char *)bytes.data(), bytes.size(), 16, 12);
}

} // namespace

TEST(FrameCheck, WholeAndBrokenFrames)
{
    const std::string table2(6, '\x11');      // 2 colours
    const std::string table256(768, '\x22');  // 256 colours
    const std::string extension = std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);
    const std::string local = std::string(12, '\x33');  // 4 colours
    // Codes of 3 bits, packed: clear (4), then code 7, which no table
    // holds yet; clear, one pixel, the end code (5); a chain ending early.
    const std::string undefined_code = std::string("\x02\x01\x3C\x00", 4);
    const std::string one_pixel = std::string("\x02\x02\x44\x01\x00", 5);
    const std::string no_end_code = "\x02\x01" + sound_data().substr(2, 1) + std::string(1, '\0');
    struct row {
        const char *what;
        std::string bytes;
        int whole;
        bool walks = false;  // refused only once its codes are decoded
    } rows[] = {
        {"global table of 2", gif(table2 + image() + ";", "GIF87a", 0x80), 1},
        {"global table of 256", gif(table256 + image() + ";", "GIF87a", 0x87), 1},
        {"local table", gif(image(0x81, local) + ";"), 1},
        {"filler frame", filler_gif(16, 12, 1000, 4), 1},
        // What viewers might show, but the tools refuse and no client writes.
        {"no colour table", gif(image() + ";"), 0},
        {"GIF89a", gif(table2 + image() + ";", "GIF89a", 0x80), 0},
        {"extension before the image", gif(table2 + extension + image() + ";", "GIF87a", 0x80), 0},
        {"two images", gif(table2 + image() + image() + ";", "GIF87a", 0x80), 0},
        {"undefined LZW code", gif(image(0x81, local, whole_screen, undefined_code) + ";"), 0, true},
        {"one pixel of 192", gif(image(0x81, local, whole_screen, one_pixel) + ";"), 0, true},
        {"no end code", gif(image(0x81, local, whole_screen, no_end_code) + ";"), 0, true},
        {"empty", "", 0},
        {"no image", gif(";"), 0},
        {"no trailer", gif(image(0x81, local)), 0},
        {"byte after the trailer", gif(image(0x81, local) + ";;"), 0},
        {"wrong signature", "GIF88a" + gif(image(0x81, local) + ";").substr(6), 0},
        {"not a GIF", "PNG87a" + gif(image(0x81, local) + ";").substr(6), 0},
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
        // Fed a byte at a time, the walk that an upload gets as it arrives
        // refuses at once what the structure already rules out.
        gif_check c;
        gif_check_start(&c, 16, 12);
        for (char b : r.bytes)
            gif_check_feed(&c, (const unsigned char *)&b, 1);
        EXPECT_EQ(gif_check_whole(&c), r.whole || r.walks) << r.what << ", byte by byte";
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
        EXPECT_EQ(stored_frame_whole(FRAME_GIF, path.c_str(), 16, r.height), r.whole) << r.what;
    }
    EXPECT_EQ(stored_frame_whole(FRAME_GIF, dir.c_str(), 16, 12), 0) << "a directory";
    remove_tree(dir);
}
