// The three fixed frames both benchmarks measure, and the quiet renderer
// run they both time.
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
    {"mostly inside, count 5000", {640, 480, -1.0, 0.3, -0.4875, 0.4875, 5000}},
};

// zorvik_calc prints its step line; keep it out of the figures.
inline void quiet_calc(pixel *buffer, const calc_params *c)
{
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    zorvik_calc(buffer, c);
    fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}
