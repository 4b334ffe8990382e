// A PNG file decoded by libpng, as a viewer reads it: 0x00RRGGBB colours,
// row by row; empty when libpng refuses the file.
#pragma once

#include <cstdint>
#include <png.h>
#include <string>
#include <vector>

inline std::vector<uint32_t> decode_png(const std::string &bytes, int *width, int *height)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return {};
    *width = (int)image.width;
    *height = (int)image.height;
    std::vector<uint32_t> p(rgb.size() / 3);
    for (size_t k = 0; k < p.size(); k++)
        p[k] = (uint32_t)rgb[3 * k] << 16 | (uint32_t)rgb[3 * k + 1] << 8 | rgb[3 * k + 2];
    return p;
}
