// The views of a deep zoom: CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH.
//
// Each frame is a constant factor r smaller than the one before, about one
// fixed point P, from the first view to a last frame LAST_WIDTH wide and
// centred on the centre C:
//   width_n = w0 r^n, height_n = h0 r^n, r = (LAST_WIDTH / |w0|)^(1/(F-1)),
//   centre_n = P + (c0 - P) r^n, P = (C - c0 R) / (1 - R), R = r^(F-1),
// c0 the first view's centre. Doubles can't hold such views (a pixel of
// 1e-300 is below their spacing about any point but 0), so everything is
// worked out in MPFR, which rounds correctly and so gives every machine
// the same view, and a frame goes out relative to C, the reference point
// of the client's one high-precision orbit: its start minus C and its
// pixel steps, each a double with an exponent of its own.
#include "zorvik_server.h"
#include "numbers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mpfr.h>

// Bits kept beyond the reference precision while a view is worked out, so
// that the offsets and steps sent are right to their last bit.
#define GUARD_BITS 64

int plan_is_deep(const plan_rec *p)
{
    return !p->centre_real.empty() || !p->centre_imaginary.empty() || !p->last_width.empty();
}

// An mpfr_t that clears itself.
struct big {
    mpfr_t v;
    explicit big(mpfr_prec_t prec) { mpfr_init2(v, prec); }
    ~big() { mpfr_clear(v); }
    big(const big &) = delete;
    big &operator=(const big &) = delete;
};

static int whole_decimal(const std::string &text)
{
    return !text.empty() && decimal_length(text.c_str()) == text.size();
}

int deep_orbit_length(const plan_rec *p)
{
    int longest = std::max(frame_count(p, 0), frame_count(p, p->frames - 1));
    return std::max(longest, 0);
}

// The smaller pixel step of the last, deepest frame, and the largest
// coordinate of the centre (at least 1), at a few bits: all the
// precision needs is their binary exponents.
long deep_precision(const plan_rec *p)
{
    big last(64), w0(64), h0(64), step(64), other(64), c(64), size(64);
    mpfr_set_str(last.v, p->last_width.c_str(), 10, MPFR_RNDN);
    mpfr_set_d(w0.v, p->real_end, MPFR_RNDN);
    mpfr_sub_d(w0.v, w0.v, p->real_start, MPFR_RNDN);
    mpfr_abs(w0.v, w0.v, MPFR_RNDN);
    mpfr_set_d(h0.v, p->imaginary_end, MPFR_RNDN);
    mpfr_sub_d(h0.v, h0.v, p->imaginary_start, MPFR_RNDN);
    mpfr_abs(h0.v, h0.v, MPFR_RNDN);
    mpfr_div_si(step.v, last.v, p->width * p->colour.samples, MPFR_RNDN);
    // The last height is h0 in the same ratio as the width.
    mpfr_mul(other.v, last.v, h0.v, MPFR_RNDN);
    mpfr_div(other.v, other.v, w0.v, MPFR_RNDN);
    mpfr_div_si(other.v, other.v, p->height * p->colour.samples, MPFR_RNDN);
    mpfr_min(step.v, step.v, other.v, MPFR_RNDN);
    mpfr_set_ui(size.v, 1, MPFR_RNDN);
    mpfr_set_str(c.v, p->centre_real.c_str(), 10, MPFR_RNDN);
    mpfr_abs(c.v, c.v, MPFR_RNDN);
    mpfr_max(size.v, size.v, c.v, MPFR_RNDN);
    mpfr_set_str(c.v, p->centre_imaginary.c_str(), 10, MPFR_RNDN);
    mpfr_abs(c.v, c.v, MPFR_RNDN);
    mpfr_max(size.v, size.v, c.v, MPFR_RNDN);
    return (long)(mpfr_get_exp(size.v) - mpfr_get_exp(step.v)) + 64;
}

// The centre rounded to the reference precision, as the shortest decimal
// text that reads back to the very same binary number at that precision:
// the reference point every frame of the plan shares.
static std::string centre_text(const mpfr_t c)
{
    if (mpfr_zero_p(c))
        return "0";
    mpfr_exp_t exp;
    char *digits = mpfr_get_str(nullptr, &exp, 10, 0, c, MPFR_RNDN);
    const char *d = digits;
    std::string text;
    if (*d == '-') {
        text += '-';
        d++;
    }
    text += d[0];
    text += '.';
    text += d + 1;
    text += 'e' + std::to_string((long)exp - 1);
    mpfr_free_str(digits);
    return text;
}

static xfloat to_xfloat(const mpfr_t x)
{
    if (mpfr_zero_p(x))
        return xfloat{0.0, 0};
    long e;
    double d = mpfr_get_d_2exp(&e, x, MPFR_RNDN);
    // mpfr gives 0.5 <= |d| < 1; the line's mantissas lie in [1, 2).
    return xfloat{d * 2, e - 1};
}

// Frame n's view about the reference point: its start minus the point and
// its pixel steps, each at precision wp.
struct deep_view {
    mpfr_prec_t prec;
    big cr, ci;          // the reference point, at the reference precision
    big x0, y0, dx, dy;  // the frame's start minus the point, and its pixel steps
    explicit deep_view(mpfr_prec_t p, mpfr_prec_t wp) : prec(p), cr(p), ci(p), x0(wp), y0(wp), dx(wp), dy(wp) {}
};

static void work_out(const plan_rec *p, int n, deep_view *out)
{
    const mpfr_prec_t wp = out->prec + GUARD_BITS;
    mpfr_set_str(out->cr.v, p->centre_real.c_str(), 10, MPFR_RNDN);
    mpfr_set_str(out->ci.v, p->centre_imaginary.c_str(), 10, MPFR_RNDN);
    big w0(wp), h0(wp), c0r(wp), c0i(wp), R(wp), t(wp), one_r(wp), pr(wp), pi(wp), tmp(wp), width(wp), height(wp);
    // The first view's size and centre are exact from its doubles.
    mpfr_set_d(w0.v, p->real_end, MPFR_RNDN);
    mpfr_sub_d(w0.v, w0.v, p->real_start, MPFR_RNDN);
    mpfr_set_d(h0.v, p->imaginary_end, MPFR_RNDN);
    mpfr_sub_d(h0.v, h0.v, p->imaginary_start, MPFR_RNDN);
    mpfr_set_d(c0r.v, p->real_start, MPFR_RNDN);
    mpfr_add_d(c0r.v, c0r.v, p->real_end, MPFR_RNDN);
    mpfr_div_2ui(c0r.v, c0r.v, 1, MPFR_RNDN);
    mpfr_set_d(c0i.v, p->imaginary_start, MPFR_RNDN);
    mpfr_add_d(c0i.v, c0i.v, p->imaginary_end, MPFR_RNDN);
    mpfr_div_2ui(c0i.v, c0i.v, 1, MPFR_RNDN);
    // R = LAST_WIDTH / |w0|, the whole zoom's factor.
    mpfr_set_str(R.v, p->last_width.c_str(), 10, MPFR_RNDN);
    mpfr_abs(tmp.v, w0.v, MPFR_RNDN);
    mpfr_div(R.v, R.v, tmp.v, MPFR_RNDN);
    // t = r^n = R^(n/(F-1)), exactly 1 and R at the ends.
    int last = p->frames - 1;
    if (n == 0) {
        mpfr_set_ui(t.v, 1, MPFR_RNDN);
    } else if (n == last) {
        mpfr_set(t.v, R.v, MPFR_RNDN);
    } else {
        mpfr_log(t.v, R.v, MPFR_RNDN);
        mpfr_mul_si(t.v, t.v, n, MPFR_RNDN);
        mpfr_div_si(t.v, t.v, last, MPFR_RNDN);
        mpfr_exp(t.v, t.v, MPFR_RNDN);
    }
    // P = (C - c0 R) / (1 - R), and the centre minus C:
    // P - C + (c0 - P) t, written so that neither term is a large number
    // minus a nearly equal one.
    mpfr_ui_sub(one_r.v, 1, R.v, MPFR_RNDN);
    const struct {
        mpfr_ptr c, c0, p, start;
        mpfr_ptr size, step;
        int pixels;
    } axes[2] = {
        {out->cr.v, c0r.v, pr.v, out->x0.v, width.v, out->dx.v, p->width},
        {out->ci.v, c0i.v, pi.v, out->y0.v, height.v, out->dy.v, p->height},
    };
    mpfr_mul(width.v, w0.v, t.v, MPFR_RNDN);
    mpfr_mul(height.v, h0.v, t.v, MPFR_RNDN);
    for (const auto &a : axes) {
        // P - C = R (C - c0) / (1 - R)
        mpfr_sub(tmp.v, a.c, a.c0, MPFR_RNDN);
        mpfr_mul(tmp.v, tmp.v, R.v, MPFR_RNDN);
        mpfr_div(tmp.v, tmp.v, one_r.v, MPFR_RNDN);
        // c0 - P = (c0 - C) - (P - C)
        mpfr_sub(a.p, a.c0, a.c, MPFR_RNDN);
        mpfr_sub(a.p, a.p, tmp.v, MPFR_RNDN);
        mpfr_mul(a.p, a.p, t.v, MPFR_RNDN);
        mpfr_add(a.start, tmp.v, a.p, MPFR_RNDN);
        // The start is the centre less half the size.
        mpfr_div_2ui(a.p, a.size, 1, MPFR_RNDN);
        mpfr_sub(a.start, a.start, a.p, MPFR_RNDN);
        // The step of a sample: a frame of n x n samples is the frame n
        // times its size, averaged.
        mpfr_div_si(a.step, a.size, a.pixels, MPFR_RNDN);
        mpfr_div_si(a.step, a.step, p->colour.samples, MPFR_RNDN);
    }
}

// The view's bounds as near as doubles go, from its start and steps.
static void view_doubles(const plan_rec *p, const deep_view &v, double view[4])
{
    big at(v.prec + GUARD_BITS);
    const struct {
        mpfr_srcptr c, start, step;
        int pixels;
    } axes[2] = {{v.cr.v, v.x0.v, v.dx.v, p->width * p->colour.samples},
                 {v.ci.v, v.y0.v, v.dy.v, p->height * p->colour.samples}};
    for (int a = 0; a < 2; a++) {
        mpfr_add(at.v, axes[a].c, axes[a].start, MPFR_RNDN);
        view[2 * a] = mpfr_get_d(at.v, MPFR_RNDN);
        mpfr_mul_si(at.v, axes[a].step, axes[a].pixels, MPFR_RNDN);
        mpfr_add(at.v, at.v, axes[a].start, MPFR_RNDN);
        mpfr_add(at.v, at.v, axes[a].c, MPFR_RNDN);
        view[2 * a + 1] = mpfr_get_d(at.v, MPFR_RNDN);
    }
}

// Frame n's named work from its view about the reference point.
static void named_work(const plan_rec *p, int n, const deep_view &v, int orbit, const double view[4], frame_work *w)
{
    *w = frame_work{};
    w->form = WORK_NAMED;
    w->width = p->width;
    w->height = p->height;
    w->count = frame_count(p, n);
    w->frame = n;
    w->precision = v.prec;
    w->orbit_length = orbit;
    w->centre_real = centre_text(v.cr.v);
    w->centre_imaginary = centre_text(v.ci.v);
    w->x0 = to_xfloat(v.x0.v);
    w->y0 = to_xfloat(v.y0.v);
    w->dx = to_xfloat(v.dx.v);
    w->dy = to_xfloat(v.dy.v);
    w->colour = p->colour;
    w->real_start = view[0];
    w->real_end = view[1];
    w->imaginary_start = view[2];
    w->imaginary_end = view[3];
}

void deep_frame_work(const plan_rec *p, int n, frame_work *w)
{
    const long prec = deep_precision(p);
    deep_view v(prec, prec + GUARD_BITS);
    work_out(p, n, &v);
    double view[4];
    view_doubles(p, v, view);
    named_work(p, n, v, deep_orbit_length(p), view, w);
}

void deep_frame_view(const plan_rec *p, int n, double view[4])
{
    const long prec = deep_precision(p);
    deep_view v(prec, prec + GUARD_BITS);
    work_out(p, n, &v);
    view_doubles(p, v, view);
}

int deep_fault(const plan_rec *p, char *why, size_t size)
{
    const struct {
        const char *keyword;
        const std::string *text;
    } given[3] = {
        {"CENTER_REAL", &p->centre_real},
        {"CENTER_IMAGINARY", &p->centre_imaginary},
        {"LAST_WIDTH", &p->last_width},
    };
    for (const auto &g : given) {
        if (g.text->empty()) {
            snprintf(why, size, "Plan refused: a deep zoom needs CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH; %s is missing.",
                     g.keyword);
            return -1;
        }
        if (g.text->size() > CENTRE_TEXT_MAX) {
            snprintf(why, size, "Plan refused: %s has %zu characters, more than the %d a plan may give.", g.keyword,
                     g.text->size(), CENTRE_TEXT_MAX);
            return -1;
        }
        if (!whole_decimal(*g.text)) {
            snprintf(why, size, "Plan refused: %s %.40s is not a decimal number.", g.keyword, g.text->c_str());
            return -1;
        }
    }
    if (p->frames < 2) {
        snprintf(why, size, "Plan refused: a deep zoom needs FRAMES of at least 2.");
        return -1;
    }
    if (frame_count(p, 0) < 1 || frame_count(p, p->frames - 1) < 1) {
        snprintf(why, size, "Plan refused: a deep zoom needs COUNT and COUNT_LAST of at least 1.");
        return -1;
    }
    if (p->imaginary_end == p->imaginary_start) {
        snprintf(why, size, "Plan refused: the first view of a deep zoom needs a height.");
        return -1;
    }
    big last(64), first(64);
    mpfr_set_str(last.v, p->last_width.c_str(), 10, MPFR_RNDN);
    mpfr_set_d(first.v, p->real_end - p->real_start, MPFR_RNDN);
    mpfr_abs(first.v, first.v, MPFR_RNDN);
    // MPFR's own exponent range ends far below any useful depth; a width
    // past it reads as 0 or infinity and is refused as such.
    if (mpfr_sgn(last.v) <= 0) {
        snprintf(why, size, "Plan refused: LAST_WIDTH %.40s is not positive.", p->last_width.c_str());
        return -1;
    }
    if (mpfr_cmp(last.v, first.v) >= 0 || !mpfr_number_p(last.v)) {
        snprintf(why, size, "Plan refused: LAST_WIDTH %.40s is not smaller than the first frame's width, %.17g.",
                 p->last_width.c_str(), mpfr_get_d(first.v, MPFR_RNDN));
        return -1;
    }
    // The reference point's digits travel on every frame's line.
    frame_work w;
    deep_frame_work(p, p->frames - 1, &w);
    std::string line;
    if (write_work_line(&w, &line) < 0) {
        snprintf(why, size, "Plan refused: LAST_WIDTH %.40s needs a centre of more digits than a frame's line carries.",
                 p->last_width.c_str());
        return -1;
    }
    return 0;
}

void print_deep_plan(const plan_rec *p)
{
    printf("           Deep: to %.40s wide about the centre, counts %d to %d, a %ld-bit reference\n",
           p->last_width.c_str(), frame_count(p, 0), frame_count(p, p->frames - 1), deep_precision(p));
}

void centred_frame_work(const plan_rec *p, int n, frame_work *w)
{
    double view[4];
    frame_view(p, n, view);
    // Sums and differences of two doubles are exact at this precision, so
    // the frame's centre and size are the very ones its bounds give.
    const mpfr_prec_t exact = 2200;
    big cr(exact), ci(exact), width(exact), height(exact), step(64), size(64);
    mpfr_set_d(cr.v, view[0], MPFR_RNDN);
    mpfr_add_d(cr.v, cr.v, view[1], MPFR_RNDN);
    mpfr_div_2ui(cr.v, cr.v, 1, MPFR_RNDN);
    mpfr_set_d(ci.v, view[2], MPFR_RNDN);
    mpfr_add_d(ci.v, ci.v, view[3], MPFR_RNDN);
    mpfr_div_2ui(ci.v, ci.v, 1, MPFR_RNDN);
    mpfr_set_d(width.v, view[1], MPFR_RNDN);
    mpfr_sub_d(width.v, width.v, view[0], MPFR_RNDN);
    mpfr_set_d(height.v, view[3], MPFR_RNDN);
    mpfr_sub_d(height.v, height.v, view[2], MPFR_RNDN);
    const long across = (long)p->width * p->colour.samples, down = (long)p->height * p->colour.samples;
    // The orbit's bits: from the largest coordinate down to a sample's step,
    // and 64 more, as for a deep plan's deepest frame.
    mpfr_abs(step.v, width.v, MPFR_RNDN);
    mpfr_div_si(step.v, step.v, across, MPFR_RNDN);
    mpfr_abs(size.v, height.v, MPFR_RNDN);
    mpfr_div_si(size.v, size.v, down, MPFR_RNDN);
    if (mpfr_zero_p(step.v) || (!mpfr_zero_p(size.v) && mpfr_cmp(size.v, step.v) < 0))
        mpfr_set(step.v, size.v, MPFR_RNDN);
    mpfr_set_ui(size.v, 1, MPFR_RNDN);
    for (mpfr_ptr c : {cr.v, ci.v})
        if (mpfr_cmpabs(c, size.v) > 0)
            mpfr_abs(size.v, c, MPFR_RNDN);
    long prec = 64;
    if (!mpfr_zero_p(step.v))
        prec = std::max(prec, (long)(mpfr_get_exp(size.v) - mpfr_get_exp(step.v)) + 64);
    deep_view v(prec, prec + GUARD_BITS);
    mpfr_set(v.cr.v, cr.v, MPFR_RNDN);
    mpfr_set(v.ci.v, ci.v, MPFR_RNDN);
    mpfr_set_d(v.x0.v, view[0], MPFR_RNDN);
    mpfr_sub(v.x0.v, v.x0.v, v.cr.v, MPFR_RNDN);
    mpfr_set_d(v.y0.v, view[2], MPFR_RNDN);
    mpfr_sub(v.y0.v, v.y0.v, v.ci.v, MPFR_RNDN);
    mpfr_div_si(v.dx.v, width.v, across, MPFR_RNDN);
    mpfr_div_si(v.dy.v, height.v, down, MPFR_RNDN);
    named_work(p, n, v, std::max(frame_count(p, n), 1), view, w);
}
