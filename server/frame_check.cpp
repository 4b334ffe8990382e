// Whether an upload, or a stored frame, is one whole GIF of the plan's
// size. The bytes are walked block by block as they arrive, so an upload is
// judged without holding it in memory and a stored frame without reading it
// whole. Nothing is decoded: the walk follows the block structure (header,
// colour tables, image descriptors, extensions, sub-block chains) to a
// trailer that must be the last byte. A file cut short anywhere, one with
// bytes after its trailer, or one whose screen is not the plan's, is no
// frame.
#include "zorvik_server.h"

#include <cstring>

#define GIF_HEADER_BYTES 13
#define GIF_DESCRIPTOR_BYTES 9

void gif_check_start(gif_check *c, int width, int height)
{
    memset(c, 0, sizeof *c);
    c->state = GIF_HEADER;
    c->width = width;
    c->height = height;
}

static int word_at(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}

// Bytes of a colour table whose size field is `flags`' low three bits.
static long table_bytes(unsigned char flags)
{
    return 3L << ((flags & 7) + 1);
}

static void header_done(gif_check *c)
{
    const unsigned char *h = c->head;
    if (memcmp(h, "GIF8", 4) != 0 || (h[4] != '7' && h[4] != '9') || h[5] != 'a' ||
        word_at(h + 6) != c->width || word_at(h + 8) != c->height) {
        c->state = GIF_BAD;
        return;
    }
    if (h[10] & 0x80) {
        c->skip = table_bytes(h[10]);
        c->state = GIF_GLOBAL_TABLE;
    } else {
        c->state = GIF_BLOCK;
    }
}

static void descriptor_done(gif_check *c)
{
    c->images++;
    unsigned char flags = c->head[8];
    if (flags & 0x80) {
        c->skip = table_bytes(flags);
        c->state = GIF_LOCAL_TABLE;
    } else {
        c->state = GIF_CODE_SIZE;
    }
}

void gif_check_feed(gif_check *c, const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n && c->state != GIF_BAD) {
        switch (c->state) {
        case GIF_HEADER:
        case GIF_DESCRIPTOR: {
            int need = (c->state == GIF_HEADER ? GIF_HEADER_BYTES : GIF_DESCRIPTOR_BYTES) - c->have;
            size_t take = n - i < (size_t)need ? n - i : (size_t)need;
            memcpy(c->head + c->have, p + i, take);
            c->have += (int)take;
            i += take;
            if (c->have < (c->state == GIF_HEADER ? GIF_HEADER_BYTES : GIF_DESCRIPTOR_BYTES))
                break;
            c->have = 0;
            if (c->state == GIF_HEADER)
                header_done(c);
            else
                descriptor_done(c);
            break;
        }
        case GIF_GLOBAL_TABLE:
        case GIF_LOCAL_TABLE:
        case GIF_SUB_DATA: {
            size_t take = n - i < (size_t)c->skip ? n - i : (size_t)c->skip;
            c->skip -= (long)take;
            i += take;
            if (c->skip > 0)
                break;
            c->state = c->state == GIF_GLOBAL_TABLE ? GIF_BLOCK
                       : c->state == GIF_LOCAL_TABLE ? GIF_CODE_SIZE
                                                     : GIF_SUB_LENGTH;
            break;
        }
        case GIF_BLOCK: {
            unsigned char b = p[i++];
            c->state = b == 0x2C ? GIF_DESCRIPTOR
                       : b == 0x21 ? GIF_EXTENSION_LABEL
                       : b == 0x3B && c->images > 0 ? GIF_TRAILER
                                                    : GIF_BAD;
            break;
        }
        case GIF_CODE_SIZE:
            // LZW starts with 2 to 8 bits per pixel; anything else is no
            // image a decoder would take.
            c->state = p[i] >= 2 && p[i] <= 8 ? GIF_SUB_LENGTH : GIF_BAD;
            i++;
            break;
        case GIF_EXTENSION_LABEL:
            i++;
            c->state = GIF_SUB_LENGTH;
            break;
        case GIF_SUB_LENGTH:
            c->skip = p[i++];
            c->state = c->skip ? GIF_SUB_DATA : GIF_BLOCK;
            break;
        case GIF_TRAILER:
            c->state = GIF_BAD;
            break;
        case GIF_BAD:
            break;
        }
    }
}

int gif_check_whole(const gif_check *c)
{
    return c->state == GIF_TRAILER;
}

int whole_frame(const unsigned char *bytes, size_t len, int width, int height)
{
    gif_check c;
    gif_check_start(&c, width, height);
    gif_check_feed(&c, bytes, len);
    return gif_check_whole(&c);
}

int whole_frame_file(const char *path, int width, int height)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    gif_check c;
    gif_check_start(&c, width, height);
    unsigned char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && c.state != GIF_BAD)
        gif_check_feed(&c, buf, n);
    int whole = !ferror(f) && gif_check_whole(&c);
    fclose(f);
    return whole;
}
