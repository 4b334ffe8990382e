// The three fixed frames both benchmarks measure.
#pragma once

#include "zorvik_client.h"

struct bench_frame {
    const char *name;
    calc_params params;
};

static const bench_frame bench_frames[] = {
    {"default first frame", {640, 480, -2.0, 1.0, -1.0, 1.0, 100}},
    {"boundary, count 2000", {800, 600, -0.7500, -0.7350, 0.0950, 0.10625, 2000}},
    {"mostly inside, count 5000", {640, 480, -1.0, 0.3, -0.4875, 0.4875, 5000}},
};
