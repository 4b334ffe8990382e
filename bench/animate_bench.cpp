// Assembling an animation: zorvik_animate on 1000 stored frames of 320x240,
// side by side with ImageMagick's convert making an animation of the same
// files, then its MP4 and WebM videos of them at the default quality, with
// their luma PSNR against the frames as ffmpeg decodes them. The frames are
// real ones: a zoom rendered and encoded with the client's own renderer and
// encoder, so they compress as a farm's would.
//
//   animate_bench <zorvik_animate> [<convert>]
//
// Without a convert (or when it fails) only zorvik_animate's figures print.
#include "image_compare.h"
#include "zorvik_client.h"

#include <gif_lib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

enum { frames = 1000, width = 320, height = 240, repeats = 3 };

static double now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static long file_size(const std::string &path)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : (long)size;
}

// A zoom from the default view into the boundary near -0.7436 + 0.1318i,
// 0.5% closer each frame. The frames are shared out among one process per
// core, as a farm's clients would share them; rendering is not what is
// measured, only waited for.
static void render_frames(const std::string &dir)
{
    long workers = sysconf(_SC_NPROCESSORS_ONLN);
    if (workers < 1)
        workers = 1;
    if (workers > 16)
        workers = 16;
    std::vector<pid_t> pids;
    for (long w = 0; w < workers; w++) {
        pid_t pid = fork();
        if (pid != 0) {
            pids.push_back(pid);
            continue;
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);   // zorvik_calc prints its step line
        std::vector<pixel> buf((size_t)width * height);
        for (int n = (int)w; n < frames; n += (int)workers) {
            double half = 1.5 * pow(0.995, n);
            double cx = -0.5 + (-0.743643887 + 0.5) * (1 - pow(0.99, n));
            double cy = 0.131825904 * (1 - pow(0.99, n));
            calc_params c = {width, height, cx - half, cx + half,
                             cy - half * 0.75, cy + half * 0.75, 256};
            zorvik_calc(buf.data(), &c);
            char name[64];
            snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
            FILE *out = fopen((dir + name).c_str(), "wb");
            if (!out)
                _exit(1);
            lzw_compress(out, buf.data(), width, height);
            fclose(out);
        }
        _exit(0);
    }
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    std::string ledger(frames, (char)254);
    FILE *out = fopen((dir + "/frames/frames.dat").c_str(), "wb");
    fwrite(ledger.data(), 1, ledger.size(), out);
    fclose(out);
}

// Runs argv in dir with its output discarded; the wall time in seconds, or
// -1 when it fails. *peak_kb gets its largest resident size.
static double run(const std::vector<std::string> &args, const std::string &dir, long *peak_kb)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st;
    rusage ru;
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    *peak_kb = ru.ru_maxrss;
    return now() - t0;
}

// A stored frame's colours, by giflib.
static picture frame_colours_of(const std::string &path)
{
    picture p{width, height, {}};
    int err = 0;
    GifFileType *g = DGifOpenFileName(path.c_str(), &err);
    if (!g)
        return p;
    if (DGifSlurp(g) == GIF_OK && g->ImageCount == 1 && g->SColorMap)
        for (long i = 0; i < (long)width * height; i++) {
            const GifColorType &c = g->SColorMap->Colors[g->SavedImages[0].RasterBits[i]];
            p.rgb.push_back((uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue);
        }
    DGifCloseFile(g, &err);
    return p;
}

// Each video format's time, size and luma PSNR (mean and worst frame).
// Both are made before the frames are read here: a child forked from a
// process holding them would count them in its peak memory.
static void videos(const std::string &animate, const std::string &dir)
{
    const char *names[2] = {"ours.mp4", "ours.webm"};
    double seconds[2];
    long kb[2] = {0, 0};
    for (int v = 0; v < 2; v++)
        seconds[v] = run({animate, names[v]}, dir, &kb[v]);
    std::vector<picture> stored;
    for (int n = 0; n < frames; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        stored.push_back(frame_colours_of(dir + name));
    }
    for (int v = 0; v < 2; v++) {
        std::vector<picture> decoded = ffmpeg_frames(dir + "/" + names[v], width, height);
        if (seconds[v] < 0 || decoded.size() != stored.size()) {
            printf("  zorvik_animate %s: failed\n", names[v]);
            continue;
        }
        double sum = 0, worst = 1e9;
        for (size_t n = 0; n < decoded.size(); n++) {
            double db = luma_psnr(decoded[n], stored[n]);
            sum += db;
            worst = db < worst ? db : worst;
        }
        printf("  zorvik_animate %-9s %8.3f s  %9ld bytes  peak memory %ld KiB  luma PSNR mean %.2f dB, "
               "worst frame %.2f dB\n",
               names[v], seconds[v], file_size(dir + "/" + names[v]), kb[v], sum / decoded.size(), worst);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: animate_bench <zorvik_animate> [<convert>]\n");
        return 2;
    }
    std::string animate = std::filesystem::absolute(argv[1]).string();
    char tmpl[] = "/tmp/zorvik_animate_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::filesystem::create_directory(dir + "/frames");

    printf("animate_bench: %d frames of %dx%d\n", frames, width, height);
    fflush(stdout);
    double t0 = now();
    render_frames(dir);
    long input = 0;
    for (int n = 0; n < frames; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        input += file_size(dir + name);
    }
    printf("  frames rendered and encoded in %.1f s, %ld bytes in all\n", now() - t0, input);

    double ours = 1e30;
    long ours_kb = 0;
    for (int r = 0; r < repeats; r++) {
        long kb = 0;
        double t = run({animate, "ours.gif"}, dir, &kb);
        if (t < 0) {
            fprintf(stderr, "animate_bench: zorvik_animate failed\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        if (t < ours)
            ours = t;
        ours_kb = kb;
    }
    long ours_size = file_size(dir + "/ours.gif");
    printf("  zorvik_animate: %8.3f s (best of %d)  %9ld bytes  peak memory %ld KiB\n", ours,
           repeats, ours_size, ours_kb);

    if (argc == 3) {
        std::vector<std::string> args = {argv[2], "-delay", "4", "-loop", "0"};
        for (int n = 0; n < frames; n++) {
            char name[64];
            snprintf(name, sizeof name, "frames/frame%05d.gif", n);
            args.push_back(name);
        }
        args.push_back("theirs.gif");
        long kb = 0;
        double theirs = run(args, dir, &kb);
        long theirs_size = file_size(dir + "/theirs.gif");
        if (theirs < 0) {
            printf("  convert: failed\n");
        } else {
            printf("  convert:        %8.3f s             %9ld bytes  peak memory %ld KiB\n", theirs,
                   theirs_size, kb);
            printf("  zorvik_animate is %.1fx faster, its output %.5f of the size\n",
                   theirs / ours, (double)ours_size / theirs_size);
        }
    } else {
        printf("  convert: not installed, no comparison (apt-get install imagemagick)\n");
    }
    videos(animate, dir);
    std::filesystem::remove_all(dir);
    return 0;
}
