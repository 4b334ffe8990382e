// Checking a stored or uploaded frame: a GIF87a file with one image. The
// tools copy a frame's LZW data into an animation byte for byte and the
// server stores uploads as they are, so the checks are thorough: the codes
// are decoded once, and every offset is compared with the end of the buffer
// before it is read.
#include "gif_frame.h"
#include "gif_blocks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int fault_at(char *fault, size_t faultlen, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // A message longer than the buffer is cut to faultlen - 1 characters and still
    // zero-terminated.
    vsnprintf(fault, faultlen, format, ap);
    va_end(ap);
    return -1;
}

// One offset, p, moves through the file part by part, and the first fault ends the check. The
// fields of f are filled on the way, so after -1 some may be set and others not. f->table and
// f->data point into buf, which must outlive f.
int check_frame(const unsigned char *buf, size_t len, gif_frame *f, char *fault, size_t faultlen)
{
    // Tested before the length, so a short file of another kind is called a wrong signature; under
    // six bytes the length test below answers.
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
        // p never exceeds len here, so len - p can't wrap. Size bits of 7 give 256 entries, 768
        // bytes.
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
    // The packed field is the last of the ten bytes that start at the 0x2C.
    int flags = buf[p + 9];
    f->interlaced = (flags >> 6) & 1;
    p += 1 + GIF_DESCRIPTOR_BYTES;
    if (flags & 0x80) {
        size_t entries = gif_table_bytes((unsigned char)flags) / 3;
        if (3 * entries > len - p)
            return fault_at(fault, faultlen,
                            "local colour table of %zu entries does not fit in the file", entries);
        // A local table replaces the global one. Its sorted flag is bit 5, where the screen's
        // packed field has it in bit 3.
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
    // start stays on the code size byte, because lzw_decode reads that as its first byte.
    size_t start = p++;
    for (;;) {
        if (p >= len)
            return fault_at(fault, faultlen,
                            "sub-block chain runs off the end of the file (no block terminator)");
        size_t n = buf[p];
        if (n == 0)
            break;
        // A block that exactly fills the rest passes here, and the next turn then finds no
        // terminator.
        if (n > len - p - 1)
            return fault_at(fault, faultlen,
                            "sub-block chain runs off the end of the file "
                            "(a block of %zu bytes at byte %zu)", n, p);
        p += 1 + n;
    }
    // Steps over the zero terminator, so data_len counts it.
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
    // With table_bits of 7, 2 << 7 gives 256 colours, and pixel values past the table are refused.
    // The null pointer has the pixels counted but not stored.
    return lzw_decode(f->data, f->data_len, 2 << f->table_bits, nullptr,
                      (long)f->width * f->height, fault, faultlen);
}


long gif_size_max(int width, int height)
{
    long pixels = (long)width * height;
    // For 100 x 100 this is 10000 + 9 + 3 = 10012 codes, so 15018 data bytes, 15078 with 59 block
    // lengths and the terminator, and 16639 for the whole file.
    long codes = pixels + pixels / 1024 + 3;
    long data = (codes * 12 + 7) / 8;
    long chain = data + (data + 254) / 255 + 1;
    // Header and screen, two tables of 256 colours, the image descriptor,
    // the code size, the chain, the trailer.
    return 13 + 768 + 10 + 768 + 1 + chain + 1;
}
