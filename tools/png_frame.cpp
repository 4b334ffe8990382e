// Reading a stored PNG frame: the frame checker first, the very one the
// server's upload check runs, so only the one form every client writes
// (8-bit RGB, IHDR, one run of IDAT, IEND, every CRC right) is decoded at
// all; then libpng for the pixels.
#include "zorvik_tools.h"
#include "png_check.h"

#include <cstring>
#include <vector>

static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int check_png_frame(const unsigned char *buf, size_t len, int *width, int *height, char *fault,
                    size_t faultlen)
{
    if (memcmp(buf, png_signature, len < 8 ? len : 8) != 0)
        return fault_at(fault, faultlen, "wrong signature: not a PNG file");
    // The signature, IHDR's length and type, and its width and height.
    if (len < 24 || memcmp(buf + 12, "IHDR", 4) != 0)
        return fault_at(fault, faultlen, "truncated or damaged before its size (%zu bytes)", len);
    uint32_t w = be32(buf + 16), h = be32(buf + 20);
    if (w < 1 || h < 1 || w > FRAME_SIDE_MAX || h > FRAME_SIDE_MAX || (long)w * h > FRAME_PIXELS_MAX)
        return fault_at(fault, faultlen, "a size of %ux%u, which no frame has", w, h);
    png_check c;
    png_check_start(&c, (int)w, (int)h);
    png_check_feed(&c, buf, len);
    int state = c.state;
    png_check_end(&c);
    if (state == PNG_BAD)
        return fault_at(fault, faultlen, "not a whole 8-bit RGB PNG frame of %ux%u", w, h);
    if (state != PNG_END)
        return fault_at(fault, faultlen, "truncated: the PNG ends at byte %zu, before its IEND", len);
    *width = (int)w;
    *height = (int)h;
    return 0;
}

int png_frame_colours(const unsigned char *buf, size_t len, int width, int height, uint32_t *rgb,
                      char *fault, size_t faultlen)
{
    std::vector<unsigned char> bytes;
    int w, h;
    std::string why;
    int r = png_decode_rgb(buf, len, &w, &h, &bytes, &why);
    if (r == -1)
        return fault_at(fault, faultlen, "libpng cannot read it: %s", why.c_str());
    if (w != width || h != height)
        return fault_at(fault, faultlen, "libpng reads %dx%d, not %dx%d", w, h, width, height);
    if (r < 0)
        return fault_at(fault, faultlen, "libpng cannot decode it: %s", why.c_str());
    const unsigned char *p = bytes.data();
    for (size_t i = 0, n = (size_t)width * height; i < n; i++, p += 3)
        rgb[i] = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    return 0;
}
