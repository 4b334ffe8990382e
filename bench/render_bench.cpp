// Renderer speed on three fixed frames. A plain, literal escape-time loop
// runs beside zorvik_calc: it counts the passes the frame prescribes (the
// figure behind "iterations per second") and proves the buffers identical.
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

// The literal loop; returns the number of passes made over the frame.
static long long plain_render(pixel *buffer, const calc_params *c)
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

int main(void)
{
    printf("renderer (long double, one thread)\n");
    for (const bench_frame &f : bench_frames) {
        long npix = (long)f.params.width * f.params.height;
        std::vector<pixel> ours(npix), plain(npix);

        auto t0 = std::chrono::steady_clock::now();
        long long passes = plain_render(plain.data(), &f.params);
        double t_plain = seconds_since(t0);

        // Best of three, unless one run already takes long enough to time.
        double t_ours = 1e30;
        for (int rep = 0; rep < 3 && t_ours > 1.0; rep++) {
            t0 = std::chrono::steady_clock::now();
            quiet_calc(ours.data(), &f.params);
            double t = seconds_since(t0);
            if (t < t_ours)
                t_ours = t;
        }
        bool same = memcmp(ours.data(), plain.data(), npix * sizeof(pixel)) == 0;
        printf("  %-26s %dx%d count %d: %.0f Mpasses\n", f.name, f.params.width,
               f.params.height, f.params.count, passes / 1e6);
        printf("    zorvik_calc %8.3f s %8.2f Mpixel/s %9.1f Miter/s\n", t_ours,
               npix / t_ours / 1e6, passes / t_ours / 1e6);
        printf("    plain loop  %8.3f s %8.2f Mpixel/s %9.1f Miter/s  (x%.2f, output %s)\n",
               t_plain, npix / t_plain / 1e6, passes / t_plain / 1e6, t_plain / t_ours,
               same ? "identical" : "DIFFERS");
        if (!same)
            return 1;
    }
    return 0;
}
