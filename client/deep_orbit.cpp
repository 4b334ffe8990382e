// The reference orbit of a deep plan, in MPFR.
//
// The orbit depends on the plan's point, precision and length alone, never
// on a frame, and it is kept from one frame to the next: rendering frames in
// any order, on any client, uses the same doubles. Each Z_m is rounded to
// the nearest double (MPFR rounds correctly, so alike everywhere); the
// orbit stops where it escapes (|Z|^2 > 4, decided in MPFR) or its length
// runs out. Beside each Z_m goes |Z_m|^2 - 4, also from MPFR: its sign and
// size survive where |Z_m|^2 itself rounds to 4 in double.
//
// Doubles hold every Z_m a frame can use. Z_m can only fall below their
// range (2^-1022) where the reference point lies within 2^-1022 / |dZ_m/dc|
// of a nucleus of period m. The plan sends its centre rounded 2^-64 of a
// pixel step from where it was asked, so short of a chance hit (odds about
// the square of that distance over the rounding's), it takes a centre on
// the nucleus itself and a pixel step below about 2^-958 / |dZ_m/dc|: the
// frame then lies far inside the small copy's component about that
// nucleus, where every orbit is drawn into its attracting cycle and every
// pixel runs to its count, whatever the rounding of such a Z_m. Pixel
// deltas, which do go far below double's range, carry exponents of their
// own (deep_kernel.cpp).
#include "deep.h"

#include <mpfr.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

struct orbit_key {
    std::string centre_real, centre_imaginary;
    long precision, orbit_length;
};

std::mutex cache_lock;
orbit_key cached_key;
std::shared_ptr<const deep_reference> cached;

}   // namespace

static int compute_orbit(deep_reference *ref, const std::string &re, const std::string &im, long precision,
                         long length, std::string *reason)
{
    if (precision < 64)
        precision = 64;
    if (precision > 1L << 24)
        precision = 1L << 24;
    if (length < 1)
        length = 1;
    mpfr_t cr, ci, zr, zi, t, r2;
    mpfr_inits2((mpfr_prec_t)precision, cr, ci, zr, zi, t, r2, (mpfr_ptr)0);
    int result = 0;
    if (mpfr_set_str(cr, re.c_str(), 10, MPFR_RNDN) != 0 || mpfr_set_str(ci, im.c_str(), 10, MPFR_RNDN) != 0 ||
        !mpfr_number_p(cr) || !mpfr_number_p(ci)) {
        *reason = "the reference point is not a decimal number";
        result = -1;
    } else {
        mpfr_set_zero(zr, 1);
        mpfr_set_zero(zi, 1);
        ref->z.clear();
        ref->z.reserve(2 * (size_t)(length + 1));
        ref->e.clear();
        ref->e.reserve((size_t)(length + 1));
        for (long m = 0;; m++) {
            double a = mpfr_get_d(zr, MPFR_RNDN), b = mpfr_get_d(zi, MPFR_RNDN);
            ref->z.push_back(a);
            ref->z.push_back(b);
            mpfr_sqr(r2, zr, MPFR_RNDN);
            mpfr_sqr(t, zi, MPFR_RNDN);
            mpfr_add(r2, r2, t, MPFR_RNDN);
            mpfr_sub_ui(r2, r2, 4, MPFR_RNDN);
            ref->e.push_back(mpfr_get_d(r2, MPFR_RNDN));
            if (mpfr_sgn(r2) > 0 || m == length) {
                ref->last = m;
                break;
            }
            // z <- z^2 + c, from the squares and the product of the parts.
            mpfr_mul(t, zr, zi, MPFR_RNDN);
            mpfr_sqr(zr, zr, MPFR_RNDN);
            mpfr_sqr(zi, zi, MPFR_RNDN);
            mpfr_sub(zr, zr, zi, MPFR_RNDN);
            mpfr_add(zr, zr, cr, MPFR_RNDN);
            mpfr_mul_2ui(zi, t, 1, MPFR_RNDN);
            mpfr_add(zi, zi, ci, MPFR_RNDN);
        }
    }
    mpfr_clears(cr, ci, zr, zi, t, r2, (mpfr_ptr)0);
    return result;
}

std::shared_ptr<const deep_reference> deep_reference_for(const std::string &centre_real,
                                                         const std::string &centre_imaginary, long precision,
                                                         long orbit_length, std::string *reason)
{
    std::lock_guard<std::mutex> hold(cache_lock);
    if (cached && cached_key.centre_real == centre_real && cached_key.centre_imaginary == centre_imaginary &&
        cached_key.precision == precision && cached_key.orbit_length == orbit_length)
        return cached;
    std::shared_ptr<deep_reference> ref = std::make_shared<deep_reference>();
    if (compute_orbit(ref.get(), centre_real, centre_imaginary, precision, orbit_length, reason) != 0)
        return nullptr;
    deep_build_bla(ref.get());
    cached_key = {centre_real, centre_imaginary, precision, orbit_length};
    cached = ref;
    return cached;
}
