// The frames between two rendered frames of a steady zoom. The view a
// part t of the way from frame k to frame k+1 is frame k's scaled by r^t
// about the fixed point, so it lies within the larger of the two frames,
// and the smaller one covers its middle more finely. Each output pixel is
// taken from the finer frame wherever that frame holds all it needs, and
// from the larger one elsewhere.
//
// The resampling is a tent filter that widens with the step between the
// source pixels under neighbouring output pixels: where the output is as
// fine as the source or finer it is bilinear interpolation, and where a
// frame rendered larger than the video is shrunk it weighs every source
// pixel under the output pixel, as rendering that pixel with several
// samples would. Point sampling there would alias the escape bands into
// shimmering; a sharper filter would ring at their hard edges.
//
// Output pixel X of N lies at X / N of the view's width from column 0, as
// the renderer lays its columns out, so a step-0 frame at the frames' own
// size is the frame itself. Only basic arithmetic in a fixed order: every
// machine makes the same bytes.
#include "zorvik_tools.h"

#include <vector>

// The filter of one output row or column: the source indices it reads and
// their weights, which add up to 1.
struct axis_taps {
    std::vector<int> first;     // per output index: the first source index
    std::vector<int> count;     // how many follow it
    std::vector<int> at;        // where its weights start
    std::vector<double> weight;
    std::vector<char> inside;   // every tap lies within the source
};

static long floor_of(double v)
{
    long i = (long)v;
    return i > v ? i - 1 : i;
}

// Output index X (of out_n) reads source position
// (fixed + (X / out_n - fixed) * scale) * src_n. Taps that fall off a
// source's edge repeat its edge pixel; `inner` marks an index whose taps
// do not all fall within the source and leaves its filter empty, since
// another source will serve it.
static void make_taps(int out_n, int src_n, double fixed, double scale, int inner, axis_taps *t)
{
    double reach = scale * src_n / out_n;
    double radius = reach > 1 ? reach : 1;
    const double far = 1e9;   // beyond any source, and within a long
    for (int X = 0; X < out_n; X++) {
        double x = scale == 1 ? (double)X * src_n / out_n
                              : (fixed + ((double)X / out_n - fixed) * scale) * src_n;
        x = x < -far ? -far : x > far ? far : x;
        long lo = floor_of(x - radius) + 1;
        long hi = -floor_of(-(x + radius)) - 1;
        int within = lo >= 0 && hi < src_n;
        t->inside.push_back((char)within);
        t->at.push_back((int)t->weight.size());
        t->first.push_back((int)(lo < 0 ? 0 : lo > src_n - 1 ? src_n - 1 : lo));
        if (inner && !within) {
            t->count.push_back(0);
            continue;
        }
        // The weights of one pixel, then made to add up to 1. A tap off
        // the edge adds its weight to the edge pixel, which is the first
        // or last of the run.
        size_t start = t->weight.size();
        double sum = 0;
        for (long i = lo; i <= hi; i++) {
            double d = i > x ? i - x : x - i;
            double w = 1 - d / radius;
            if (w <= 0)
                continue;
            long k = i < 0 ? 0 : i > src_n - 1 ? src_n - 1 : i;
            long slot = k - t->first.back();
            if (start + (size_t)slot >= t->weight.size())
                t->weight.resize(start + (size_t)slot + 1, 0.0);
            t->weight[start + (size_t)slot] += w;
            sum += w;
        }
        if (t->weight.size() == start) {
            t->weight.push_back(1.0);
            sum = 1;
        }
        for (size_t k = start; k < t->weight.size(); k++)
            t->weight[k] /= sum;
        t->count.push_back((int)(t->weight.size() - start));
    }
}

static uint32_t filtered(const uint32_t *src, int src_width, const axis_taps &tx, const axis_taps &ty, int X,
                         int Y)
{
    double r = 0, g = 0, b = 0;
    for (int j = 0; j < ty.count[Y]; j++) {
        double wy = ty.weight[(size_t)ty.at[Y] + j];
        const uint32_t *row = src + (size_t)(ty.first[Y] + j) * src_width + tx.first[X];
        const double *wx = &tx.weight[(size_t)tx.at[X]];
        for (int i = 0; i < tx.count[X]; i++) {
            double w = wy * wx[i];
            uint32_t p = row[i];
            r += w * (double)(p >> 16 & 255);
            g += w * (double)(p >> 8 & 255);
            b += w * (double)(p & 255);
        }
    }
    uint32_t c[3];
    const double v[3] = {r, g, b};
    for (int k = 0; k < 3; k++) {
        long q = (long)(v[k] + 0.5);
        c[k] = (uint32_t)(q < 0 ? 0 : q > 255 ? 255 : q);
    }
    return c[0] << 16 | c[1] << 8 | c[2];
}

void between_frame(const zoom_path *z, const uint32_t *from, const uint32_t *to, int step, int steps,
                   uint32_t *out, int out_width, int out_height)
{
    // Frame k's scale toward frame k+1, axis by axis: r^(step / steps).
    double scale[2];
    for (int axis = 0; axis < 2; axis++) {
        double per_step = ratio_root(z->ratio[axis], steps);
        scale[axis] = 1;
        for (int s = 0; s < step; s++)
            scale[axis] *= per_step;
    }
    const int sides[2] = {z->width, z->height}, out_sides[2] = {out_width, out_height};
    const uint32_t *outer = from, *inner = nullptr;
    double outer_scale[2] = {scale[0], scale[1]}, inner_scale[2] = {1, 1};
    if (step > 0 && to) {
        int zooming_in = z->ratio[0] < 1;
        outer = zooming_in ? from : to;
        inner = zooming_in ? to : from;
        for (int axis = 0; axis < 2; axis++) {
            double toward = scale[axis] / z->ratio[axis];
            outer_scale[axis] = zooming_in ? scale[axis] : toward;
            inner_scale[axis] = zooming_in ? toward : scale[axis];
        }
    }
    axis_taps outer_taps[2], inner_taps[2];
    for (int axis = 0; axis < 2; axis++) {
        make_taps(out_sides[axis], sides[axis], z->fixed[axis], outer_scale[axis], 0, &outer_taps[axis]);
        if (inner)
            make_taps(out_sides[axis], sides[axis], z->fixed[axis], inner_scale[axis], 1, &inner_taps[axis]);
    }
    for (int Y = 0; Y < out_height; Y++) {
        for (int X = 0; X < out_width; X++) {
            int fine = inner && inner_taps[0].inside[X] && inner_taps[1].inside[Y];
            out[(size_t)Y * out_width + X] =
                fine ? filtered(inner, z->width, inner_taps[0], inner_taps[1], X, Y)
                     : filtered(outer, z->width, outer_taps[0], outer_taps[1], X, Y);
        }
    }
}
