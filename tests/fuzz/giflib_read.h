// giflib as the independent decoder the frame targets compare with: one
// GIF in memory to its first image's colour indexes, rows top to bottom.
#pragma once

#include <cstring>
#include <gif_lib.h>
#include <string>
#include <vector>

struct giflib_image {
    int ok;
    int images;
    int width;
    int height;
    std::vector<unsigned char> indexes;
    std::vector<unsigned char> colours;   // the table the image uses, 3 bytes an entry
};

struct giflib_source {
    const unsigned char *p;
    size_t left;
};

static int giflib_input(GifFileType *gif, GifByteType *bytes, int n)
{
    giflib_source *src = (giflib_source *)gif->UserData;
    size_t take = (size_t)n < src->left ? (size_t)n : src->left;
    memcpy(bytes, src->p, take);
    src->p += take;
    src->left -= take;
    return (int)take;
}

inline giflib_image giflib_read(const unsigned char *bytes, size_t len)
{
    giflib_image g{};
    giflib_source src = {bytes, len};
    int err;
    GifFileType *gif = DGifOpen(&src, giflib_input, &err);
    if (!gif)
        return g;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1) {
        const SavedImage &s = gif->SavedImages[0];
        const ColorMapObject *map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
        g.ok = map != nullptr;
        g.images = gif->ImageCount;
        g.width = s.ImageDesc.Width;
        g.height = s.ImageDesc.Height;
        g.indexes.assign(s.RasterBits, s.RasterBits + (size_t)g.width * g.height);
        for (int i = 0; map && i < map->ColorCount; i++) {
            g.colours.push_back(map->Colors[i].Red);
            g.colours.push_back(map->Colors[i].Green);
            g.colours.push_back(map->Colors[i].Blue);
        }
    }
    DGifCloseFile(gif, &err);
    return g;
}

// The rows of an interlaced image in the order they are stored: every
// eighth from 0, every eighth from 4, every fourth from 2, every second from 1.
inline std::vector<unsigned char> deinterlace(const std::vector<unsigned char> &stored, int width,
                                              int height)
{
    std::vector<unsigned char> rows(stored.size());
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    size_t from = 0;
    for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < height; y += step[pass], from += (size_t)width)
            memcpy(&rows[(size_t)y * width], &stored[from], (size_t)width);
    return rows;
}
