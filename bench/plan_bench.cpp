// What the server spends working out one frame of a deep plan before it
// can send it: the view in arbitrary precision and the named line, against
// the depth, for a centre of 20,000 digits. A worker thread pays this on
// every "next" of a deep plan. Three runs each; the median and the spread.
#include "zorvik_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

typedef std::chrono::steady_clock bench_clock;

int main(void)
{
    const char *depths[] = {"1e-300", "1e-1000", "1e-10000", "1e-30000"};
    for (const char *last : depths) {
        plan_rec p;
        default_settings(&p);
        p.frames = 1000;
        p.centre_real = "-1.7";
        for (int i = 0; i < 20000; i++)
            p.centre_real += (char)('0' + (i * 7 + 3) % 10);
        p.centre_imaginary = "0.0000001";
        p.last_width = last;
        compute_steps(&p);
        char why[320];
        if (plan_fault(&p, why, sizeof why) < 0) {
            printf("plan_bench: %s\n", why);
            return 1;
        }
        const int frames = 20;
        double runs[3];
        long precision = 0;
        size_t line_bytes = 0;
        for (double &run : runs) {
            bench_clock::time_point t0 = bench_clock::now();
            for (int n = 0; n < frames; n++) {
                frame_work w;
                std::string line;
                plan_frame_work(&p, 490 + n, &w, why, sizeof why);
                write_work_line(&w, &line);
                precision = w.precision;
                line_bytes = line.size();
            }
            run = std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count() / frames;
        }
        std::sort(runs, runs + 3);
        printf("plan_bench: a deep frame to %s (%ld-bit reference, %zu-byte line): %.2f ms (%.2f to %.2f)\n", last,
               precision, line_bytes, runs[1], runs[0], runs[2]);
    }
    return 0;
}
