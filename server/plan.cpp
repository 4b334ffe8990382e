// The zoom arithmetic: the per-frame steps, each frame's view, and the
// start-up checks that keep a plan within what a client can render and
// what the bounds' doubles can hold.
#include "zorvik_server.h"

#include <cmath>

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

void compute_steps(plan_rec *p)
{
    p->axes[0] = p->axes[1] = zoom_axis{0, 0.0L, 0.0L};
    // Without frames there is nothing to step through; zero steps keep every
    // view finite instead of dividing by zero.
    if (p->frames <= 0) {
        p->real_start_step = p->real_end_step = 0.0;
        p->imaginary_start_step = p->imaginary_end_step = 0.0;
        return;
    }
    double n = (double)p->frames;
    p->real_start_step = (p->real_start_last - p->real_start) / n;
    p->real_end_step = (p->real_end_last - p->real_end) / n;
    p->imaginary_start_step = (p->imaginary_start_last - p->imaginary_start) / n;
    p->imaginary_end_step = (p->imaginary_end_last - p->imaginary_end) / n;
    if (p->zoom != ZOOM_GEOMETRIC)
        return;
    p->axes[0] = derive_axis(p->real_start, p->real_end, p->real_start_last, p->real_end_last,
                               p->frames);
    p->axes[1] = derive_axis(p->imaginary_start, p->imaginary_end, p->imaginary_start_last,
                               p->imaginary_end_last, p->frames);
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

void frame_view(const plan_rec *p, int n, double view[4])
{
    axis_view(p->axes[0], n, p->real_start, p->real_end, p->real_start_last, p->real_end_last,
              p->real_start_step, p->real_end_step, view);
    axis_view(p->axes[1], n, p->imaginary_start, p->imaginary_end, p->imaginary_start_last,
              p->imaginary_end_last, p->imaginary_start_step, p->imaginary_end_step, view + 2);
}

int plan_fault(const plan_rec *p, char *why, size_t size)
{
    if (p->zoom != ZOOM_LINEAR && p->zoom != ZOOM_GEOMETRIC) {
        snprintf(why, size, "Plan refused: ZOOM must be LINEAR or GEOMETRIC.");
        return -1;
    }
    const struct {
        const char *name;
        int value;
    } sides[] = {{"WIDTH", p->width}, {"HEIGHT", p->height}};
    for (const auto &s : sides) {
        if (s.value < 1 || s.value > FRAME_SIDE_MAX) {
            snprintf(why, size, "Plan refused: %s %d is outside 1 to %d.", s.name, s.value, FRAME_SIDE_MAX);
            return -1;
        }
    }
    long long pixels = (long long)p->width * p->height;
    if (pixels > FRAME_PIXELS_MAX) {
        snprintf(why, size, "Plan refused: %d x %d is %lld pixels, more than the %ld a client renders.",
                 p->width, p->height, pixels, (long)FRAME_PIXELS_MAX);
        return -1;
    }
    const struct {
        const char *name;
        double value;
    } bounds[] = {
        {"REAL_START", p->real_start},
        {"REAL_END", p->real_end},
        {"IMAGINARY_START", p->imaginary_start},
        {"IMAGINARY_END", p->imaginary_end},
        {"REAL_START_LAST", p->real_start_last},
        {"REAL_END_LAST", p->real_end_last},
        {"IMAGINARY_START_LAST", p->imaginary_start_last},
        {"IMAGINARY_END_LAST", p->imaginary_end_last},
        {"the step of REAL_START", p->real_start_step},
        {"the step of REAL_END", p->real_end_step},
        {"the step of IMAGINARY_START", p->imaginary_start_step},
        {"the step of IMAGINARY_END", p->imaginary_end_step},
    };
    for (const auto &b : bounds) {
        if (!std::isfinite(b.value)) {
            snprintf(why, size, "Plan refused: %s is not a finite number.", b.name);
            return -1;
        }
    }
    // Every bound moves one way from the first frame to the last, so the
    // views between are finite when these two are.
    const int ends[2] = {0, p->frames - 1};
    for (int n : ends) {
        if (n < 0)
            continue;
        double view[4];
        frame_view(p, n, view);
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

int first_deep_frame(const plan_rec *p)
{
    if (p->width < 1 || p->height < 1)
        return -1;
    for (int n = 0; n < p->frames; n++) {
        double v[4];
        frame_view(p, n, v);
        if (too_deep(v[0], v[1], p->width) || too_deep(v[2], v[3], p->height))
            return n;
    }
    return -1;
}

int plan_frame_work(const plan_rec *p, int n, frame_work *w, char *why, size_t size)
{
    double view[4];
    frame_view(p, n, view);
    *w = frame_work{};
    w->form = WORK_CLASSIC;
    w->width = p->width;
    w->height = p->height;
    w->real_start = view[0];
    w->real_end = view[1];
    w->imaginary_start = view[2];
    w->imaginary_end = view[3];
    w->count = p->count;
    w->frame = n;
    (void)why;
    (void)size;
    return 0;
}
