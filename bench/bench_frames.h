// The fixed frames both benchmarks measure, and the quiet renderer run they
// both time.
#pragma once

#include "zorvik_client.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

struct bench_frame {
    const char *name;
    calc_params params;
};

static const bench_frame bench_frames[] = {
    {"default first frame", {640, 480, -2.0, 1.0, -1.0, 1.0, 100}},
    {"boundary, count 2000", {800, 600, -0.7500, -0.7350, 0.0950, 0.10625, 2000}},
    {"1e-13 wide, count 5000",
     {640, 480, -0.74364388703720, -0.74364388703710, 0.13182590420526, 0.13182590420534, 5000}},
    {"mostly inside, count 5000", {640, 480, -1.0, 0.3, -0.4875, 0.4875, 5000}},
};

// The renderer prints its step line; keep it out of the figures.
inline void quiet_calc(pixel *buffer, const calc_params *c, int threads = 1)
{
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    calc_frame(buffer, c, threads);
    fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}
