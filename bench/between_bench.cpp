// Frames between rendered ones: what they save and how close they come.
//
// The saving is arithmetic: a video zooming one decade every 3 s at 30
// frames/s has 90 frames a decade. Rendering each at the video's size with
// n x n samples a pixel costs 90 n^2 W H samples a decade; rendering frames
// twice the video's size that zoom by 1/2 a frame costs log2(10) 4 W H.
//
// The closeness is measured on today's renderer: a steady zoom about a
// point on the boundary, frames rendered at 2W x 2H, and views between them
// at W x H made from them, against the same views rendered directly at
// W x H with one sample a pixel and with n x n samples (emulated: the view
// rendered n times finer, its samples centred on each pixel's point, and
// averaged). SSIM of luma, as tests/support/image_compare.h computes it.
// Once in today's bands, and once on smooth content: a long cycle of the
// sunset gradient along the smooth escape count, from the deep renderer.
//
//   between_bench [WIDTH HEIGHT]   (the video's size, default 320 240)
#include "bench_frames.h"
#include "frame_file.h"
#include "image_compare.h"
#include "zorvik_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

static const double point[2] = {-0.743643887037158704752, 0.131825904205311970498};
static const double first_width = 0.02;
static const int count = 2000;
static int threads = 1;
static int smooth = 0;  // 1: the smooth gradient instead of the bands
static deep_isa isa;

static xfloat extended(double v)
{
    if (v == 0)
        return {0.0, 0};
    int e;
    double m = frexp(v, &e);
    return {m * 2, (long)e - 1};
}

// The view as a named frame about its own centre, coloured by a long cycle
// of the smooth escape count.
static frame_work smooth_work(const calc_params &c)
{
    frame_work w{};
    w.form = WORK_NAMED;
    w.width = c.width;
    w.height = c.height;
    w.count = c.count;
    double cx = (c.real_start + c.real_end) / 2, cy = (c.imaginary_start + c.imaginary_end) / 2;
    char text[40];
    snprintf(text, sizeof text, "%.17g", cx);
    w.centre_real = text;
    snprintf(text, sizeof text, "%.17g", cy);
    w.centre_imaginary = text;
    cx = strtod(w.centre_real.c_str(), nullptr);
    cy = strtod(w.centre_imaginary.c_str(), nullptr);
    w.precision = 128;
    w.orbit_length = c.count;
    w.x0 = extended(c.real_start - cx);
    w.y0 = extended(c.imaginary_start - cy);
    w.dx = extended((c.real_end - c.real_start) / c.width);
    w.dy = extended((c.imaginary_end - c.imaginary_start) / c.height);
    colour_defaults(&w.colour);
    std::string reason;
    parse_palette("sunset", &w.colour, &reason);
    w.colour.colouring = COLOURING_CYCLE;
    w.colour.cycle_length = 400;
    w.colour.smooth = 1;
    w.colour.format = FRAME_PNG;
    return w;
}

// The view t rendered frames into the zoom, at w x h pixels, moved by
// `shift` of a pixel toward column and row 0.
static calc_params view(double t, int w, int h, double shift)
{
    double width = first_width * pow(0.5, t), height = -width * 3 / 4;
    double fixed[2] = {0.4, 0.55};   // the point's place on the screen
    double x0 = point[0] - fixed[0] * width, y0 = point[1] - fixed[1] * height;
    x0 -= shift * width / w;
    y0 -= shift * height / h;
    return {w, h, x0, x0 + width, y0, y0 + height, count};
}

static picture render(const calc_params &c)
{
    picture p{c.width, c.height, std::vector<uint32_t>((size_t)c.width * c.height)};
    if (!smooth) {
        quiet_calc(p.rgb.data(), &c, threads);
        return p;
    }
    frame_work w = smooth_work(c);
    std::vector<pixel> pixels;
    std::string reason;
    if (render_work(&w, threads, isa, &pixels, nullptr, &reason) < 0) {
        printf("%s\n", reason.c_str());
        exit(1);
    }
    p.rgb.assign(pixels.begin(), pixels.end());
    return p;
}

// n x n samples a pixel, centred on the point the pixel stands for.
static picture sampled(double t, int w, int h, int n)
{
    if (n == 1)
        return render(view(t, w, h, 0));
    picture fine = render(view(t, w * n, h * n, (n - 1) / (2.0 * n) * n));
    picture p{w, h, {}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned sum[3] = {0, 0, 0};
            for (int j = 0; j < n; j++)
                for (int i = 0; i < n; i++) {
                    uint32_t c = fine.rgb[(size_t)(y * n + j) * fine.width + x * n + i];
                    sum[0] += c >> 16 & 255, sum[1] += c >> 8 & 255, sum[2] += c & 255;
                }
            unsigned q = (unsigned)(n * n);
            p.rgb.push_back((sum[0] + q / 2) / q << 16 | (sum[1] + q / 2) / q << 8 | (sum[2] + q / 2) / q);
        }
    return p;
}

struct spread {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char *what) const
    {
        double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end()), sum = 0;
        for (double x : v)
            sum += x;
        printf("  %-52s mean %.4f  min %.4f  max %.4f\n", what, sum / v.size(), lo, hi);
    }
};

int main(int argc, char **argv)
{
    int W = argc > 2 ? atoi(argv[1]) : 320, H = argc > 2 ? atoi(argv[2]) : 240;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    threads = cores > 1 ? (int)cores : 1;

    const double per_decade = 90, rendered = log2(10.0);
    printf("one decade every 3 s at 30 frames/s: %.0f video frames, %.2f rendered frames of 2Wx2H\n", per_decade,
           rendered);
    for (int n : {1, 2}) {
        double direct = per_decade * n * n, between = rendered * 4 * 1;
        printf("  every frame rendered with %dx%d samples: %.0f WH samples a decade; frames between from "
               "2Wx2H frames of 1 sample: %.1f WH: %.1f times fewer (%.1f with 2x2 samples on them too)\n",
               n, n, direct, between, direct / between, direct / (between * 4));
    }

    std::string reason;
    if (deep_isa_choose(&isa, &reason) < 0) {
        printf("%s\n", reason.c_str());
        return 1;
    }
    for (smooth = 0; smooth < 2; smooth++) {
        printf("%s:\n", smooth ? "smooth content: a 400-pass cycle of the smooth escape count" : "today's bands");
        // Two steps of the zoom, 27 video frames a step (a decade in 90).
        const int steps = 27;
        std::vector<picture> frames;
        for (int k = 0; k < 3; k++)
            frames.push_back(render(view(k, 2 * W, 2 * H, 0)));
        calc_params c0 = view(0, 2 * W, 2 * H, 0);
        zoom_path z = {2 * W, 2 * H, 3,
                       {(point[0] - c0.real_start) / (c0.real_end - c0.real_start),
                        (point[1] - c0.imaginary_start) / (c0.imaginary_end - c0.imaginary_start)},
                       {0.5, 0.5}};
        spread s1, s2, s4, s4_between, s2_s4, s1_s4;
        std::vector<uint32_t> out((size_t)W * H);
        double made_seconds = 0;
        int made = 0;
        for (int k = 0; k < 2; k++)
            for (int step : {4, 9, 14, 19, 24}) {
                auto t0 = std::chrono::steady_clock::now();
                between_frame(&z, frames[k].rgb.data(), frames[k + 1].rgb.data(), step, steps, out.data(), W, H);
                made_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                made++;
                picture b{W, H, out};
                double t = k + (double)step / steps;
                picture d1 = sampled(t, W, H, 1), d2 = sampled(t, W, H, 2), d4 = sampled(t, W, H, 4);
                s1.add(luma_ssim(b, d1));
                s2.add(luma_ssim(b, d2));
                s4_between.add(luma_ssim(b, d4));
                s2_s4.add(luma_ssim(d2, d4));
                s1_s4.add(luma_ssim(d1, d4));
            }
        printf("SSIM of %d views between frames at %dx%d, made from %dx%d frames 1/2 apart, count %d:\n", made, W, H,
               2 * W, 2 * H, count);
        s1.print("made between vs direct, 1 sample a pixel");
        s2.print("made between vs direct, 2x2 samples");
        s4_between.print("made between vs direct, 4x4 samples");
        s2_s4.print("direct 2x2 samples vs direct 4x4 samples");
        s1_s4.print("direct 1 sample vs direct 4x4 samples");
        printf("making a frame between: %.2f ms at %dx%d from %dx%d\n", 1000 * made_seconds / made, W, H, 2 * W, 2 * H);
    }
    return 0;
}
