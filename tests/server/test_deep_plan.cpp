// The frames a plan hands out: deep views against a computation of their
// own in MPFR, the counts of COUNT_LAST in both line forms, and the named
// line of a deep frame read back as a client reads it.
#include "zorvik_server.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <mpfr.h>
#include <string>

namespace {

plan_rec deep_plan(const char *cr, const char *ci, const char *last_width, int frames)
{
    plan_rec p;
    default_settings(&p);
    p.width = 48;
    p.height = 36;
    p.real_start = -2.5;
    p.real_end = 1.5;
    p.imaginary_start = -1.5;
    p.imaginary_end = 1.5;
    p.frames = frames;
    p.centre_real = cr;
    p.centre_imaginary = ci;
    p.last_width = last_width;
    compute_steps(&p);
    return p;
}

// The value m * 2^e exactly, at `prec` bits.
void set_xfloat(mpfr_t out, xfloat x)
{
    mpfr_set_d(out, x.m, MPFR_RNDN);
    mpfr_mul_2si(out, out, x.e, MPFR_RNDN);
}

// |got - want| / |scale|, as a double.
double relative(const mpfr_t got, const mpfr_t want, const mpfr_t scale, mpfr_prec_t prec)
{
    mpfr_t d;
    mpfr_init2(d, prec);
    mpfr_sub(d, got, want, MPFR_RNDN);
    mpfr_div(d, d, scale, MPFR_RNDN);
    double r = fabs(mpfr_get_d(d, MPFR_RNDN));
    mpfr_clear(d);
    return r;
}

// Frame n's start and step straight from the definition, with a few
// hundred bits to spare: width_n = w0 r^n, r = (last / w0)^(1/(F-1)),
// centre_n = P + (c0 - P) r^n with P fixed by the last centre being C.
struct oracle {
    mpfr_t x0, y0, dx, dy;  // start minus the centre C as given, and the steps
};

void oracle_frame(const plan_rec &p, int n, mpfr_prec_t prec, oracle *o)
{
    mpfr_t C[2], c0[2], w[2], r, t, P, a;
    for (mpfr_t *v : {&C[0], &C[1], &c0[0], &c0[1], &w[0], &w[1], &r, &t, &P, &a})
        mpfr_init2(*v, prec);
    for (mpfr_t *v : {&o->x0, &o->y0, &o->dx, &o->dy})
        mpfr_init2(*v, prec);
    mpfr_set_str(C[0], p.centre_real.c_str(), 10, MPFR_RNDN);
    mpfr_set_str(C[1], p.centre_imaginary.c_str(), 10, MPFR_RNDN);
    const double b[4] = {p.real_start, p.real_end, p.imaginary_start, p.imaginary_end};
    for (int i = 0; i < 2; i++) {
        mpfr_set_d(w[i], b[2 * i + 1], MPFR_RNDN);
        mpfr_sub_d(w[i], w[i], b[2 * i], MPFR_RNDN);
        mpfr_set_d(c0[i], b[2 * i], MPFR_RNDN);
        mpfr_add_d(c0[i], c0[i], b[2 * i + 1], MPFR_RNDN);
        mpfr_div_ui(c0[i], c0[i], 2, MPFR_RNDN);
    }
    // r = (last / w0)^(1/(F-1)), t = r^n, R = r^(F-1) = last / w0.
    mpfr_set_str(r, p.last_width.c_str(), 10, MPFR_RNDN);
    mpfr_div(r, r, w[0], MPFR_RNDN);
    mpfr_rootn_ui(r, r, (unsigned long)(p.frames - 1), MPFR_RNDN);
    mpfr_pow_ui(t, r, (unsigned long)n, MPFR_RNDN);
    mpfr_t R;
    mpfr_init2(R, prec);
    mpfr_pow_ui(R, r, (unsigned long)(p.frames - 1), MPFR_RNDN);
    mpfr_ptr start[2] = {o->x0, o->y0}, step[2] = {o->dx, o->dy};
    const int pixels[2] = {p.width, p.height};
    for (int i = 0; i < 2; i++) {
        // P = (C - c0 R) / (1 - R)
        mpfr_mul(P, c0[i], R, MPFR_RNDN);
        mpfr_sub(P, C[i], P, MPFR_RNDN);
        mpfr_ui_sub(a, 1, R, MPFR_RNDN);
        mpfr_div(P, P, a, MPFR_RNDN);
        // centre_n = P + (c0 - P) t; start = centre_n - w0 t / 2
        mpfr_sub(a, c0[i], P, MPFR_RNDN);
        mpfr_mul(a, a, t, MPFR_RNDN);
        mpfr_add(start[i], P, a, MPFR_RNDN);
        mpfr_mul(a, w[i], t, MPFR_RNDN);
        mpfr_div_ui(step[i], a, (unsigned long)pixels[i], MPFR_RNDN);
        mpfr_div_ui(a, a, 2, MPFR_RNDN);
        mpfr_sub(start[i], start[i], a, MPFR_RNDN);
        mpfr_sub(start[i], start[i], C[i], MPFR_RNDN);
    }
    for (mpfr_t *v : {&C[0], &C[1], &c0[0], &c0[1], &w[0], &w[1], &r, &t, &P, &a, &R})
        mpfr_clear(*v);
}

TEST(DeepPlan, ViewsAreTheDefinitionsToTheLastBitsOfTheirDoubles)
{
    // A centre of many digits, the Misiurewicz point i, and one with a
    // zero imaginary part, from 1e-20 down to 1e-1000.
    const std::string many = "-0.74364388703715870475219150611477392810205009999999999999123456789";
    const struct {
        std::string cr, ci;
        const char *last;
        int frames;
    } plans[] = {
        {many, "0.131825904205311970493132056385139", "1e-20", 7},
        {"0", "1", "3.5e-300", 12},
        {"-1.985540371654130485531439267191269851811", "0", "1e-1000", 25},
    };
    for (const auto &c : plans) {
        plan_rec p = deep_plan(c.cr.c_str(), c.ci.c_str(), c.last, c.frames);
        char why[320];
        ASSERT_EQ(plan_fault(&p, why, sizeof why), 0) << why;
        const long prec = deep_precision(&p);
        for (int n : {0, 1, c.frames / 2, c.frames - 2, c.frames - 1}) {
            frame_work w;
            ASSERT_EQ(plan_frame_work(&p, n, &w, why, sizeof why), 0);
            ASSERT_EQ(w.form, WORK_NAMED);
            EXPECT_EQ(w.frame, n);
            EXPECT_EQ(w.precision, prec);
            EXPECT_EQ(w.orbit_length, 100);
            EXPECT_EQ(w.count, 100);
            oracle o;
            oracle_frame(p, n, prec + 300, &o);
            // The reference point is the centre at the reference precision;
            // the offsets are from it.
            mpfr_t ref[2], got, want, scale;
            for (mpfr_t *v : {&ref[0], &ref[1], &got, &want, &scale})
                mpfr_init2(*v, prec + 300);
            mpfr_set_prec(ref[0], prec);
            mpfr_set_prec(ref[1], prec);
            ASSERT_EQ(mpfr_set_str(ref[0], w.centre_real.c_str(), 10, MPFR_RNDN), 0) << w.centre_real;
            ASSERT_EQ(mpfr_set_str(ref[1], w.centre_imaginary.c_str(), 10, MPFR_RNDN), 0);
            mpfr_set_str(want, c.cr.c_str(), 10, MPFR_RNDN);
            // Within half a unit in the last place of the reference precision.
            mpfr_sub(want, want, ref[0], MPFR_RNDN);
            EXPECT_TRUE(mpfr_zero_p(want) || mpfr_get_exp(want) <= mpfr_get_exp(ref[0]) - prec) << c.cr;
            const xfloat *sent[4] = {&w.x0, &w.y0, &w.dx, &w.dy};
            mpfr_ptr meant[4] = {o.x0, o.y0, o.dx, o.dy};
            for (int i = 0; i < 4; i++) {
                set_xfloat(got, *sent[i]);
                // x0 and y0 are measured from the point sent.
                if (i < 2) {
                    mpfr_add(got, got, ref[i], MPFR_RNDN);
                    mpfr_set_str(want, i ? c.ci.c_str() : c.cr.c_str(), 10, MPFR_RNDN);
                    mpfr_sub(got, got, want, MPFR_RNDN);
                }
                // Each to the rounding of its double: no error of the view's
                // own arithmetic shows.
                mpfr_abs(scale, meant[i], MPFR_RNDN);
                EXPECT_LT(relative(got, meant[i], scale, prec + 300), ldexp(1, -52))
                    << c.last << " frame " << n << " field " << i;
                EXPECT_TRUE(fabs(sent[i]->m) >= 1 && fabs(sent[i]->m) < 2) << sent[i]->m;
            }
            for (mpfr_t *v : {&ref[0], &ref[1], &got, &want, &scale, &o.x0, &o.y0, &o.dx, &o.dy})
                mpfr_clear(*v);
        }
        // Frame 0 is the first view; the last is centred on the centre.
        frame_work last, first;
        ASSERT_EQ(plan_frame_work(&p, c.frames - 1, &last, why, sizeof why), 0);
        ASSERT_EQ(plan_frame_work(&p, 0, &first, why, sizeof why), 0);
        EXPECT_NEAR(last.x0.m / last.dx.m * ldexp(1, (int)(last.x0.e - last.dx.e)), -p.width / 2.0, 1e-9);
        EXPECT_DOUBLE_EQ(first.real_start, p.real_start);
        EXPECT_DOUBLE_EQ(first.imaginary_end, p.imaginary_end);
    }
}

TEST(DeepPlan, NamedLineOfTwentyThousandDigitCentresReadsBack)
{
    std::string cr = "-0.7", ci = "0.1";
    for (int i = 0; i < 20000 - 4; i++) {
        cr += (char)('0' + (i * 7 + 1) % 10);
        ci += (char)('0' + (i * 3 + 2) % 10);
    }
    plan_rec p = deep_plan(cr.c_str(), ci.c_str(), "1e-5000", 40);
    p.count_last = "60000";
    char why[320];
    ASSERT_EQ(plan_fault(&p, why, sizeof why), 0) << why;
    frame_work w;
    ASSERT_EQ(plan_frame_work(&p, 33, &w, why, sizeof why), 0);
    std::string line;
    ASSERT_GT(write_work_line(&w, &line), 0);
    EXPECT_LE(line.size(), (size_t)WORK_LINE_MAX + 2);
    ASSERT_EQ(line.rfind(">> frame n=33 w=48 h=36 count=", 0), 0u) << line.substr(0, 60);
    frame_work got;
    // After ">> frame ", without the CR LF.
    std::string fields = line.substr(9, line.size() - 11);
    ASSERT_EQ(read_work_line("frame", fields.c_str(), &got, why, sizeof why), 0) << why;
    EXPECT_EQ(got.count, 100 + (60000 - 100) * 33 / 39);
    EXPECT_EQ(got.orbit_length, 60000);
    EXPECT_EQ(got.precision, w.precision);
    EXPECT_EQ(got.centre_real, w.centre_real);
    EXPECT_EQ(got.centre_imaginary, w.centre_imaginary);
    EXPECT_EQ(got.x0.m, w.x0.m);
    EXPECT_EQ(got.x0.e, w.x0.e);
    EXPECT_EQ(got.dy.m, w.dy.m);
    EXPECT_EQ(got.dy.e, w.dy.e);
    // The centre goes with the digits the reference precision needs, not
    // all twenty thousand.
    EXPECT_LT(w.centre_real.size(), 6000u);
    EXPECT_EQ(w.centre_real.substr(0, 30), "-7." + cr.substr(4, 27));
}

// Frame n gets COUNT + (COUNT_LAST - COUNT) n / (FRAMES - 1) in 64 bits,
// truncated toward zero, in the classic line and the named one alike.
TEST(CountLast, CountsInBothLineForms)
{
    const struct {
        int count;
        const char *count_last;
        int frames;
        int counts[5];  // frames 0 to 4
    } rows[] = {
        {100, "500", 5, {100, 200, 300, 400, 500}},
        {500, "100", 4, {500, 367, 234, 100, 100}},
        {100, "", 5, {100, 100, 100, 100, 100}},
        {2000000000, "-2000000000", 3, {2000000000, 0, -2000000000, 0, 0}},
        {7, "7", 5, {7, 7, 7, 7, 7}},
    };
    for (const auto &r : rows) {
        plan_rec p;
        default_settings(&p);
        p.width = 8;
        p.height = 6;
        p.count = r.count;
        p.count_last = r.count_last;
        p.frames = r.frames;
        compute_steps(&p);
        char why[160];
        for (int n = 0; n < r.frames; n++) {
            frame_work w;
            ASSERT_EQ(plan_frame_work(&p, n, &w, why, sizeof why), 0);
            std::string line;
            ASSERT_GT(write_work_line(&w, &line), 0);
            EXPECT_EQ(line, ">> compute 8,6,-2.000000,1.000000,-1.000000,1.000000," + std::to_string(r.counts[n]) +
                                "," + std::to_string(n) + "\r\n");
        }
    }
    plan_rec p = deep_plan("-0.75", "0.1", "1e-60", 4);
    p.count = 1000;
    p.count_last = "1";
    char why[160];
    for (int n = 0; n < 4; n++) {
        frame_work w;
        ASSERT_EQ(plan_frame_work(&p, n, &w, why, sizeof why), 0);
        std::string line;
        ASSERT_GT(write_work_line(&w, &line), 0);
        EXPECT_NE(line.find(" count=" + std::to_string(1000 - 999 * n / 3) + " "), std::string::npos) << line;
        EXPECT_NE(line.find(" orbit=1000 "), std::string::npos) << line;
    }
}

}  // namespace
