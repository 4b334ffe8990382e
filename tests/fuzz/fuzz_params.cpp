// The client's reading of a compute line. Whatever the text, nothing is
// read past its end. A line is taken only when its first seven fields all
// hold something and its four bounds are finite, and the values of a line
// that is taken, written out again, read back exactly. The same text read
// as the fields of a named line: taken only whole, and what is taken
// written and read again gives every field back.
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

static void check_named(const char *fields)
{
    frame_work w;
    char why[160];
    if (read_work_line("frame", fields, &w, why, sizeof why) != 0)
        return;
    FUZZ_CHECK(w.form == WORK_NAMED && w.width >= 1 && w.height >= 1 && w.precision >= 2);
    std::string line;
    // A line longer than a client reads is not written; the fields held
    // fit one, as they came in one.
    FUZZ_CHECK(write_work_line(&w, &line) > 0);
    frame_work again;
    std::string body = line.substr(9, line.size() - 11);
    FUZZ_CHECK(read_work_line("frame", body.c_str(), &again, why, sizeof why) == 0);
    FUZZ_CHECK(again.frame == w.frame && again.width == w.width && again.height == w.height &&
               again.count == w.count && again.precision == w.precision && again.orbit_length == w.orbit_length &&
               again.centre_real == w.centre_real && again.centre_imaginary == w.centre_imaginary);
    const xfloat *a[4] = {&w.x0, &w.y0, &w.dx, &w.dy}, *b[4] = {&again.x0, &again.y0, &again.dx, &again.dy};
    for (int i = 0; i < 4; i++)
        FUZZ_CHECK(memcmp(&a[i]->m, &b[i]->m, sizeof(double)) == 0 && a[i]->e == b[i]->e);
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
    const std::string original = text;
    check_named(text);
    int r = parse_params(text, &p);
    free(text);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0)
        return 0;

    size_t at = 0;
    for (int i = 0; i < 7; i++) {
        size_t end = original.find(',', at);
        FUZZ_CHECK(i == 6 || end != std::string::npos);
        std::string field = original.substr(at, end == std::string::npos ? end : end - at);
        FUZZ_CHECK(field.find_first_not_of(" \t") != std::string::npos);
        at = end + 1;
    }
    FUZZ_CHECK(std::isfinite(p.real_start) && std::isfinite(p.real_end) &&
               std::isfinite(p.imaginary_start) && std::isfinite(p.imaginary_end));

    // The doubles in full precision, the ints as they are.
    char again[512];
    snprintf(again, sizeof again, "%d,%d,%.17g,%.17g,%.17g,%.17g,%d,0", p.width, p.height,
             p.real_start, p.real_end, p.imaginary_start, p.imaginary_end, p.count);
    calc_params q;
    memset(&q, 0x5A, sizeof q);
    FUZZ_CHECK(parse_params(again, &q) == 0);
    FUZZ_CHECK(same(p, q));
    return 0;
}
