// Renderer speed on the fixed frames against a plain, literal escape-time
// loop, on one thread, and the renderer on many threads.
//
// A single core's speed drifts by up to a third from one run to the next,
// so the two are timed side by side: each frame is cut into bands of rows,
// and every band is rendered by both, first by one and then by the other,
// the order alternating from band to band, so a change of speed falls on
// both alike. One pass over the frame gives one ratio; the figures are the
// median and the range over the runs. The plain loop counts the passes the
// frame prescribes (the figure behind "iterations per second", also for
// the renderer, which skips passes it can prove change nothing), and the
// buffers are compared after every run.
//
//   render_bench [THREADS [RUNS]]   THREADS for the many-thread run (default:
//                                   all cores), RUNS side-by-side runs (default 5)
#include "bench_frames.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const pixel colours[13] = {
    0x000033, 0x000066, 0x000099, 0x0000AA, 0x0033AA, 0x0066AA, 0x0099AA,
    0x339900, 0x669900, 0x999900, 0x996600, 0xAA3300, 0xAA0000,
};

// Rows per band: enough that a band's clock readings cost nothing, few
// enough that a frame holds dozens of bands.
static const int band_rows = 8;

// The literal loop over rows first to first + rows - 1; returns the number
// of passes made. Kept out of line: inlined into its timing loop, GCC
// keeps the iterate in memory and the loop runs at half its speed, which
// would flatter the renderer.
__attribute__((noinline)) static long long plain_rows(pixel *buffer, const calc_params *c,
                                                      int first, int rows)
{
    long long passes = 0;
    double cs = (double)((long double)c->real_end - (long double)c->real_start);
    cs = (double)((long double)cs / (long double)c->width);
    double rs = (double)((long double)c->imaginary_end - (long double)c->imaginary_start);
    rs = (double)((long double)rs / (long double)c->height);
    long double y = c->imaginary_start;
    for (int j = 0; j < first; j++)
        y += rs;
    for (int j = first; j < first + rows; j++, y += rs) {
        long double x = c->real_start;
        for (int i = 0; i < c->width; i++, x += cs) {
            long double a = 0, b = 0;
            int r = c->count;
            while (r > 0) {
                long double q = (a + a) * b;
                long double p = a * a - b * b;
                if (p * p + q * q > 4)
                    break;
                r--;
                passes++;
                a = p + x;
                b = q + y;
            }
            buffer[(long)j * c->width + i] =
                r == 0 ? 0 : colours[(int)((long double)r / (long double)c->count * 12)];
        }
    }
    return passes;
}

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct side_by_side {
    double plain;     // seconds of the plain loop over the frame
    double renderer;  // seconds of the renderer on one thread
    long long passes;
};

// One run over the frame, band by band.
static side_by_side one_run(const calc_params *c, std::vector<pixel> *plain,
                            std::vector<pixel> *ours)
{
    side_by_side r = {0, 0, 0};
    for (int first = 0, band = 0; first < c->height; first += band_rows, band++) {
        int rows = std::min(band_rows, c->height - first);
        for (int turn = 0; turn < 2; turn++) {
            auto t0 = std::chrono::steady_clock::now();
            if ((turn + band) % 2 == 0) {
                r.passes += plain_rows(plain->data(), c, first, rows);
                r.plain += seconds_since(t0);
            } else {
                calc_rows(ours->data(), c, first, rows, 1);
                r.renderer += seconds_since(t0);
            }
        }
    }
    return r;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A figure's median and range, each written as before, value, after.
static void print_figure(const char *what, const std::vector<double> &v, const char *before,
                         const char *after)
{
    printf("    %-22s median %s%.3f%s  (%s%.3f%s to %s%.3f%s)\n", what, before, median(v), after,
           before, *std::min_element(v.begin(), v.end()), after, before,
           *std::max_element(v.begin(), v.end()), after);
}

int main(int argc, char **argv)
{
    int many = argc > 1 ? parse_threads(argv[1]) : parse_threads("auto");
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (many < 1 || runs < 1) {
        fprintf(stderr, "usage: render_bench [THREADS|auto [RUNS]]\n");
        return 2;
    }
    printf("renderer (long double) against the plain loop, side by side in bands of %d rows "
           "on one thread, %d runs; then the renderer on %d threads\n",
           band_rows, runs, many);
    for (const bench_frame &f : bench_frames) {
        long npix = (long)f.params.width * f.params.height;
        std::vector<pixel> plain(npix), ours(npix);
        std::vector<double> t_plain, t_ours, ratio;
        long long passes = 0;
        bool same = true;
        for (int run = 0; run < runs && same; run++) {
            side_by_side r = one_run(&f.params, &plain, &ours);
            t_plain.push_back(r.plain);
            t_ours.push_back(r.renderer);
            ratio.push_back(r.plain / r.renderer);
            passes = r.passes;
            same = memcmp(plain.data(), ours.data(), npix * sizeof(pixel)) == 0;
        }
        printf("  %-26s %dx%d count %d: %.0f Mpasses, output %s\n", f.name, f.params.width,
               f.params.height, f.params.count, passes / 1e6, same ? "identical" : "DIFFERS");
        if (!same)
            return 1;
        print_figure("plain loop", t_plain, "", " s");
        print_figure("renderer, 1 thread", t_ours, "", " s");
        print_figure("plain / renderer", ratio, "x", "");

        double t_many = 1e30;
        for (int rep = 0; rep < 3 && t_many > 1.0; rep++) {
            auto t0 = std::chrono::steady_clock::now();
            quiet_calc(ours.data(), &f.params, many);
            t_many = std::min(t_many, seconds_since(t0));
            if (memcmp(plain.data(), ours.data(), npix * sizeof(pixel)) != 0) {
                printf("    renderer, %d threads: output DIFFERS\n", many);
                return 1;
            }
        }
        printf("    renderer, %-4d threads %8.3f s  x%.2f of 1 thread (%.2f per thread)\n", many,
               t_many, median(t_ours) / t_many, median(t_ours) / t_many / many);
    }
    return 0;
}
