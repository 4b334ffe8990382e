// Finds a small copy of the set far down, for the deep renderer's time per
// core on a frame like the ones deep zooms end on: a copy about SIZE across
// (default 1e-433) whose surroundings take some 10^5 passes a pixel. Run by
// hand (`minibrot_find [SIZE]`, built on request, never by the tests); it
// prints each copy it passes on the way and the last one's centre and
// period, which deep_bench keeps.
//
// A copy of period p has its nucleus where z_p(c) = 0; its size is
// estimated from the derivatives along the nucleus' orbit:
//     l_n = 2 z_n l_{n-1},  b = 1 + sum 1/l_n  (n = 1 .. p - 1),
//     size = 1 / (b l_{p-1}^2),
// a complex number whose modulus is the copy's scale (the whole set has
// size 1) and whose argument its turn.
//
// The copies deep down with many passes come from "Julia morphing". Near a
// copy M of period p and size s, the set repeats the pattern M sits in,
// twice over, on the ring halfway (in depth) between M and that pattern's
// scale (the distance r to the previous copy): r' = sqrt(r |s|). Copies on
// that ring have period about 2p and lie about 1.5 times as much deeper
// than M as M is deeper than r, so every round doubles the period and
// about doubles the depth gained. Each round looks at 32 points on the
// ring, finds the period of the copy nearest each (the first n at which
// the disk of c about the point may hold z_n = 0, from a bound on the
// disk's image carried along the orbit), Newton's method on z_p(c) = 0
// from the point, and keeps the deepest copy above SIZE, until one comes
// within a factor of 5.6 of it. The start is a copy close to
// a Misiurewicz point, whose neighbourhood holds copies of low period for
// their depth, so the chain reaches 1e-433 with periods in the 10^4.
#include <mpfr.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

typedef std::complex<long double> cld;

namespace {

// A point c = (re, im), and when it is a copy's nucleus its period and size.
struct copy {
    mpfr_t re, im;
    long period;
    cld size;
};

long bits = 1700;

void copy_init(copy *c)
{
    mpfr_inits2(bits, c->re, c->im, (mpfr_ptr)0);
    c->period = 0;
    c->size = 0;
}

void copy_clear(copy *c)
{
    mpfr_clears(c->re, c->im, (mpfr_ptr)0);
}

void copy_set(copy *to, const copy *from)
{
    mpfr_set(to->re, from->re, MPFR_RNDN);
    mpfr_set(to->im, from->im, MPFR_RNDN);
    to->period = from->period;
    to->size = from->size;
}

cld to_cld(const mpfr_t re, const mpfr_t im)
{
    return cld(mpfr_get_ld(re, MPFR_RNDN), mpfr_get_ld(im, MPFR_RNDN));
}

// a - b, rounded to long double (whose exponent reaches far below 1e-433).
cld difference(const copy *a, const copy *b)
{
    mpfr_t x, y;
    mpfr_inits2(64, x, y, (mpfr_ptr)0);
    mpfr_sub(x, a->re, b->re, MPFR_RNDN);
    mpfr_sub(y, a->im, b->im, MPFR_RNDN);
    cld d = to_cld(x, y);
    mpfr_clears(x, y, (mpfr_ptr)0);
    return d;
}

// to = from + d
void moved(copy *to, const copy *from, cld d)
{
    mpfr_set_ld(to->re, d.real(), MPFR_RNDN);
    mpfr_add(to->re, to->re, from->re, MPFR_RNDN);
    mpfr_set_ld(to->im, d.imag(), MPFR_RNDN);
    mpfr_add(to->im, to->im, from->im, MPFR_RNDN);
}

// z <- z^2 + c
void step(mpfr_t zr, mpfr_t zi, const mpfr_t cr, const mpfr_t ci, mpfr_t t, mpfr_t u)
{
    mpfr_mul(t, zr, zi, MPFR_RNDN);
    mpfr_sqr(zr, zr, MPFR_RNDN);
    mpfr_sqr(u, zi, MPFR_RNDN);
    mpfr_sub(zr, zr, u, MPFR_RNDN);
    mpfr_add(zr, zr, cr, MPFR_RNDN);
    mpfr_mul_2ui(zi, t, 1, MPFR_RNDN);
    mpfr_add(zi, zi, ci, MPFR_RNDN);
}

// The period of the copy nearest c within `radius`: the first n (up to
// `most`) at which the disk's image may hold 0. Every z_n(c') with
// |c' - c| <= radius lies within R_n of z_n(c), since
//     z_{n+1}(c') - z_{n+1}(c) = 2 z_n d + d^2 + (c' - c)
// for d = z_n(c') - z_n(c). 0 when none is found.
long period_near(const copy *c, long double radius, long most)
{
    mpfr_t zr, zi, t, u;
    mpfr_inits2(bits, zr, zi, t, u, (mpfr_ptr)0);
    mpfr_set_zero(zr, 1);
    mpfr_set_zero(zi, 1);
    long double r = 0;
    long found = 0;
    for (long n = 1; n <= most; n++) {
        r = 2 * std::abs(to_cld(zr, zi)) * r + r * r + radius;
        step(zr, zi, c->re, c->im, t, u);
        long double z = std::abs(to_cld(zr, zi));
        if (z <= r) {
            found = n;
            break;
        }
        if (z > 4 + r)
            break;
    }
    mpfr_clears(zr, zi, t, u, (mpfr_ptr)0);
    return found;
}

// Newton's method for the nucleus of period p from c: c <- c - z_p / z_p'
// with z' <- 2 z z' + 1, until the step is down to the last bits. Then the
// size from the nucleus' orbit. 0, or -1 when it does not settle.
int nucleus(copy *c, long p)
{
    mpfr_t zr, zi, dr, di, t, u, nr, ni, den;
    mpfr_inits2(bits, zr, zi, dr, di, t, u, nr, ni, den, (mpfr_ptr)0);
    int result = -1;
    for (int round = 0; round < 150; round++) {
        mpfr_set_zero(zr, 1), mpfr_set_zero(zi, 1), mpfr_set_zero(dr, 1), mpfr_set_zero(di, 1);
        for (long n = 0; n < p; n++) {
            mpfr_mul(t, zr, dr, MPFR_RNDN), mpfr_mul(u, zi, di, MPFR_RNDN), mpfr_sub(nr, t, u, MPFR_RNDN);
            mpfr_mul(t, zr, di, MPFR_RNDN), mpfr_mul(u, zi, dr, MPFR_RNDN), mpfr_add(ni, t, u, MPFR_RNDN);
            mpfr_mul_2ui(dr, nr, 1, MPFR_RNDN), mpfr_add_ui(dr, dr, 1, MPFR_RNDN);
            mpfr_mul_2ui(di, ni, 1, MPFR_RNDN);
            step(zr, zi, c->re, c->im, t, u);
        }
        // (nr, ni) = z / z'
        mpfr_sqr(den, dr, MPFR_RNDN), mpfr_sqr(t, di, MPFR_RNDN), mpfr_add(den, den, t, MPFR_RNDN);
        mpfr_mul(t, zr, dr, MPFR_RNDN), mpfr_mul(u, zi, di, MPFR_RNDN), mpfr_add(nr, t, u, MPFR_RNDN);
        mpfr_mul(t, zi, dr, MPFR_RNDN), mpfr_mul(u, zr, di, MPFR_RNDN), mpfr_sub(ni, t, u, MPFR_RNDN);
        mpfr_div(nr, nr, den, MPFR_RNDN), mpfr_div(ni, ni, den, MPFR_RNDN);
        mpfr_sub(c->re, c->re, nr, MPFR_RNDN), mpfr_sub(c->im, c->im, ni, MPFR_RNDN);
        long double moved_by = std::abs(to_cld(nr, ni));
        if (!std::isfinite(moved_by) || !mpfr_number_p(c->re) || !mpfr_number_p(c->im))
            break;
        if (moved_by <= ldexpl(1, -(int)bits + 24)) {
            result = 0;
            break;
        }
    }
    if (result == 0) {
        mpfr_set_zero(zr, 1), mpfr_set_zero(zi, 1);
        cld l = 1, b = 1;
        for (long n = 1; n < p; n++) {
            step(zr, zi, c->re, c->im, t, u);
            l = 2.0L * to_cld(zr, zi) * l;
            b += 1.0L / l;
        }
        c->size = 1.0L / (b * l * l);
        c->period = p;
        if (!std::isfinite(std::abs(c->size)) || c->size == 0.0L)
            result = -1;
    }
    mpfr_clears(zr, zi, dr, di, t, u, nr, ni, den, (mpfr_ptr)0);
    return result;
}

long double depth(cld size)
{
    return -log10l(std::abs(size));
}

void show(const char *what, const copy *c, const copy *previous)
{
    printf("%s period %6ld, size %.3Le, %.2Lf decades below the one before\n", what, c->period,
           std::abs(c->size), -log10l(std::abs(difference(c, previous))));
    fflush(stdout);
}

}   // namespace

int main(int argc, char **argv)
{
    long double target = argc > 1 ? strtold(argv[1], nullptr) : 1e-433L;
    if (!(target > 0 && target < 1e-20L)) {
        fprintf(stderr, "usage: minibrot_find [SIZE]   (below 1e-20, default 1e-433)\n");
        return 2;
    }
    // Twice the bits a frame about the last copy needs: its nucleus is
    // printed to twice the digits, so a plan may go far deeper into the
    // copy, and the reference orbit of a deep enough plan about it comes
    // within the rounding of its own precision of 0 at every period.
    bits = 2 * (long)(-log2l(target)) + 256;
    // The Misiurewicz point near -0.1011 + 0.9563i (z_4 is a fixed point),
    // and a point 5e-10 above it, by a copy of period 75 and size 1.3e-20.
    copy previous, current, point, best;
    copy_init(&previous), copy_init(&current), copy_init(&point), copy_init(&best);
    mpfr_set_str(previous.re, "-0.10109636384562216102578544573862", 10, MPFR_RNDN);
    mpfr_set_str(previous.im, "0.95628651080914150077109605772998", 10, MPFR_RNDN);
    moved(&current, &previous, cld(0, 5e-10L));
    if (nucleus(&current, period_near(&current, 2.5e-11L, 1000)) != 0) {
        fprintf(stderr, "minibrot_find: no copy by the start\n");
        return 1;
    }
    show("start:", &current, &previous);
    const int directions = 32;
    for (;;) {
        cld away = difference(&previous, &current);
        long double ring = sqrtl(std::abs(away) * std::abs(current.size));
        int found = 0, done = 0;
        for (int j = 0; j < directions && !done; j++) {
            long double turn = std::arg(away) + 2 * (long double)M_PI * j / directions;
            moved(&point, &current, std::polar(ring, turn));
            long p = period_near(&point, ring / 20, 8 * current.period);
            if (p <= current.period || nucleus(&point, p) != 0)
                continue;
            long double d = depth(point.size);
            // Close enough to the size asked for: the last copy.
            if (fabsl(d - depth(cld(target))) < 0.75L) {
                copy_set(&best, &point);
                found = done = 1;
            } else if (d < depth(cld(target)) && (!found || d > depth(best.size))) {
                copy_set(&best, &point);
                found = 1;
            }
        }
        if (!found) {
            fprintf(stderr, "minibrot_find: no copy on the ring about period %ld\n", current.period);
            return 1;
        }
        copy_set(&previous, &current);
        copy_set(&current, &best);
        show(done ? "last: " : "round:", &current, &previous);
        if (done)
            break;
    }
    int digits = 2 * (int)depth(current.size);
    std::vector<char> text((size_t)digits + 64);
    mpfr_snprintf(text.data(), text.size(), "%.*Re", digits, current.re);
    printf("centre real %s\n", text.data());
    mpfr_snprintf(text.data(), text.size(), "%.*Re", digits, current.im);
    printf("centre imaginary %s\n", text.data());
    printf("period %ld, size %.3Le, turned %.3Lf rad\n", current.period, std::abs(current.size),
           std::arg(current.size));
    copy_clear(&previous), copy_clear(&current), copy_clear(&point), copy_clear(&best);
    return 0;
}
