// The client's reading of a compute line. Whatever the text, nothing is
// read past its end; the seven values of a line that is taken are numbers
// the same line, written out again, gives back exactly.
#include "fuzz_check.h"
#include "zorvik_client.h"

#include <cmath>
#include <cstring>
#include <string>

static int same(const calc_params &a, const calc_params &b)
{
    // Compared as bits, so that -0 and 0 (or any NaN) count as different.
    return a.width == b.width && a.height == b.height && a.count == b.count &&
           memcmp(&a.real_start, &b.real_start, sizeof(double)) == 0 &&
           memcmp(&a.real_end, &b.real_end, sizeof(double)) == 0 &&
           memcmp(&a.imaginary_start, &b.imaginary_start, sizeof(double)) == 0 &&
           memcmp(&a.imaginary_end, &b.imaginary_end, sizeof(double)) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // A reply line is text: it ends at its first NUL.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    calc_params p;
    memset(&p, 0x5A, sizeof p);
    int r = parse_params(text, &p);
    free(text);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0)
        return 0;

    // A line that is taken holds values it can be written back as: the
    // doubles in full precision, the ints as they are.
    if (!std::isfinite(p.real_start) || !std::isfinite(p.real_end) ||
        !std::isfinite(p.imaginary_start) || !std::isfinite(p.imaginary_end))
        return 0;
    char again[512];
    snprintf(again, sizeof again, "%d,%d,%.17g,%.17g,%.17g,%.17g,%d,0", p.width, p.height,
             p.real_start, p.real_end, p.imaginary_start, p.imaginary_end, p.count);
    calc_params q;
    memset(&q, 0x5A, sizeof q);
    FUZZ_CHECK(parse_params(again, &q) == 0);
    FUZZ_CHECK(same(p, q));
    return 0;
}
