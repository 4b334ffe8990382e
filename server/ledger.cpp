// The frame ledger "frames/frames.dat": one byte per frame, LEDGER_OPEN,
// LEDGER_DONE, or the number of the line that holds it. Every change is
// flushed at once so that a restart loses no finished frame.
#include "zorvik_server.h"

#include <cerrno>
#include <sys/stat.h>

FILE *fp;
std::mutex ledger_lock;

static int create_ledger(const char *path, int frames)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return -1;
    unsigned char open_bytes[4096];
    for (unsigned char &b : open_bytes)
        b = LEDGER_OPEN;
    int ok = 1;
    for (int left = frames; left > 0 && ok;) {
        size_t n = left < (int)sizeof open_bytes ? (size_t)left : sizeof open_bytes;
        ok = fwrite(open_bytes, 1, n, f) == n;
        left -= (int)n;
    }
    if (fclose(f) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

// Frames held by lines of an earlier run have no client any more.
static void recover(FILE *f)
{
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c >= LEDGER_DONE)
            continue;
        fseek(f, -1, SEEK_CUR);
        fputc(LEDGER_OPEN, f);
        // An update stream must be repositioned between a write and a read.
        fseek(f, 0, SEEK_CUR);
    }
    fflush(f);
}

FILE *ledger_open(const char *path, int frames)
{
    FILE *f = fopen(path, "rb");
    // Only a ledger that isn't there is made anew. One that is there but
    // can't be read holds finished frames: opening it for update below
    // fails and says so, and nothing is lost.
    int missing = !f && (errno == ENOENT || errno == ENOTDIR);
    if (f) {
        fclose(f);
    } else if (missing && create_ledger(path, frames) < 0) {
        printf("Error opening %s for writing\n", path);
        return nullptr;
    }
    f = fopen(path, "r+b");
    if (!f) {
        printf("Error opening %s for appending\n", path);
        return nullptr;
    }
    recover(f);
    return f;
}

int open_ledger(void)
{
    // A new user should not have to know that the directory is needed; if it
    // cannot be made, creating the ledger fails and says so.
    mkdir("frames", 0777);
    fp = ledger_open(LEDGER_PATH, plan.frames);
    return fp ? 0 : -1;
}

int ledger_claim(FILE *f, int line)
{
    fseek(f, 0, SEEK_SET);
    long n = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == LEDGER_OPEN) {
            fseek(f, n, SEEK_SET);
            fputc(line, f);
            fflush(f);
            return (int)n;
        }
        n++;
    }
    return -1;
}

int claim_frame(int line)
{
    user_rec *u = users[line];
    std::lock_guard<std::mutex> hold(ledger_lock);
    int n = ledger_claim(fp, line);
    if (n >= 0)
        u->frame = n;
    return n;
}

static void mark(user_rec *u, int value)
{
    if (u->frame < 0)
        return;
    std::lock_guard<std::mutex> hold(ledger_lock);
    fseek(fp, u->frame, SEEK_SET);
    fputc(value, fp);
    fflush(fp);
    u->frame = -1;
}

void complete_frame(int line)
{
    mark(users[line], LEDGER_DONE);
}

void release_frame(int line)
{
    mark(users[line], LEDGER_OPEN);
}
