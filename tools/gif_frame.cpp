// Copying a stored frame into an animation. The frame's LZW data goes into
// the animation byte for byte, never re-encoded, which is why check_frame
// (common/gif_frame.cpp) has to be thorough.
#include "zorvik_tools.h"
#include "gif_blocks.h"
#include "whole_io.h"

#include <cstring>
#include <vector>

int write_animation_head(FILE *out, int width, int height)
{
    // No global colour table: every frame brings its own. The colour
    // resolution field claims 8 bits, which no decoder relies on. The
    // application extension's loop count 0 plays the frames for ever.
    const unsigned char head[] = {
        'G', 'I', 'F', '8', '9', 'a',
        (unsigned char)width, (unsigned char)(width >> 8),
        (unsigned char)height, (unsigned char)(height >> 8),
        0x70, 0, 0,
        0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
        3, 1, 0, 0, 0,
    };
    return write_all(out, head, sizeof head);
}

int write_animation_frame(FILE *out, const gif_frame *f, int delay)
{
    const unsigned char head[] = {
        0x21, 0xF9, 4, 0, (unsigned char)delay, (unsigned char)(delay >> 8), 0, 0,
        0x2C,
        (unsigned char)f->left, (unsigned char)(f->left >> 8),
        (unsigned char)f->top, (unsigned char)(f->top >> 8),
        (unsigned char)f->width, (unsigned char)(f->width >> 8),
        (unsigned char)f->height, (unsigned char)(f->height >> 8),
        (unsigned char)(0x80 | f->interlaced << 6 | f->table_sorted << 5 | f->table_bits),
    };
    if (write_all(out, head, sizeof head) < 0)
        return -1;
    if (write_all(out, f->table, 3 * ((size_t)2 << f->table_bits)) < 0)
        return -1;
    return write_all(out, f->data, f->data_len);
}

int write_animation_tail(FILE *out)
{
    return fputc(0x3B, out) == EOF ? -1 : 0;
}

int frame_colours(const gif_frame *f, uint32_t *rgb, char *fault, size_t faultlen)
{
    std::vector<unsigned char> index((size_t)f->width * f->height);
    if (lzw_decode(f->data, f->data_len, 2 << f->table_bits, index.data(), (long)index.size(), fault,
                   faultlen) < 0)
        return -1;
    memset(rgb, 0, sizeof *rgb * (size_t)f->screen_width * f->screen_height);
    // An interlaced image stores every 8th row from 0, then every 8th from
    // 4, every 4th from 2 and every 2nd from 1.
    static const int first[4] = {0, 4, 2, 1}, every[4] = {8, 8, 4, 2};
    int pass = 0, y = 0;
    for (int row = 0; row < f->height; row++) {
        const unsigned char *from = &index[(size_t)row * f->width];
        uint32_t *to = rgb + (size_t)(f->top + (f->interlaced ? y : row)) * f->screen_width + f->left;
        for (int x = 0; x < f->width; x++) {
            const unsigned char *c = f->table + 3 * from[x];
            to[x] = (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
        }
        if (f->interlaced) {
            y += every[pass];
            while (pass < 3 && y >= f->height)
                y = first[++pass];
        }
    }
    return 0;
}
