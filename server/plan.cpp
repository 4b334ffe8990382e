// The zoom arithmetic: the per-frame steps, each frame's view, and the
// start-up checks that keep a plan within what a client can render and
// what the bounds' doubles can hold.
#include "zorvik_server.h"
#include "numbers.h"

#include <climits>
#include <cmath>

// A geometric axis needs two widths of one sign, both non-zero and
// unequal; anything else has no fixed point to zoom about.
static zoom_axis derive_axis(double start, double end, double start_last, double end_last, int frames)
{
    zoom_axis a = {0, 0.0L, 0.0L, frames};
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
    // A plan whose colour settings can't be read is refused by plan_fault;
    // until then the frames' work colours by what could be read.
    char why[160];
    (void)colour_from_plan(p, &p->colour, why, sizeof why);
    p->axes[0] = p->axes[1] = zoom_axis{0, 0.0L, 0.0L, p->frames > 0 ? p->frames : 1};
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
    if (p->zoom != ZOOM_GEOMETRIC || plan_is_deep(p))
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
// `exact` gets the bounds before they are rounded to the doubles a
// compute line carries: the view the plan means.
static void axis_view(const zoom_axis &a, int n, double start, double end, double start_last, double end_last,
                      double start_step, double end_step, double *out, long double *exact)
{
    if (!a.geometric) {
        out[0] = start + n * start_step;
        out[1] = end + n * end_step;
        exact[0] = start + n * (((long double)start_last - start) / a.frames);
        exact[1] = end + n * (((long double)end_last - end) / a.frames);
        return;
    }
    long double part = expm1l(a.rate * n) / a.span;
    exact[0] = (long double)start + ((long double)start_last - start) * part;
    exact[1] = (long double)end + ((long double)end_last - end) * part;
    out[0] = (double)exact[0];
    out[1] = (double)exact[1];
}

static void classic_view(const plan_rec *p, int n, double view[4], long double exact[4])
{
    axis_view(p->axes[0], n, p->real_start, p->real_end, p->real_start_last, p->real_end_last,
              p->real_start_step, p->real_end_step, view, exact);
    axis_view(p->axes[1], n, p->imaginary_start, p->imaginary_end, p->imaginary_start_last,
              p->imaginary_end_last, p->imaginary_start_step, p->imaginary_end_step, view + 2, exact + 2);
}

void frame_view(const plan_rec *p, int n, double view[4])
{
    if (plan_is_deep(p)) {
        deep_frame_view(p, n, view);
        return;
    }
    long double exact[4];
    classic_view(p, n, view, exact);
}

// A geometric axis that should shrink but can't in doubles: its two _LAST
// bounds round to one number, or the widths' ratio to 1. It would move in
// equal steps instead, a linear zoom nobody asked for.
static int geometric_collapse(const plan_rec *p, char *why, size_t size)
{
    const struct {
        const char *axis;
        double start, end, start_last, end_last;
        const zoom_axis *a;
    } axes[2] = {
        {"real", p->real_start, p->real_end, p->real_start_last, p->real_end_last, &p->axes[0]},
        {"imaginary", p->imaginary_start, p->imaginary_end, p->imaginary_start_last, p->imaginary_end_last,
         &p->axes[1]},
    };
    for (const auto &x : axes) {
        double w = x.end - x.start, w_last = x.end_last - x.start_last;
        // No first width, one width for both, or a flip through zero has no
        // fixed point to zoom about: such an axis pans by nature.
        if (x.a->geometric || w == 0 || w == w_last || (w_last != 0 && (w > 0) != (w_last > 0)))
            continue;
        snprintf(why, size,
                 "Plan refused: ZOOM GEOMETRIC can't reach the last view of the %s axis in doubles (%s). "
                 "For a zoom this deep, give CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH.",
                 x.axis, w_last == 0 ? "its two _LAST bounds are one number" : "its widths' ratio rounds to 1");
        return -1;
    }
    // Widths the doubles can still tell apart at both ends may merge on the
    // way: two frames with one view on a shrinking axis stand still where
    // the zoom should go on.
    for (int n = 1; n < p->frames; n++) {
        double before[4], now[4];
        frame_view(p, n - 1, before);
        frame_view(p, n, now);
        for (int a = 0; a < 2; a++) {
            if (!p->axes[a].geometric || before[2 * a] != now[2 * a] || before[2 * a + 1] != now[2 * a + 1])
                continue;
            snprintf(why, size,
                     "Plan refused: ZOOM GEOMETRIC gives frames %d and %d one view of the %s axis in doubles. "
                     "For a zoom this deep, give CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH.",
                     n - 1, n, axes[a].axis);
            return -1;
        }
    }
    return 0;
}

int plan_fault(const plan_rec *p, char *why, size_t size)
{
    if (p->zoom != ZOOM_LINEAR && p->zoom != ZOOM_GEOMETRIC) {
        snprintf(why, size, "Plan refused: ZOOM must be LINEAR or GEOMETRIC.");
        return -1;
    }
    if (p->order == ORDER_UNKNOWN) {
        snprintf(why, size, "Plan refused: ORDER must be FIRST or LAST.");
        return -1;
    }
    if (!p->count_last.empty()) {
        long long v;
        const char *end = scan_integer(p->count_last.c_str(), &v);
        if (*end || end == p->count_last.c_str() || v < INT_MIN || v > INT_MAX) {
            snprintf(why, size, "Plan refused: COUNT_LAST %.40s is not a whole number an int holds.",
                     p->count_last.c_str());
            return -1;
        }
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
    colour_settings colour;
    if (colour_from_plan(p, &colour, why, size) < 0)
        return -1;
    if (plan_is_deep(p))
        return deep_fault(p, why, size);
    if (p->zoom == ZOOM_GEOMETRIC && geometric_collapse(p, why, size) < 0)
        return -1;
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

// True when the pixel of an axis sent as the doubles a..b is more than
// 1/1000 off the pixel of the view meant, ea..eb.
static int step_off(double a, double b, long double ea, long double eb)
{
    long double meant = eb - ea, sent = (long double)b - a;
    return meant != 0 && fabsl(sent - meant) > fabsl(meant) / 1000;
}

int first_deep_frame(const plan_rec *p)
{
    if (p->width < 1 || p->height < 1 || plan_is_deep(p))
        return -1;
    for (int n = 0; n < p->frames; n++) {
        double v[4];
        long double e[4];
        classic_view(p, n, v, e);
        if (step_off(v[0], v[1], e[0], e[1]) || step_off(v[2], v[3], e[2], e[3]))
            return n;
        // The shape: the two axes' errors may each stay within bounds and
        // together still stretch the pixel.
        long double meant = (e[1] - e[0]) / (e[3] - e[2]);
        long double sent = ((long double)v[1] - v[0]) / ((long double)v[3] - v[2]);
        if (std::isfinite(meant) && meant != 0 && fabsl(sent / meant - 1) > 1.0L / 1000)
            return n;
    }
    return -1;
}

int frame_count(const plan_rec *p, int n)
{
    if (p->count_last.empty() || p->frames < 2)
        return p->count;
    long long last;
    scan_integer(p->count_last.c_str(), &last);
    return (int)(p->count + (last - p->count) * n / (p->frames - 1));
}

int plan_frame_work(const plan_rec *p, int n, frame_work *w, char *why, size_t size)
{
    if (n < 0 || n >= p->frames) {
        snprintf(why, size, "the plan has no frame %d", n);
        return -1;
    }
    if (plan_is_deep(p)) {
        deep_frame_work(p, n, w);
        return 0;
    }
    // Only the named form carries colour settings; it renders the frame
    // about its own centre.
    if (!colour_is_classic(&p->colour)) {
        centred_frame_work(p, n, w);
        return 0;
    }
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
    w->count = frame_count(p, n);
    w->frame = n;
    return 0;
}
