/*
 * Walks a PNG through a state machine in pieces of any size, and stays at PNG_BAD once a check
 * fails. png_check_start must come first, then feeds in stream order, and png_check_end releases
 * the inflate state if one is still held. The chunk type, the running CRC and the inflated count
 * carry over between feeds, so a chunk or a row may be split anywhere. png_decode_rgb stands apart
 * from this walk and leaves the parsing to libpng.
 */
#include "png_check.h"

#include <cstring>
#include <png.h>

static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void bad(png_check *c)
{
    c->state = PNG_BAD;
}

void png_check_start(png_check *c, int width, int height)
{
    memset(c, 0, sizeof *c);
    c->state = PNG_SIGNATURE;
    c->width = width;
    c->height = height;
    // A row is one filter byte and three bytes a pixel: 2 x 2 gives 2 * (1 + 6) = 14. A negative
    // side wraps here, but the test below then refuses it.
    c->expected = (uint64_t)height * (1 + 3 * (uint64_t)width);
    if (width < 1 || height < 1)
        bad(c);
}

void png_check_end(png_check *c)
{
    if (c->zlib_ready)
        inflateEnd(&c->z);
    // Cleared so that a second call does nothing: a feed that goes bad has already ended the state
    // when the caller ends it again.
    c->zlib_ready = 0;
}

// The chunk's length and type are in: is this chunk allowed here?
static void head_done(png_check *c)
{
    c->length = be32(c->head);
    // The type is copied out because an IHDR's data will overwrite head.
    memcpy(c->type, c->head + 4, 4);
    c->left = c->length;
    // A chunk's CRC covers its type and data but not its length, so it starts from the four type
    // bytes.
    c->crc = (uint32_t)crc32(0, c->head + 4, 4);
    c->have = 0;
    c->state = PNG_CHUNK_DATA;
    if (c->length > 0x7FFFFFFFu) {
        bad(c);
        return;
    }
    int is_ihdr = memcmp(c->type, "IHDR", 4) == 0;
    int is_idat = memcmp(c->type, "IDAT", 4) == 0;
    int is_iend = memcmp(c->type, "IEND", 4) == 0;
    // The length of 13 also bounds the copy into head, which has room for just that. A second IHDR
    // falls to the last branch and is refused.
    if (c->chunks == 0) {
        if (!is_ihdr || c->length != 13)
            bad(c);
    } else if (is_idat) {
        if (c->idat_over || c->stream_end)
            bad(c);
    } else if (is_iend) {
        // The image data must be whole before the end.
        if (c->length != 0 || c->chunks < 2 || !c->stream_end || c->inflated != c->expected)
            bad(c);
        c->idat_over = 1;
    } else {
        bad(c);
    }
    c->chunks++;
}

static void ihdr_done(png_check *c)
{
    const unsigned char *h = c->head;
    // The sizes are compared as unsigned big-endian values; the five bytes after them must say
    // 8-bit RGB, not interlaced.
    if (be32(h) != (uint32_t)c->width || be32(h + 4) != (uint32_t)c->height || h[8] != 8 ||
        h[9] != 2 || h[10] != 0 || h[11] != 0 || h[12] != 0) {
        bad(c);
        return;
    }
    // The memset in png_check_start left the allocator fields null, which makes zlib use its own.
    // IHDR comes first, so the stream is ready before any IDAT.
    if (inflateInit(&c->z) != Z_OK) {
        bad(c);
        return;
    }
    c->zlib_ready = 1;
}

// Inflates image data into a scratch buffer, checking that every row starts
// with a known filter type and that no more than the rows come out.
static void inflate_some(png_check *c, const unsigned char *p, size_t n)
{
    const uint64_t row = 1 + 3 * (uint64_t)c->width;
    unsigned char out[16384];
    c->z.next_in = (Bytef *)p;
    c->z.avail_in = (uInt)n;
    while (c->state != PNG_BAD) {
        c->z.next_out = out;
        c->z.avail_out = sizeof out;
        int r = inflate(&c->z, Z_NO_FLUSH);
        size_t got = sizeof out - c->z.avail_out;
        // The offset counts from the start of the image, not of this buffer: at width 2 a row is 7
        // bytes, so filter bytes sit at 0, 7, 14 and so on, whichever call yields them.
        for (size_t i = 0; i < got; i++)
            if ((c->inflated + i) % row == 0 && out[i] > 4) {
                bad(c);
                return;
            }
        c->inflated += got;
        // Tested after each buffer, so output runs past the expected size by at most one buffer.
        // Z_BUF_ERROR only means that no progress was possible.
        if (c->inflated > c->expected || (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)) {
            bad(c);
            return;
        }
        if (r == Z_STREAM_END) {
            c->stream_end = 1;
            if (c->z.avail_in != 0)
                bad(c);
            return;
        }
        // Room left in the buffer shows that zlib holds nothing back. A full buffer may hide more
        // output, so the loop asks again even with no input left.
        if (c->z.avail_in == 0 && got < sizeof out)
            return;
        if (r == Z_BUF_ERROR && got == 0)
            return;
    }
}

void png_check_feed(png_check *c, const unsigned char *p, size_t n)
{
    while (n > 0 && c->state != PNG_BAD) {
        switch (c->state) {
        case PNG_SIGNATURE:
            if (*p != signature[c->have]) {
                bad(c);
                break;
            }
            p++, n--;
            if (++c->have == 8) {
                c->have = 0;
                c->state = PNG_CHUNK_HEAD;
            }
            break;
        case PNG_CHUNK_HEAD:
            c->head[c->have++] = *p++, n--;
            if (c->have == 8)
                head_done(c);
            break;
        case PNG_CHUNK_DATA: {
            size_t take = n < c->left ? n : c->left;
            c->crc = (uint32_t)crc32(c->crc, p, (uInt)take);
            if (memcmp(c->type, "IHDR", 4) == 0) {
                // 13 - left is the count already copied: after a first piece of 5 bytes left is 8,
                // and the next piece lands at head + 5.
                memcpy(c->head + (13 - c->left), p, take);
            } else if (memcmp(c->type, "IDAT", 4) == 0) {
                inflate_some(c, p, take);
            }
            c->left -= (uint32_t)take;
            p += take, n -= take;
            // inflate_some may have refused the data, and moving on to the CRC would wipe out
            // PNG_BAD.
            if (c->left == 0 && c->state != PNG_BAD) {
                if (memcmp(c->type, "IHDR", 4) == 0)
                    ihdr_done(c);
                c->have = 0;
                if (c->state != PNG_BAD)
                    c->state = PNG_CHUNK_CRC;
            }
            break;
        }
        case PNG_CHUNK_CRC:
            // The data of a chunk with no data is passed at once.
            c->head[c->have++] = *p++, n--;
            if (c->have == 4) {
                c->have = 0;
                if (be32(c->head) != c->crc)
                    bad(c);
                else
                    c->state = memcmp(c->type, "IEND", 4) == 0 ? PNG_END : PNG_CHUNK_HEAD;
            }
            break;
        // Any byte after IEND's CRC spoils the frame, so a check that was whole can still turn
        // bad.
        case PNG_END:
            bad(c);
            break;
        case PNG_BAD:
            break;
        }
        // A chunk without data goes straight on to its CRC.
        if (c->state == PNG_CHUNK_DATA && c->left == 0) {
            c->have = 0;
            c->state = PNG_CHUNK_CRC;
        }
    }
    if (c->state == PNG_BAD)
        png_check_end(c);
}

int png_check_whole(const png_check *c)
{
    return c->state == PNG_END;
}

int png_frame_whole(const unsigned char *bytes, size_t len, int width, int height)
{
    png_check c;
    png_check_start(&c, width, height);
    png_check_feed(&c, bytes, len);
    int whole = png_check_whole(&c);
    png_check_end(&c);
    return whole;
}

uint64_t png_size_max(int width, int height)
{
    // For 1 x 1, raw is 4, deflated is 2 + 4 + 5 + 4 = 15, and the result is 8 + 25 + 15 + 12 + 12
    // = 72. The 25 is IHDR with its framing, the last 12 an empty IEND.
    uint64_t raw = (uint64_t)height * (1 + 3 * (uint64_t)width);
    // zlib header and checksum, five bytes a stored block of up to 65535,
    // and a chunk's twelve bytes of framing for every 4 KiB of it.
    uint64_t deflated = 2 + raw + 5 * (raw / 65535 + 1) + 4;
    return 8 + 25 + deflated + 12 * (deflated / 4096 + 1) + 12;
}

int png_decode_rgb(const unsigned char *bytes, size_t len, int *width, int *height,
                   std::vector<unsigned char> *rgb, std::string *why)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, len)) {
        *why = image.message;
        return -1;
    }
    *width = (int)image.width;
    *height = (int)image.height;
    // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format. The row stride
    // of 0 passed below means rows without padding.
    image.format = PNG_FORMAT_RGB;
    rgb->assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) {
        *why = image.message;
        return -2;
    }
    return 0;
}
