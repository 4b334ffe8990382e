// The few facts of the GIF block structure that the server's upload check
// and the tools' frame reader both walk by.
#pragma once

#include <cstddef>

#define GIF_HEADER_BYTES 13      // signature, version and logical screen
#define GIF_DESCRIPTOR_BYTES 9   // an image descriptor after its 0x2C
#define GIF_IMAGE 0x2C
#define GIF_EXTENSION 0x21
#define GIF_END 0x3B             // the trailer

// A 16-bit field, least significant byte first.
inline int gif_word(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}

// Bytes of the colour table that a packed field's low three bits size.
inline size_t gif_table_bytes(unsigned char flags)
{
    return (size_t)3 << ((flags & 7) + 1);
}

// Whether the image descriptor d (the 9 bytes after its 0x2C) covers the
// whole of a width x height screen. Every image of a frame must: one
// placed off the corner or smaller than the screen leaves pixels that no
// client rendered, which a viewer shows as background, and in an
// animation the frame before shows through them.
inline bool gif_image_covers(const unsigned char *d, int width, int height)
{
    return gif_word(d) == 0 && gif_word(d + 2) == 0 && gif_word(d + 4) == width &&
           gif_word(d + 6) == height;
}
