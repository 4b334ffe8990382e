// Makes the deep renderer's oracle fixtures: every pixel's remaining count
// by brute force in MPFR, at the frame's precision + 64 bits, for small
// frames about points with structure at every scale. Run once, by hand
// (`make_deep_fixtures DIR [NAME...]`, all of them or only those named;
// built on request, never run by the tests);
// the tests read the files it writes and compare the renderer with them.
//
// A fixture file:
//   line 1   the reference point's real part, decimal
//   line 2   its imaginary part
//   line 3   precision orbit_length count width height
//   line 4   x0 y0 dx dy, each "M p E" as the compute line writes them
//   then     height rows of width remaining counts
#include "frame_work.h"
#include "minibrot.h"
#include "mpfr_oracle.h"

#include <mpfr.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct view {
    const char *name;
    std::string centre_real, centre_imaginary;
    const char *width;   // the view's real width, decimal
    double off_x, off_y; // the view's centre from the point, in view widths and heights
    int count;
    long precision = 0;  // the reference's bits, when not those the width needs
};

const int W = 48, H = 36;

void from_xfloat(mpfr_t out, xfloat x)
{
    mpfr_set_d(out, x.m, MPFR_RNDN);
    if (x.m != 0)
        mpfr_mul_2si(out, out, x.e, MPFR_RNDN);
}

// The bits a frame of this width needs, as the server works them out:
// log2 of the inverse pixel step and 64 more.
long precision_for(const char *width)
{
    mpfr_t w;
    mpfr_init2(w, 64);
    mpfr_set_str(w, width, 10, MPFR_RNDN);
    long e;
    mpfr_get_d_2exp(&e, w, MPFR_RNDN);
    mpfr_clear(w);
    return -e + 6 + 64;
}

// A Misiurewicz point: a root of z_{k+p}(c) - z_k(c) by Newton's method
// from a guess, at `bits` bits.
std::string misiurewicz(const char *re, const char *im, int k, int p, long bits, int digits,
                        std::string *imag)
{
    mpfr_t cr, ci, zr, zi, dr, di, ar, ai, br, bi, t, u, nr, ni, den;
    mpfr_ptr all[] = {cr, ci, zr, zi, dr, di, ar, ai, br, bi, t, u, nr, ni, den};
    for (mpfr_ptr x : all)
        mpfr_init2(x, bits);
    mpfr_set_str(cr, re, 10, MPFR_RNDN);
    mpfr_set_str(ci, im, 10, MPFR_RNDN);
    for (int round = 0; round < 64; round++) {
        // z and dz/dc along the orbit; a, b hold z_k and dz_k/dc.
        mpfr_set_zero(zr, 1), mpfr_set_zero(zi, 1), mpfr_set_zero(dr, 1), mpfr_set_zero(di, 1);
        for (int n = 0; n < k + p; n++) {
            if (n == k) {
                mpfr_set(ar, zr, MPFR_RNDN), mpfr_set(ai, zi, MPFR_RNDN);
                mpfr_set(br, dr, MPFR_RNDN), mpfr_set(bi, di, MPFR_RNDN);
            }
            // dz <- 2 z dz + 1
            mpfr_mul(t, zr, dr, MPFR_RNDN), mpfr_mul(u, zi, di, MPFR_RNDN), mpfr_sub(nr, t, u, MPFR_RNDN);
            mpfr_mul(t, zr, di, MPFR_RNDN), mpfr_mul(u, zi, dr, MPFR_RNDN), mpfr_add(ni, t, u, MPFR_RNDN);
            mpfr_mul_2ui(dr, nr, 1, MPFR_RNDN), mpfr_add_ui(dr, dr, 1, MPFR_RNDN);
            mpfr_mul_2ui(di, ni, 1, MPFR_RNDN);
            // z <- z^2 + c
            mpfr_mul(t, zr, zi, MPFR_RNDN), mpfr_sqr(zr, zr, MPFR_RNDN), mpfr_sqr(u, zi, MPFR_RNDN);
            mpfr_sub(zr, zr, u, MPFR_RNDN), mpfr_add(zr, zr, cr, MPFR_RNDN);
            mpfr_mul_2ui(zi, t, 1, MPFR_RNDN), mpfr_add(zi, zi, ci, MPFR_RNDN);
        }
        // g = z_{k+p} - z_k, g' = dz_{k+p} - dz_k; c <- c - g / g'
        mpfr_sub(zr, zr, ar, MPFR_RNDN), mpfr_sub(zi, zi, ai, MPFR_RNDN);
        mpfr_sub(dr, dr, br, MPFR_RNDN), mpfr_sub(di, di, bi, MPFR_RNDN);
        mpfr_sqr(den, dr, MPFR_RNDN), mpfr_sqr(t, di, MPFR_RNDN), mpfr_add(den, den, t, MPFR_RNDN);
        mpfr_mul(t, zr, dr, MPFR_RNDN), mpfr_mul(u, zi, di, MPFR_RNDN), mpfr_add(nr, t, u, MPFR_RNDN);
        mpfr_mul(t, zi, dr, MPFR_RNDN), mpfr_mul(u, zr, di, MPFR_RNDN), mpfr_sub(ni, t, u, MPFR_RNDN);
        mpfr_div(nr, nr, den, MPFR_RNDN), mpfr_div(ni, ni, den, MPFR_RNDN);
        mpfr_sub(cr, cr, nr, MPFR_RNDN), mpfr_sub(ci, ci, ni, MPFR_RNDN);
    }
    std::vector<char> text(digits + 64);
    mpfr_snprintf(text.data(), text.size(), "%.*Re", digits, ci);
    *imag = text.data();
    mpfr_snprintf(text.data(), text.size(), "%.*Re", digits, cr);
    for (mpfr_ptr x : all)
        mpfr_clear(x);
    return text.data();
}

int write_fixture(const char *dir, const view &v)
{
    long precision = v.precision ? v.precision : precision_for(v.width), bits = precision + 64;
    mpfr_t w, h, x0, y0, dx, dy, cr, ci, pr, pi, t;
    mpfr_ptr all[] = {w, h, x0, y0, dx, dy, cr, ci, pr, pi, t};
    for (mpfr_ptr x : all)
        mpfr_init2(x, bits);
    mpfr_set_str(w, v.width, 10, MPFR_RNDN);
    mpfr_mul_ui(h, w, H, MPFR_RNDN), mpfr_div_ui(h, h, W, MPFR_RNDN);
    mpfr_div_ui(dx, w, W, MPFR_RNDN), mpfr_div_ui(dy, h, H, MPFR_RNDN);
    mpfr_mul_d(x0, w, v.off_x - 0.5, MPFR_RNDN), mpfr_mul_d(y0, h, v.off_y - 0.5, MPFR_RNDN);
    xfloat fx0 = mpfr_xfloat(x0), fy0 = mpfr_xfloat(y0), fdx = mpfr_xfloat(dx), fdy = mpfr_xfloat(dy);
    mpfr_set_str(cr, v.centre_real.c_str(), 10, MPFR_RNDN);
    mpfr_set_str(ci, v.centre_imaginary.c_str(), 10, MPFR_RNDN);

    // The pixels as the renderer places them: the offsets as carried, each
    // x0 + i dx rounded to a double's 53 bits at both steps as the renderer
    // works it (its scaling by a power of two changes no rounding). On an
    // axis of symmetry this is the difference between a pixel on the axis
    // and one a rounding off it.
    std::vector<int> counts(W * H);
    std::atomic<int> next{0};
    auto work = [&]() {
        mpfr_t a, b, s, q;
        mpfr_inits2(bits, a, b, (mpfr_ptr)0);
        mpfr_inits2(53, s, q, (mpfr_ptr)0);
        for (int k; (k = next++) < W * H;) {
            int i = k % W, j = k / W;
            from_xfloat(s, fdx), mpfr_mul_ui(s, s, i, MPFR_RNDN);
            from_xfloat(q, fx0), mpfr_add(s, s, q, MPFR_RNDN), mpfr_add(a, cr, s, MPFR_RNDN);
            from_xfloat(s, fdy), mpfr_mul_ui(s, s, j, MPFR_RNDN);
            from_xfloat(q, fy0), mpfr_add(s, s, q, MPFR_RNDN), mpfr_add(b, ci, s, MPFR_RNDN);
            counts[k] = mpfr_remaining(a, b, v.count, bits);
        }
        mpfr_clears(a, b, s, q, (mpfr_ptr)0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();

    std::string path = std::string(dir) + "/" + v.name + ".txt";
    FILE *out = fopen(path.c_str(), "w");
    if (!out)
        return -1;
    fprintf(out, "%s\n%s\n%ld %d %d %d %d\n", v.centre_real.c_str(), v.centre_imaginary.c_str(), precision,
            v.count, v.count, W, H);
    fprintf(out, "%s %s %s %s\n", xfloat_text(fx0).c_str(), xfloat_text(fy0).c_str(), xfloat_text(fdx).c_str(),
            xfloat_text(fdy).c_str());
    for (int j = 0; j < H; j++)
        for (int i = 0; i < W; i++)
            fprintf(out, "%d%c", counts[j * W + i], i == W - 1 ? '\n' : ' ');
    fclose(out);
    for (mpfr_ptr x : all)
        mpfr_clear(x);
    printf("%s\n", path.c_str());
    return 0;
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: make_deep_fixtures DIR [NAME...]\n");
        return 2;
    }
    // A Misiurewicz point of many digits, near -0.1011 + 0.9563i, where z_4 is
    // a fixed point.
    std::string mi;
    std::string mr = misiurewicz("-0.1011", "0.9563", 4, 1, 4000, 1100, &mi);
    const view views[] = {
        {"i_1e-20", "0", "1", "1e-20", 0.1, -0.2, 400},
        {"i_1e-100", "0", "1", "1e-100", 0.0, 0.0, 1000},
        {"i_1e-300", "0", "1", "1e-300", 0.3, 0.1, 2000},
        {"i_1e-1000", "0", "1", "1e-1000", -0.2, 0.25, 5000},
        {"many_digits_1e-50", mr, mi, "1e-50", 0.0, 0.0, 1000},
        {"many_digits_1e-600", mr, mi, "1e-600", 0.15, -0.1, 8000},
        {"escaping_centre", "-1.7549", "0.022", "0.064", 0.0, 0.0, 3000},
        // By the Seahorse Valley, where every pixel makes about a thousand
        // passes before the reference nears 0: the series' ground.
        {"seahorse_1e-13", "-0.743643887037158704752191506114774", "0.131825904205311970493132056385139", "1e-13", 0.0,
         0.0, 5000},
        // A copy of period 84 on the needle, where orbits pass within 1e-46
        // of the escape radius.
        {"needle_1e-99",
         "-1.99999999999999999999999999999999999999999999999996043130448129661325820237290262621937099838611442"
         "374270616449228927217894948630248862828969770698787939654586977364462795015108252594679764938439244"
         "337663869929039780418100030013803214109025",
         "0", "2e-99", 0.0, 0.0, 2400},
        // A copy of period 12689 and size 2e-434 in the middle of a frame
        // 5e-433 wide, where every pixel takes over 105,000 passes.
        {"minibrot_5e-433", minibrot_re, minibrot_im, "5e-433", 0.0, 0.0, 200000},
        // The same frame from a reference of 2800 bits, of a plan that goes
        // deeper: there the reference comes within 1e-626 of 0 at every
        // period, so Z_p and its multiples are 0 in double.
        {"minibrot_5e-433_2800_bits", minibrot_re, minibrot_im, "5e-433", 0.0, 0.0, 200000, 2800},
    };
    for (const view &v : views) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; i++)
            wanted = wanted || strcmp(argv[i], v.name) == 0;
        if (wanted && write_fixture(argv[1], v) != 0)
            return 1;
    }
    return 0;
}
