// Helpers for the tools' tests: run a tool with its standard output and
// error apart, make and read GIF files with giflib, the independent
// encoder and decoder, and PNG frames with the clients' encoder and libpng.
#pragma once

#include "png_read.h"
#include "png_write.h"
#include "support.h"

#include <cstdint>
#include <cstring>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// A test's own directory with an empty frames/ in it, removed afterwards.
struct frames_dir_test : testing::Test {
    std::string dir;

    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0755), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

// One frame's colours, 0x00RRGGBB, row by row.
struct test_image {
    int width;
    int height;
    std::vector<uint32_t> rgb;
};

static int gif_to_string(GifFileType *gif, const GifByteType *bytes, int n)
{
    static_cast<std::string *>(gif->UserData)->append((const char *)bytes, (size_t)n);
    return n;
}

// The image as a GIF87a file laid out like a stored frame: a global colour
// table of its distinct colours, one image over the whole screen.
inline std::string giflib_frame(const test_image &img)
{
    std::vector<uint32_t> palette;
    std::vector<GifPixelType> index(img.rgb.size());
    for (size_t i = 0; i < img.rgb.size(); i++) {
        size_t k = 0;
        while (k < palette.size() && palette[k] != img.rgb[i])
            k++;
        if (k == palette.size())
            palette.push_back(img.rgb[i]);
        index[i] = (GifPixelType)k;
    }
    int bits = 1;
    while ((1u << bits) < palette.size())
        bits++;
    ColorMapObject *map = GifMakeMapObject(1 << bits, nullptr);
    for (size_t k = 0; k < palette.size(); k++)
        map->Colors[k] = {(GifByteType)(palette[k] >> 16), (GifByteType)(palette[k] >> 8),
                          (GifByteType)palette[k]};
    std::string out;
    int err;
    GifFileType *gif = EGifOpen(&out, gif_to_string, &err);
    EGifSetGifVersion(gif, false);
    EGifPutScreenDesc(gif, img.width, img.height, bits, 0, map);
    EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr);
    for (int y = 0; y < img.height; y++)
        EGifPutLine(gif, &index[(size_t)y * img.width], img.width);
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

// A w x h image with `colours` distinct colours spread in a pattern that
// `seed` varies, so every frame differs.
inline test_image pattern_image(int w, int h, int colours, int seed)
{
    test_image img{w, h, {}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t k = (uint32_t)((x * 7 + y * 13 + seed * 5 + (x * y) % 11) % colours);
            // An odd multiplier keeps distinct k distinct in 24 bits.
            img.rgb.push_back((k * 0x0A0B0Du + (uint32_t)seed * 0x10000u) & 0xFFFFFFu);
        }
    return img;
}

struct decoded_frame {
    test_image image;
    int delay;   // hundredths, -1 without a graphic control extension
};

struct decoded_gif {
    int ok;
    char version[7];
    int screen_width;
    int screen_height;
    int loop_count;   // from the looping application extension, -1 without one
    std::vector<decoded_frame> frames;
};

static int gif_from_string(GifFileType *gif, GifByteType *bytes, int n)
{
    auto *src = static_cast<std::pair<const std::string *, size_t> *>(gif->UserData);
    size_t left = src->first->size() - src->second;
    size_t take = (size_t)n < left ? (size_t)n : left;
    memcpy(bytes, src->first->data() + src->second, take);
    src->second += take;
    return (int)take;
}

// Decodes every image of the file with giflib into colours.
inline decoded_gif giflib_decode(const std::string &bytes)
{
    decoded_gif d{};
    d.loop_count = -1;
    std::pair<const std::string *, size_t> src{&bytes, 0};
    int err;
    GifFileType *gif = DGifOpen(&src, gif_from_string, &err);
    if (!gif)
        return d;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &err);
        return d;
    }
    memcpy(d.version, bytes.data(), 6);
    d.screen_width = gif->SWidth;
    d.screen_height = gif->SHeight;
    for (int i = 0; i < gif->ImageCount; i++) {
        const SavedImage &s = gif->SavedImages[i];
        for (int e = 0; e + 1 < s.ExtensionBlockCount; e++) {
            const ExtensionBlock &app = s.ExtensionBlocks[e];
            const ExtensionBlock &sub = s.ExtensionBlocks[e + 1];
            if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
                memcmp(app.Bytes, "NETSCAPE2.0", 11) == 0 && sub.ByteCount == 3 && sub.Bytes[0] == 1)
                d.loop_count = sub.Bytes[1] | sub.Bytes[2] << 8;
        }
        decoded_frame f;
        GraphicsControlBlock gcb;
        f.delay = DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK ? gcb.DelayTime : -1;
        const ColorMapObject *map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
        f.image.width = s.ImageDesc.Width;
        f.image.height = s.ImageDesc.Height;
        for (int p = 0; p < f.image.width * f.image.height; p++) {
            const GifColorType &c = map->Colors[s.RasterBits[p]];
            f.image.rgb.push_back((uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue);
        }
        d.frames.push_back(f);
    }
    DGifCloseFile(gif, &err);
    d.ok = 1;
    return d;
}

// The image as the PNG frame a client writes.
inline std::string png_frame(const test_image &img)
{
    char *bytes = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&bytes, &len);
    std::string reason;
    int r = out ? png_write_frame(out, img.rgb.data(), img.width, img.height, &reason) : -1;
    if (out)
        fclose(out);
    std::string s = r == 0 ? std::string(bytes, len) : "";
    free(bytes);
    return s;
}

// A PNG file's pixels as libpng reads them (width 0 when it cannot).
inline test_image libpng_decode(const std::string &bytes)
{
    test_image img{0, 0, {}};
    img.rgb = decode_png(bytes, &img.width, &img.height);
    return img;
}

// A w x h image in more colours than a GIF holds: smooth ramps that
// `seed` shifts, as a cycled gradient makes them.
inline test_image ramp_image(int w, int h, int seed)
{
    test_image img{w, h, {}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t r = (uint32_t)(x * 255 / (w - 1)), g = (uint32_t)(y * 255 / (h - 1));
            uint32_t b = (uint32_t)((x + y + 7 * seed) % 256);
            img.rgb.push_back(r << 16 | g << 8 | b);
        }
    return img;
}
