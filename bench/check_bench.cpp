// What the server's checks of frames cost: the full check of one upload
// (its blocks walked, its LZW codes decoded) per 640x480 frame, and the
// start-up check of a ledger of done frames, warm and, where the page
// cache can be dropped, cold.
//
//   check_bench [FRAMES] [DIR]   (1000000 done frames under DIR, default /tmp)
#include "zorvik_server.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <gif_lib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A steady clock never jumps when the system time is set, so the differences taken below are true
// intervals.
typedef std::chrono::steady_clock bench_clock;

double seconds_since(bench_clock::time_point t0)
{
    return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

// The default first frame's escape counts as 256 colours, written by giflib
// as a GIF87a with one image: what a client uploads, near enough.
std::string escape_gif(int w, int h)
{
    // A writable array, because mkstemp replaces the X's in place; the finished name is used again
    // below to read the file back and to unlink it.
    char path[] = "/tmp/check_bench_gif.XXXXXX";
    int fd = mkstemp(path);
    int err;
    // giflib closes the descriptor with the file.
    GifFileType *gif = EGifOpenFileHandle(fd, &err);
    GifColorType colours[256];
    for (int i = 0; i < 256; i++)
        colours[i] = {(GifByteType)i, (GifByteType)(i * 7), (GifByteType)(255 - i)};
    ColorMapObject *map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(gif, w, h, 8, 0, map);
    // No local colour map is given, so the pixels index the global map written with the screen
    // descriptor.
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> row((size_t)w);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // Column 0 is -2.0 and column w / 2 is -0.5; the right edge, 1.0, is never reached
            // because x stops at w - 1.
            double cr = -2.0 + 3.0 * x / w, ci = -1.0 + 2.0 * y / h, zr = 0, zi = 0;
            int n = 0;
            while (n < 100 && zr * zr + zi * zi < 4) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            // n runs from 0 to 100, and since 5 and 256 share no factor each count gets its own
            // index: 51 gives 255, 52 wraps to 4, 100 gives 244.
            row[(size_t)x] = (GifPixelType)(n * 5 % 256);
        }
        EGifPutLine(gif, row.data(), w);
    }
    // Closing writes out what is still buffered and the GIF's trailer, so it has to come before
    // the file is read back.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    std::string bytes;
    FILE *in = fopen(path, "rb");
    char buf[65536];
    size_t n;
    while (in && (n = fread(buf, 1, sizeof buf, in)) > 0)
        bytes.append(buf, n);
    if (in)
        fclose(in);
    unlink(path);
    return bytes;
}

void time_upload_check(void)
{
    const std::string gif = escape_gif(640, 480);
    const unsigned char *p = (const unsigned char *)gif.data();
    // Checked once before timing, so that the figures are for a frame the check accepts in full,
    // not for an early rejection.
    if (!whole_frame(FRAME_GIF, p, gif.size(), 640, 480)) {
        printf("check_bench: the 640x480 frame is not whole\n");
        return;
    }
    std::vector<double> walk, full;
    // Each run averages 200 calls and gives microseconds a call: 0.02 s for the 200 would be 100
    // us.
    for (int run = 0; run < 7; run++) {
        const int n = 200;
        auto t0 = bench_clock::now();
        for (int i = 0; i < n; i++) {
            gif_check c;
            gif_check_start(&c, 640, 480);
            gif_check_feed(&c, p, gif.size());
        }
        walk.push_back(seconds_since(t0) / n * 1e6);
        t0 = bench_clock::now();
        for (int i = 0; i < n; i++)
            whole_frame(FRAME_GIF, p, gif.size(), 640, 480);
        full.push_back(seconds_since(t0) / n * 1e6);
    }
    // Sorted, the seven runs have their median at index 3 and their extremes at 0 and 6.
    std::sort(walk.begin(), walk.end());
    std::sort(full.begin(), full.end());
    printf("check_bench: upload check of a 640x480 frame (%zu bytes): walk %.1f us, walk and decode %.0f us "
           "(median of 7, %.0f..%.0f)\n",
           gif.size(), walk[3], full[3], full[0], full[6]);
}

// Callback for nftw, where a non-zero return ends the walk. remove() takes files and empty
// directories alike, so a directory must come after its contents.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

int drop_caches(void)
{
    // The kernel drops only clean pages, so the frames just written must reach the disk first.
    sync();
    FILE *f = fopen("/proc/sys/vm/drop_caches", "w");
    if (!f)
        return -1;
    int ok = fputs("3\n", f) >= 0;
    // The text may sit in stdio's buffer until fclose, so a refused write can show up only there;
    // both results must be good.
    return fclose(f) == 0 && ok ? 0 : -1;
}

// Opens the ledger against the global plan, which must be filled in beforehand, with stdout sent
// to /dev/null meanwhile. Gives the seconds ledger_open took, or -1 if it did not return 0;
// closing is not timed.
double timed_open(const std::string &path)
{
    // Text already buffered must go to the real stdout before descriptor 1 is switched; the second
    // flush, before switching back, keeps the check's own output out.
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto t0 = bench_clock::now();
    int r = ledger_open(&ledger, path.c_str(), &plan);
    double s = seconds_since(t0);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    ledger_close(&ledger);
    return r == 0 ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering shows each result as it comes, even when the output is piped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long frames = argc > 1 ? atol(argv[1]) : 1000000;
    std::string root = argc > 2 ? argv[2] : "/tmp";
    time_upload_check();

    std::string dir = root + "/check_bench.XXXXXX";
    if (!mkdtemp(&dir[0]))
        return 1;
    // The width and height must match the 16x12 GIF written for every frame below.
    plan = plan_rec{};
    plan.width = 16;
    plan.height = 12;
    plan.frames = (int)frames;
    // One small sound frame for each done byte.
    const std::string gif = escape_gif(16, 12);
    auto t0 = bench_clock::now();
    for (long n = 0; n < frames; n++) {
        char name[512];
        snprintf(name, sizeof name, "%s/" FRAME_NAME_FORMAT, dir.c_str(), (int)n);
        FILE *f = fopen(name, "wb");
        if (!f || fwrite(gif.data(), 1, gif.size(), f) != gif.size() || fclose(f) != 0) {
            printf("check_bench: could not write %s\n", name);
            return 1;
        }
    }
    std::string ledger_path = dir + "/frames.dat";
    FILE *l = fopen(ledger_path.c_str(), "wb");
    // The ledger holds one byte a frame, at the frame's index, here all marked done.
    std::string done((size_t)frames, (char)LEDGER_DONE);
    fwrite(done.data(), 1, done.size(), l);
    fclose(l);
    printf("check_bench: %ld done frames written in %.1f s\n", frames, seconds_since(t0));
    double first = timed_open(ledger_path);
    std::vector<double> warm;
    for (int i = 0; i < 3; i++)
        warm.push_back(timed_open(ledger_path));
    std::sort(warm.begin(), warm.end());
    printf("check_bench: start-up check of %ld done frames, warm: %.3f s (%.3f..%.3f of 3; first open %.3f s)\n",
           frames, warm[1], warm[0], warm[2], first);
    if (drop_caches() == 0)
        printf("check_bench: start-up check of %ld done frames, cold: %.3f s\n", frames, timed_open(ledger_path));
    else
        printf("check_bench: cold start-up check not measured: the page cache can't be dropped here\n");
    // FTW_DEPTH visits the contents before their directory, as remove_entry needs, and FTW_PHYS
    // does not follow symbolic links.
    nftw(dir.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
    return 0;
}
