// Whether an upload is a sound frame of the plan's size, and whether a
// stored frame still looks like one. An upload's bytes are walked block by
// block as they arrive, so that the first byte that can't belong to a
// sound frame ends the upload there: GIF87a, the plan's screen, at most a
// global table, one image descriptor covering the screen, at most a local
// table, a code size, one sub-block chain, the trailer as the last byte.
// Once the whole file is in, it is read back and checked as the tools check
// a frame (check_frame), its LZW data decoded to exactly the screen's pixels.
#include "gif_blocks.h"
#include "gif_frame.h"
#include "zorvik_server.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void gif_check_start(gif_check *c, int width, int height)
{
    memset(c, 0, sizeof *c);
    c->state = GIF_HEADER;
    c->width = width;
    c->height = height;
}

static void header_done(gif_check *c)
{
    const unsigned char *h = c->head;
    if (memcmp(h, "GIF87a", 6) != 0 || gif_word(h + 6) != c->width || gif_word(h + 8) != c->height) {
        c->state = GIF_BAD;
        return;
    }
    if (h[10] & 0x80) {
        c->tables++;
        c->skip = (long)gif_table_bytes(h[10]);
        c->state = GIF_GLOBAL_TABLE;
    } else {
        c->state = GIF_BLOCK;
    }
}

static void descriptor_done(gif_check *c)
{
    const unsigned char *d = c->head;
    if (!gif_image_covers(d, c->width, c->height)) {
        c->state = GIF_BAD;
        return;
    }
    unsigned char flags = d[8];
    if (flags & 0x80) {
        c->tables++;
        c->skip = (long)gif_table_bytes(flags);
        c->state = GIF_LOCAL_TABLE;
    } else {
        c->state = c->tables ? GIF_CODE_SIZE : GIF_BAD;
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
        case GIF_BLOCK:
            // A frame is its one image: no extension comes before it.
            c->state = p[i++] == GIF_IMAGE ? GIF_DESCRIPTOR : GIF_BAD;
            break;
        case GIF_CODE_SIZE:
            // LZW starts with 2 to 8 bits per pixel; anything else is no
            // image a decoder would take.
            c->state = p[i] >= 2 && p[i] <= 8 ? GIF_SUB_LENGTH : GIF_BAD;
            i++;
            break;
        case GIF_SUB_LENGTH:
            c->skip = p[i++];
            c->state = c->skip ? GIF_SUB_DATA : GIF_AFTER_IMAGE;
            break;
        case GIF_AFTER_IMAGE:
            // Nothing but the trailer follows the one image.
            c->state = p[i++] == GIF_END ? GIF_TRAILER : GIF_BAD;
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

void upload_check_start(upload_check *c, frame_format format, int width, int height)
{
    c->format = format;
    if (format == FRAME_PNG)
        png_check_start(&c->png, width, height);
    else
        gif_check_start(&c->gif, width, height);
}

void upload_check_feed(upload_check *c, const unsigned char *p, size_t n)
{
    if (c->format == FRAME_PNG)
        png_check_feed(&c->png, p, n);
    else
        gif_check_feed(&c->gif, p, n);
}

int upload_check_bad(const upload_check *c)
{
    return c->format == FRAME_PNG ? c->png.state == PNG_BAD : c->gif.state == GIF_BAD;
}

int upload_check_whole(const upload_check *c)
{
    return c->format == FRAME_PNG ? png_check_whole(&c->png) : gif_check_whole(&c->gif);
}

void upload_check_end(upload_check *c)
{
    if (c->format == FRAME_PNG)
        png_check_end(&c->png);
}

long frame_size_max(frame_format format, int width, int height)
{
    return format == FRAME_PNG ? (long)png_size_max(width, height) : gif_size_max(width, height);
}

void frame_path(char *name, size_t size, const char *dir, frame_format format, int frame)
{
    if (format == FRAME_PNG)
        snprintf(name, size, "%s/" FRAME_PNG_NAME_FORMAT, dir, frame);
    else
        snprintf(name, size, "%s/" FRAME_NAME_FORMAT, dir, frame);
}

int whole_frame(frame_format format, const unsigned char *bytes, size_t len, int width, int height)
{
    // A PNG's walk inflates its image data to exactly its rows: that is
    // the whole check.
    if (format == FRAME_PNG)
        return png_frame_whole(bytes, len, width, height);
    gif_check c;
    gif_check_start(&c, width, height);
    gif_check_feed(&c, bytes, len);
    gif_frame f;
    char fault[160];
    return gif_check_whole(&c) && check_frame(bytes, len, &f, fault, sizeof fault) == 0;
}

int written_frame_whole(frame_format format, int fd, long len, int width, int height)
{
    std::vector<unsigned char> bytes((size_t)len);
    if (transfer_all(fd, (char *)bytes.data(), bytes.size(), 0, TRANSFER_READ) < 0)
        return 0;
    return whole_frame(format, bytes.data(), bytes.size(), width, height);
}

// A PNG frame's last twelve bytes: the empty IEND chunk and its CRC.
static const unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
// Its signature and IHDR chunk.
#define PNG_HEAD_BYTES 33

// A stored frame is judged by its ends only: its signature and screen at
// the front, its trailer (a PNG's IEND) at the end. A file that a power
// loss left empty or zero-filled, or that was cut short, fails there, and
// a farm of millions of frames starts without reading every frame
// through; the whole file was checked when it was uploaded.
int stored_frame_whole(frame_format format, const char *path, int width, int height)
{
    // Neither waits on a pipe nor follows a link out of frames/: only a
    // regular file there is a frame.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const size_t head_len = format == FRAME_PNG ? PNG_HEAD_BYTES : GIF_HEADER_BYTES;
    const size_t end_len = format == FRAME_PNG ? sizeof png_end : 1;
    unsigned char head[PNG_HEAD_BYTES], end[sizeof png_end];
    struct stat st;
    int whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (off_t)(head_len + end_len) &&
                pread(fd, head, head_len, 0) == (ssize_t)head_len &&
                pread(fd, end, end_len, st.st_size - (off_t)end_len) == (ssize_t)end_len;
    close(fd);
    if (!whole)
        return 0;
    upload_check c;
    upload_check_start(&c, format, width, height);
    upload_check_feed(&c, head, head_len);
    whole = !upload_check_bad(&c) &&
            (format == FRAME_PNG ? memcmp(end, png_end, sizeof png_end) == 0 : end[0] == GIF_END);
    upload_check_end(&c);
    return whole;
}
