// Checking a stored frame (a GIF87a file with one image) and copying it
// into an animation. The frame's LZW data goes into the animation byte for
// byte, never re-encoded, which is why the checks have to be thorough: its
// codes are decoded once, and every offset is compared with the end of the
// buffer before it is read.
#include "zorvik_tools.h"
#include "gif_blocks.h"
#include "whole_io.h"

#include <cstring>
#include <vector>

int check_frame(const unsigned char *buf, size_t len, gif_frame *f, char *fault, size_t faultlen)
{
    if (len >= 6 && memcmp(buf, "GIF87a", 6) != 0)
        return fault_at(fault, faultlen, "wrong signature: not a GIF87a file");
    if (len < GIF_HEADER_BYTES)
        return fault_at(fault, faultlen, "truncated in the header (%zu bytes)", len);

    f->screen_width = gif_word(buf + 6);
    f->screen_height = gif_word(buf + 8);
    if (f->screen_width == 0 || f->screen_height == 0)
        return fault_at(fault, faultlen, "logical screen of %dx%d has no pixels",
                        f->screen_width, f->screen_height);

    size_t p = GIF_HEADER_BYTES;
    f->table = nullptr;
    if (buf[10] & 0x80) {
        size_t entries = gif_table_bytes(buf[10]) / 3;
        if (3 * entries > len - p)
            return fault_at(fault, faultlen,
                            "global colour table of %zu entries does not fit in the file", entries);
        f->table = buf + p;
        f->table_bits = buf[10] & 7;
        f->table_sorted = (buf[10] >> 3) & 1;
        p += 3 * entries;
    }

    if (p >= len)
        return fault_at(fault, faultlen, "truncated before the image descriptor (byte %zu)", p);
    if (buf[p] != GIF_IMAGE)
        return fault_at(fault, faultlen, "no image descriptor at byte %zu (found 0x%02X)", p, buf[p]);
    if (len - p < 1 + GIF_DESCRIPTOR_BYTES)
        return fault_at(fault, faultlen, "truncated in the image descriptor (byte %zu)", p);
    f->left = gif_word(buf + p + 1);
    f->top = gif_word(buf + p + 3);
    f->width = gif_word(buf + p + 5);
    f->height = gif_word(buf + p + 7);
    if (f->width == 0 || f->height == 0)
        return fault_at(fault, faultlen, "image of %dx%d has no pixels", f->width, f->height);
    if (!gif_image_covers(buf + p + 1, f->screen_width, f->screen_height))
        return fault_at(fault, faultlen, "image of %dx%d at %d,%d does not cover the %dx%d screen",
                        f->width, f->height, f->left, f->top, f->screen_width, f->screen_height);
    int flags = buf[p + 9];
    f->interlaced = (flags >> 6) & 1;
    p += 1 + GIF_DESCRIPTOR_BYTES;
    if (flags & 0x80) {
        size_t entries = gif_table_bytes((unsigned char)flags) / 3;
        if (3 * entries > len - p)
            return fault_at(fault, faultlen,
                            "local colour table of %zu entries does not fit in the file", entries);
        f->table = buf + p;
        f->table_bits = flags & 7;
        f->table_sorted = (flags >> 5) & 1;
        p += 3 * entries;
    }
    if (!f->table)
        return fault_at(fault, faultlen, "no colour table");

    if (p >= len)
        return fault_at(fault, faultlen, "truncated before the image data (byte %zu)", p);
    if (buf[p] < 2 || buf[p] > 8)
        return fault_at(fault, faultlen, "LZW minimum code size %d is not from 2 to 8", buf[p]);
    size_t start = p++;
    for (;;) {
        if (p >= len)
            return fault_at(fault, faultlen,
                            "sub-block chain runs off the end of the file (no block terminator)");
        size_t n = buf[p];
        if (n == 0)
            break;
        if (n > len - p - 1)
            return fault_at(fault, faultlen,
                            "sub-block chain runs off the end of the file "
                            "(a block of %zu bytes at byte %zu)", n, p);
        p += 1 + n;
    }
    p++;
    f->data = buf + start;
    f->data_len = p - start;

    if (p >= len)
        return fault_at(fault, faultlen, "truncated: no trailer after the image data");
    if (buf[p] == GIF_IMAGE)
        return fault_at(fault, faultlen, "holds more than one image");
    if (buf[p] != GIF_END)
        return fault_at(fault, faultlen, "no trailer after the image data (found 0x%02X at byte %zu)",
                        buf[p], p);
    return lzw_decode(f->data, f->data_len, 2 << f->table_bits, nullptr,
                      (long)f->width * f->height, fault, faultlen);
}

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
