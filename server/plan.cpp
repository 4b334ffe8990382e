// The zoom arithmetic: the per-frame steps, each frame's view, and the
// start-up checks that keep a plan within what a client can render and
// what the bounds' doubles can hold.
#include "zorvik_server.h"

#include <cmath>

zoom_axis zoom_axes[2];

// Below this, a pixel is less than the spacing of the doubles around the
// bounds (2^-53 to 2^-52 of their size), so a bound can no longer be placed
// to the pixel: the view drifts from its course and deep frames repeat.
#define DEPTH_LIMIT 1e-16

// A geometric axis needs two widths of one sign, both non-zero and
// unequal; anything else has no fixed point to zoom about.
static zoom_axis derive_axis(double start, double end, double start_last, double end_last, int frames)
{
    zoom_axis a = {0, 0.0L, 0.0L};
    long double w = (long double)end - start;
    long double w_last = (long double)end_last - start_last;
    if (w == 0 || w_last == 0 || w == w_last || (w > 0) != (w_last > 0))
        return a;
    long double rate = logl(w_last / w) / frames;
    long double span = expm1l(rate * frames);
    // Widths so close that their ratio rounds to 1 leave no zoom to speak of.
    if (rate == 0 || span == 0 || !std::isfinite(span))
        return a;
    a.geometric = 1;
    a.rate = rate;
    a.span = span;
    return a;
}

void compute_steps(void)
{
    zoom_axes[0] = zoom_axes[1] = zoom_axis{0, 0.0L, 0.0L};
    // Without frames there is nothing to step through; zero steps keep every
    // view finite instead of dividing by zero.
    if (plan.frames <= 0) {
        plan.real_start_step = plan.real_end_step = 0.0;
        plan.imaginary_start_step = plan.imaginary_end_step = 0.0;
        return;
    }
    double n = (double)plan.frames;
    plan.real_start_step = (plan.real_start_last - plan.real_start) / n;
    plan.real_end_step = (plan.real_end_last - plan.real_end) / n;
    plan.imaginary_start_step = (plan.imaginary_start_last - plan.imaginary_start) / n;
    plan.imaginary_end_step = (plan.imaginary_end_last - plan.imaginary_end) / n;
    if (plan.zoom != ZOOM_GEOMETRIC)
        return;
    zoom_axes[0] = derive_axis(plan.real_start, plan.real_end, plan.real_start_last, plan.real_end_last,
                               plan.frames);
    zoom_axes[1] = derive_axis(plan.imaginary_start, plan.imaginary_end, plan.imaginary_start_last,
                               plan.imaginary_end_last, plan.frames);
}

// A geometric axis: the width shrinks by r = e^rate per frame about the
// fixed point p = (s_last - s R) / (1 - R), R = r^frames, so that
// s_n = p + (s - p) r^n. Written as s + (s_last - s)(r^n - 1)/(R - 1), the
// same value, it needs no p: p runs off to huge values as R nears 1, and
// expm1 keeps r^n - 1 exact where r^n is close to 1. Frame 0 gets s itself.
// Both bounds of the axis move the same part of their way.
static void axis_view(const zoom_axis &a, int n, double start, double end, double start_last, double end_last,
                      double start_step, double end_step, double *out)
{
    if (!a.geometric) {
        out[0] = start + n * start_step;
        out[1] = end + n * end_step;
        return;
    }
    long double part = expm1l(a.rate * n) / a.span;
    out[0] = (double)((long double)start + ((long double)start_last - start) * part);
    out[1] = (double)((long double)end + ((long double)end_last - end) * part);
}

void frame_view(int n, double view[4])
{
    axis_view(zoom_axes[0], n, plan.real_start, plan.real_end, plan.real_start_last, plan.real_end_last,
              plan.real_start_step, plan.real_end_step, view);
    axis_view(zoom_axes[1], n, plan.imaginary_start, plan.imaginary_end, plan.imaginary_start_last,
              plan.imaginary_end_last, plan.imaginary_start_step, plan.imaginary_end_step, view + 2);
}

int plan_fault(char *why, size_t size)
{
    if (plan.zoom != ZOOM_LINEAR && plan.zoom != ZOOM_GEOMETRIC) {
        snprintf(why, size, "Plan refused: ZOOM must be LINEAR or GEOMETRIC.");
        return -1;
    }
    const struct {
        const char *name;
        int value;
    } sides[] = {{"WIDTH", plan.width}, {"HEIGHT", plan.height}};
    for (const auto &s : sides) {
        if (s.value < 1 || s.value > FRAME_SIDE_MAX) {
            snprintf(why, size, "Plan refused: %s %d is outside 1 to %d.", s.name, s.value, FRAME_SIDE_MAX);
            return -1;
        }
    }
    long long pixels = (long long)plan.width * plan.height;
    if (pixels > FRAME_PIXELS_MAX) {
        snprintf(why, size, "Plan refused: %d x %d is %lld pixels, more than the %ld a client renders.",
                 plan.width, plan.height, pixels, (long)FRAME_PIXELS_MAX);
        return -1;
    }
    const struct {
        const char *name;
        double value;
    } bounds[] = {
        {"REAL_START", plan.real_start},
        {"REAL_END", plan.real_end},
        {"IMAGINARY_START", plan.imaginary_start},
        {"IMAGINARY_END", plan.imaginary_end},
        {"REAL_START_LAST", plan.real_start_last},
        {"REAL_END_LAST", plan.real_end_last},
        {"IMAGINARY_START_LAST", plan.imaginary_start_last},
        {"IMAGINARY_END_LAST", plan.imaginary_end_last},
        {"the step of REAL_START", plan.real_start_step},
        {"the step of REAL_END", plan.real_end_step},
        {"the step of IMAGINARY_START", plan.imaginary_start_step},
        {"the step of IMAGINARY_END", plan.imaginary_end_step},
    };
    for (const auto &b : bounds) {
        if (!std::isfinite(b.value)) {
            snprintf(why, size, "Plan refused: %s is not a finite number.", b.name);
            return -1;
        }
    }
    // Every bound moves one way from the first frame to the last, so the
    // views between are finite when these two are.
    const int ends[2] = {0, plan.frames - 1};
    for (int n : ends) {
        if (n < 0)
            continue;
        double view[4];
        frame_view(n, view);
        for (double v : view) {
            if (!std::isfinite(v)) {
                snprintf(why, size, "Plan refused: the view of frame %d is not finite.", n);
                return -1;
            }
        }
    }
    return 0;
}

// True when one pixel of the axis from a to b, `side` pixels wide, is below
// what doubles of that size can still tell apart.
static int too_deep(double a, double b, int side)
{
    double size = fmax(fabs(a), fabs(b));
    return fabs(b - a) / side < DEPTH_LIMIT * size;
}

int first_deep_frame(void)
{
    if (plan.width < 1 || plan.height < 1)
        return -1;
    for (int n = 0; n < plan.frames; n++) {
        double v[4];
        frame_view(n, v);
        if (too_deep(v[0], v[1], plan.width) || too_deep(v[2], v[3], plan.height))
            return n;
    }
    return -1;
}
