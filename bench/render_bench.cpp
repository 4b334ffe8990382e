// Renderer speed on the fixed frames, one thread and every core. A plain,
// literal escape-time loop runs beside the renderer: it counts the passes
// the frame prescribes (the figure behind "iterations per second", also for
// the renderer, which skips passes it can prove change nothing) and proves
// the buffers identical.
//
//   render_bench [THREADS]    THREADS for the many-thread run (default: all cores)
#include "bench_frames.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const pixel colours[13] = {
    0x000033, 0x000066, 0x000099, 0x0000AA, 0x0033AA, 0x0066AA, 0x0099AA,
    0x339900, 0x669900, 0x999900, 0x996600, 0xAA3300, 0xAA0000,
};

// The literal loop; returns the number of passes made over the frame. Kept
// out of line: inlined into its timing loop, GCC keeps the iterate in
// memory and the loop runs at half its speed, which would flatter the
// renderer.
__attribute__((noinline)) static long long plain_render(pixel *buffer, const calc_params *c)
{
    long long passes = 0;
    double cs = (double)((long double)c->real_end - (long double)c->real_start);
    cs = (double)((long double)cs / (long double)c->width);
    double rs = (double)((long double)c->imaginary_end - (long double)c->imaginary_start);
    rs = (double)((long double)rs / (long double)c->height);
    long double y = c->imaginary_start;
    for (int j = 0; j < c->height; j++, y += rs) {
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

// Best of three runs of the plain loop, unless one already takes long
// enough to time; the passes of one run go to *passes.
static double time_plain(const calc_params *c, std::vector<pixel> *plain, long long *passes)
{
    double best = 1e30;
    for (int rep = 0; rep < 3 && best > 1.0; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        *passes = plain_render(plain->data(), c);
        double t = seconds_since(t0);
        if (t < best)
            best = t;
    }
    return best;
}

// The same for the renderer; false when a render differs from the plain
// loop's buffer.
static bool time_renderer(const calc_params *c, int threads, const std::vector<pixel> &plain,
                          double *seconds)
{
    std::vector<pixel> ours(plain.size());
    *seconds = 1e30;
    for (int rep = 0; rep < 3 && *seconds > 1.0; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        quiet_calc(ours.data(), c, threads);
        double t = seconds_since(t0);
        if (t < *seconds)
            *seconds = t;
        if (memcmp(ours.data(), plain.data(), plain.size() * sizeof(pixel)) != 0)
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    int many = argc > 1 ? parse_threads(argv[1]) : parse_threads("auto");
    if (many < 1) {
        fprintf(stderr, "usage: render_bench [THREADS|auto]\n");
        return 2;
    }
    printf("renderer (long double), plain loop on one thread, renderer with 1 and %d threads\n",
           many);
    for (const bench_frame &f : bench_frames) {
        long npix = (long)f.params.width * f.params.height;
        std::vector<pixel> plain(npix);

        long long passes;
        double t_plain = time_plain(&f.params, &plain, &passes);

        double t_one, t_many;
        bool same = time_renderer(&f.params, 1, plain, &t_one) &&
                    time_renderer(&f.params, many, plain, &t_many);
        printf("  %-26s %dx%d count %d: %.0f Mpasses, output %s\n", f.name, f.params.width,
               f.params.height, f.params.count, passes / 1e6, same ? "identical" : "DIFFERS");
        if (!same)
            return 1;
        printf("    plain loop       %8.3f s %9.1f Miter/s\n", t_plain, passes / t_plain / 1e6);
        printf("    renderer, 1      %8.3f s %9.1f Miter/s  x%.2f of the plain loop\n", t_one,
               passes / t_one / 1e6, t_plain / t_one);
        printf("    renderer, %-4d   %8.3f s %9.1f Miter/s  x%.2f of the plain loop, "
               "x%.2f of 1 thread (%.2f per thread)\n",
               many, t_many, passes / t_many / 1e6, t_plain / t_many, t_one / t_many,
               t_one / t_many / many);
    }
    return 0;
}
