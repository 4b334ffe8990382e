// Joining stored frames into one animation, one frame file in memory at a
// time. zorvik_animate writes the result to a file; the page server streams
// the animation so far to a browser. Both go through animation_add, so the
// two can never disagree about which frames belong in it.
#include "zorvik_tools.h"
#include "whole_io.h"
#include "zorvik_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int read_frame_file(const char *path, unsigned char **bytes, size_t *len, char *err, size_t errlen)
{
    char why[128];
    long long file_size;
    int fd = open_regular(path, &file_size, why, sizeof why);
    if (fd < 0) {
        snprintf(err, errlen, "%s: %s", path, why);
        return -1;
    }
    size_t size = (size_t)file_size;
    unsigned char *buf = (unsigned char *)malloc(size ? size : 1);
    if (!buf) {
        snprintf(err, errlen, "%s: no memory for %zu bytes", path, size);
        close(fd);
        return -1;
    }
    long got = read_up_to(fd, buf, size);
    if (got < 0) {
        snprintf(err, errlen, "%s: %s", path, strerror(errno));
        free(buf);
        close(fd);
        return -1;
    }
    close(fd);
    *bytes = buf;
    *len = (size_t)got;
    return 0;
}

void frame_path(const char *dir, int format, long n, char *path)
{
    if (format == FRAME_PNG)
        snprintf(path, FRAME_PATH_MAX, "%s/" FRAME_PNG_NAME_FORMAT, dir, (int)n);
    else
        snprintf(path, FRAME_PATH_MAX, "%s/" FRAME_NAME_FORMAT, dir, (int)n);
}

// A stored frame's file and what its checks found.
struct stored_frame {
    unsigned char *bytes;
    size_t len;
    int width, height;   // the picture's, a GIF's logical screen
    gif_frame gif;       // a GIF frame's parts
};

// 0 when the bytes are a sound frame of the format, its size in f; -1
// with the fault.
static int check_stored(int format, stored_frame *f, char *why, size_t whylen)
{
    if (format == FRAME_PNG)
        return check_png_frame(f->bytes, f->len, &f->width, &f->height, why, whylen);
    if (check_frame(f->bytes, f->len, &f->gif, why, whylen) < 0)
        return -1;
    f->width = f->gif.screen_width;
    f->height = f->gif.screen_height;
    return 0;
}

long first_sound_frame(const char *dir, int format, const std::string &ledger, size_t from)
{
    for (size_t n = from; n < ledger.size(); n++) {
        if ((unsigned char)ledger[n] != LEDGER_DONE)
            continue;
        char path[FRAME_PATH_MAX];
        frame_path(dir, format, (long)n, path);
        stored_frame f;
        char why[256];
        if (read_frame_file(path, &f.bytes, &f.len, why, sizeof why) < 0)
            continue;
        int sound = check_stored(format, &f, why, sizeof why) == 0;
        free(f.bytes);
        if (sound)
            return (long)n;
    }
    return -1;
}

void animation_start(animation *a, const char *dir, FILE *out, int delay)
{
    memset(a, 0, sizeof *a);
    a->dir = dir;
    a->format = plan_frame_format(dir);
    a->out = out;
    a->delay = delay;
    a->first = -1;
}

// Frame n as the animation takes it: done, readable, sound and of the
// animation's size. 0 with its file's bytes in f (the caller frees them),
// or FRAME_REFUSED with the reason in a->fault.
static int load_frame(animation *a, long n, int state, stored_frame *f)
{
    if (state != LEDGER_DONE) {
        if (state == LEDGER_OPEN)
            snprintf(a->fault, sizeof a->fault, "not done (open)");
        else
            snprintf(a->fault, sizeof a->fault, "not done (held by line %d)", state);
        return FRAME_REFUSED;
    }

    char path[FRAME_PATH_MAX];
    frame_path(a->dir, a->format, n, path);
    f->len = 0;
    if (read_frame_file(path, &f->bytes, &f->len, a->fault, sizeof a->fault) < 0)
        return FRAME_REFUSED;

    char why[256];
    int refused = 0;
    if (check_stored(a->format, f, why, sizeof why) < 0) {
        snprintf(a->fault, sizeof a->fault, "%s: %s", path, why);
        refused = 1;
    } else if (a->written > 0 && (f->width != a->width || f->height != a->height)) {
        // The frames of one plan share one size; another size comes from
        // another plan and would not play as part of this animation.
        snprintf(a->fault, sizeof a->fault, "%s: %dx%d, unlike the %dx%d of frame %ld", path,
                 f->width, f->height, a->width, a->height, a->first);
        refused = 1;
    }
    if (refused) {
        free(f->bytes);
        f->bytes = nullptr;
        return FRAME_REFUSED;
    }
    return 0;
}

static void note_first(animation *a, long n, const stored_frame *f)
{
    if (a->written > 0)
        return;
    a->width = f->width;
    a->height = f->height;
    a->first = n;
}

// A frame's colours into rgb (sized to fit). 0, or -1 with the fault.
static int stored_colours(int format, const stored_frame *f, std::vector<uint32_t> *rgb, char *why,
                          size_t whylen)
{
    rgb->resize((size_t)f->width * f->height);
    if (format == FRAME_PNG)
        return png_frame_colours(f->bytes, f->len, f->width, f->height, rgb->data(), why, whylen);
    return frame_colours(&f->gif, rgb->data(), why, whylen);
}

static void frame_fault(animation *a, long n, const char *why)
{
    char path[FRAME_PATH_MAX];
    frame_path(a->dir, a->format, n, path);
    snprintf(a->fault, sizeof a->fault, "%s: %s", path, why);
}

// A PNG frame as one GIF image: its colours, reduced where there are more
// than a GIF holds, through the clients' GIF encoder into `gif` (freed by
// the caller), whose parts go to f->gif. 0, FRAME_REFUSED (the reason in
// a->fault) or -1 when no memory is left for it.
static int png_as_gif(animation *a, long n, stored_frame *f, char **gif, size_t *gif_len)
{
    std::vector<uint32_t> rgb;
    char why[256];
    if (stored_colours(FRAME_PNG, f, &rgb, why, sizeof why) < 0) {
        frame_fault(a, n, why);
        return FRAME_REFUSED;
    }
    int reduced = reduce_colours(rgb.data(), (long)rgb.size());
    FILE *mem = open_memstream(gif, gif_len);
    if (!mem)
        return -1;
    lzw_compress(mem, rgb.data(), f->width, f->height);
    if (fclose(mem) != 0)
        return -1;
    if (check_frame((const unsigned char *)*gif, *gif_len, &f->gif, why, sizeof why) < 0) {
        frame_fault(a, n, why);
        return FRAME_REFUSED;
    }
    a->reduced += reduced;
    return 0;
}

int animation_add(animation *a, long n, int state)
{
    stored_frame f;
    if (load_frame(a, n, state, &f) != 0)
        return FRAME_REFUSED;
    char *gif = nullptr;
    size_t gif_len = 0;
    int r = a->format == FRAME_PNG ? png_as_gif(a, n, &f, &gif, &gif_len) : 0;
    if (r == 0 && a->written == 0) {
        note_first(a, n, &f);
        r = write_animation_head(a->out, a->width, a->height);
    }
    if (r == 0)
        r = write_animation_frame(a->out, &f.gif, a->delay);
    free(gif);
    free(f.bytes);
    if (r != 0)
        return r;
    a->written++;
    return FRAME_WRITTEN;
}

int animation_image(animation *a, long n, int state, std::vector<uint32_t> *rgb)
{
    stored_frame f;
    if (load_frame(a, n, state, &f) != 0)
        return FRAME_REFUSED;
    char why[256];
    int r = stored_colours(a->format, &f, rgb, why, sizeof why);
    free(f.bytes);
    if (r < 0) {
        frame_fault(a, n, why);
        return FRAME_REFUSED;
    }
    note_first(a, n, &f);
    a->written++;
    return FRAME_WRITTEN;
}
