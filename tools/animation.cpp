// Joining stored frames into one animation, one frame file in memory at a
// time. zorvik_animate writes the result to a file; the page server streams
// the animation so far to a browser. Both go through animation_add, so the
// two can never disagree about which frames belong in it.
#include "zorvik_tools.h"
#include "whole_io.h"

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

void frame_path(const char *dir, long n, char *path)
{
    snprintf(path, FRAME_PATH_MAX, "%s/" FRAME_NAME_FORMAT, dir, (int)n);
}

long first_sound_frame(const char *dir, const std::string &ledger, size_t from)
{
    for (size_t n = from; n < ledger.size(); n++) {
        if ((unsigned char)ledger[n] != LEDGER_DONE)
            continue;
        char path[FRAME_PATH_MAX];
        frame_path(dir, (long)n, path);
        unsigned char *bytes;
        size_t len;
        char why[256];
        if (read_frame_file(path, &bytes, &len, why, sizeof why) < 0)
            continue;
        gif_frame f;
        int sound = check_frame(bytes, len, &f, why, sizeof why) == 0;
        free(bytes);
        if (sound)
            return (long)n;
    }
    return -1;
}

void animation_start(animation *a, const char *dir, FILE *out, int delay)
{
    memset(a, 0, sizeof *a);
    a->dir = dir;
    a->out = out;
    a->delay = delay;
    a->first = -1;
}

// Frame n as the animation takes it: done, readable, sound and of the
// animation's size. 0 with its file's bytes in *bytes (the caller frees
// them) and its parts in f, or FRAME_REFUSED with the reason in a->fault.
static int load_frame(animation *a, long n, int state, unsigned char **bytes, gif_frame *f)
{
    if (state != LEDGER_DONE) {
        if (state == LEDGER_OPEN)
            snprintf(a->fault, sizeof a->fault, "not done (open)");
        else
            snprintf(a->fault, sizeof a->fault, "not done (held by line %d)", state);
        return FRAME_REFUSED;
    }

    size_t len = 0;
    char path[FRAME_PATH_MAX];
    frame_path(a->dir, n, path);
    if (read_frame_file(path, bytes, &len, a->fault, sizeof a->fault) < 0)
        return FRAME_REFUSED;

    char why[256];
    int refused = 0;
    if (check_frame(*bytes, len, f, why, sizeof why) < 0) {
        snprintf(a->fault, sizeof a->fault, "%s: %s", path, why);
        refused = 1;
    } else if (a->written > 0 && (f->screen_width != a->width || f->screen_height != a->height)) {
        // The frames of one plan share one size; another size comes from
        // another plan and would not play as part of this animation.
        snprintf(a->fault, sizeof a->fault, "%s: %dx%d, unlike the %dx%d of frame %ld", path,
                 f->screen_width, f->screen_height, a->width, a->height, a->first);
        refused = 1;
    }
    if (refused) {
        free(*bytes);
        *bytes = nullptr;
        return FRAME_REFUSED;
    }
    return 0;
}

static void note_first(animation *a, long n, const gif_frame *f)
{
    if (a->written > 0)
        return;
    a->width = f->screen_width;
    a->height = f->screen_height;
    a->first = n;
}

int animation_add(animation *a, long n, int state)
{
    unsigned char *bytes = nullptr;
    gif_frame f;
    if (load_frame(a, n, state, &bytes, &f) != 0)
        return FRAME_REFUSED;
    int r = 0;
    if (a->written == 0) {
        note_first(a, n, &f);
        r = write_animation_head(a->out, a->width, a->height);
    }
    if (r == 0)
        r = write_animation_frame(a->out, &f, a->delay);
    free(bytes);
    if (r < 0)
        return -1;
    a->written++;
    return FRAME_WRITTEN;
}

int animation_image(animation *a, long n, int state, std::vector<uint32_t> *rgb)
{
    unsigned char *bytes = nullptr;
    gif_frame f;
    if (load_frame(a, n, state, &bytes, &f) != 0)
        return FRAME_REFUSED;
    rgb->resize((size_t)f.screen_width * f.screen_height);
    char why[256];
    int r = frame_colours(&f, rgb->data(), why, sizeof why);
    free(bytes);
    if (r < 0) {
        char path[FRAME_PATH_MAX];
        frame_path(a->dir, n, path);
        snprintf(a->fault, sizeof a->fault, "%s: %s", path, why);
        return FRAME_REFUSED;
    }
    note_first(a, n, &f);
    a->written++;
    return FRAME_WRITTEN;
}
