// The deep renderer: against brute-force counts (MPFR at the frame's
// precision + 64 bits, kept as fixtures), the same counts on every path
// and thread count, and the frame's colours.
#include "deep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct fixture {
    frame_work w;
    std::vector<int> counts;
};

// Returns 0, or -1 when the file is missing, short or malformed. The file holds the centre as two
// lines of text, then the sizes, the offsets and steps, then one count per pixel.
int read_fixture(const std::string &name, fixture *f)
{
    std::ifstream in(std::string(ZORVIK_DEEP_FIXTURES) + "/" + name + ".txt");
    frame_work &w = f->w;
    w = frame_work{};
    w.form = WORK_NAMED;
    std::string x0, y0, dx, dy;
    // The centre is kept as text, digit for digit; the offsets and steps go through read_xfloat
    // into a type with an exponent of its own.
    if (!std::getline(in, w.centre_real) || !std::getline(in, w.centre_imaginary))
        return -1;
    in >> w.precision >> w.orbit_length >> w.count >> w.width >> w.height >> x0 >> y0 >> dx >> dy;
    if (!in || read_xfloat(x0.c_str(), &w.x0) || read_xfloat(y0.c_str(), &w.y0) || read_xfloat(dx.c_str(), &w.dx) ||
        read_xfloat(dy.c_str(), &w.dy))
        return -1;
    f->counts.resize((size_t)w.width * w.height);
    for (int &c : f->counts)
        in >> c;
    // A failed read leaves the stream failed, so one test after the loop covers all the counts.
    return in ? 0 : -1;
}

std::vector<int> render_counts(const frame_work &w, int threads, deep_isa isa)
{
    std::vector<pixel> buffer((size_t)w.width * w.height);
    std::vector<int> counts(buffer.size());
    std::string reason;
    // EXPECT, since ASSERT can't be used in a function that returns a value; after a failed render
    // the counts still go back to be compared.
    EXPECT_EQ(deep_render(buffer.data(), counts.data(), &w, threads, isa, &reason), 0) << reason;
    return counts;
}

// The largest 4-connected patch of pixels whose counts differ.
int largest_wrong_patch(const std::vector<int> &a, const std::vector<int> &b, int width, int height)
{
    std::vector<char> seen(a.size());
    int largest = 0;
    for (size_t start = 0; start < a.size(); start++) {
        if (seen[start] || a[start] == b[start])
            continue;
        std::vector<size_t> stack = {start};
        // Pixels are marked when pushed, not when popped, so one reached from two neighbours is
        // counted once.
        seen[start] = 1;
        int size = 0;
        while (!stack.empty()) {
            size_t k = stack.back();
            stack.pop_back();
            size++;
            int i = (int)(k % width), j = (int)(k / width);
            const int di[] = {1, -1, 0, 0}, dj[] = {0, 0, 1, -1};
            for (int d = 0; d < 4; d++) {
                int ni = i + di[d], nj = j + dj[d];
                // The test is on column and row, not on the index: at the right edge k + 1 would
                // be the first pixel of the next row.
                if (ni < 0 || nj < 0 || ni >= width || nj >= height)
                    continue;
                size_t n = (size_t)nj * width + ni;
                if (!seen[n] && a[n] != b[n]) {
                    seen[n] = 1;
                    stack.push_back(n);
                }
            }
        }
        if (size > largest)
            largest = size;
    }
    return largest;
}

std::vector<deep_isa> paths()
{
    std::vector<deep_isa> all = {DEEP_ISA_SCALAR};
    const char *names[] = {"avx2", "avx512"};
    const deep_isa isas[] = {DEEP_ISA_AVX2, DEEP_ISA_AVX512};
    for (int k = 0; k < 2; k++) {
        // deep_isa_choose is asked through the variable it reads; a path it refuses here is left
        // out of the comparison.
        setenv("ZORVIK_ISA", names[k], 1);
        deep_isa isa;
        std::string reason;
        if (deep_isa_choose(&isa, &reason) == 0)
            all.push_back(isas[k]);
    }
    unsetenv("ZORVIK_ISA");
    return all;
}

// File names without .txt in ZORVIK_DEEP_FIXTURES, shared by two tests below; a name without its
// file ends the test through ASSERT.
const char *const fixtures[] = {
    "i_1e-20",           "i_1e-100",           "i_1e-300",        "i_1e-1000",
    "many_digits_1e-50", "many_digits_1e-600", "escaping_centre", "needle_1e-99",
    "seahorse_1e-13",    "minibrot_5e-433",    "minibrot_5e-433_2800_bits",
};

}   // namespace

TEST(DeepRenderer, AgreesWithBruteForce)
{
    for (const char *name : fixtures) {
        fixture f;
        ASSERT_EQ(read_fixture(name, &f), 0) << name;
        std::vector<int> got = render_counts(f.w, 2, DEEP_ISA_SCALAR);
        size_t equal = 0, inside = 0;
        for (size_t k = 0; k < got.size(); k++) {
            equal += got[k] == f.counts[k];
            inside += f.counts[k] == 0;
        }
        double share = (double)equal / (double)got.size();
        // Of 1000 pixels 5 may differ when scattered, but 4 that touch side by side already fail
        // the patch test.
        EXPECT_GE(share, 0.995) << name;
        EXPECT_LE(largest_wrong_patch(got, f.counts, f.w.width, f.w.height), 3) << name;
        // Every fixture has structure: counts of many values.
        std::vector<int> sorted = f.counts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_GE(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 15) << name;
        printf("%-20s %.4f of %zu pixels equal, %zu inside\n", name, share, got.size(), inside);
    }
}

// Random deep views about the fixtures' points: every path and thread
// count gives the very same counts.
TEST(DeepRenderer, SameCountsOnEveryPathAndThreadCount)
{
    // The seed is fixed, so a failure comes back on the next run. Changing the number or order of
    // the draws changes all the views after that point.
    std::mt19937_64 random(12345);
    std::vector<deep_isa> isas = paths();
    for (const char *name : fixtures) {
        fixture f;
        ASSERT_EQ(read_fixture(name, &f), 0) << name;
        for (int round = 0; round < 2; round++) {
            // The stored counts don't fit the changed view, so the reference is a fresh scalar
            // render with one thread. The exponents of dx and dy drop by the same amount, which
            // keeps the pixel's shape.
            frame_work w = f.w;
            w.width = 37 + (int)(random() % 40);
            w.height = 11 + (int)(random() % 20);
            // Somewhere within a few widths, at one to a thousand times the
            // fixture's scale.
            long zoom = (long)(random() % 10);
            w.dx.e -= zoom;
            w.dy.e -= zoom;
            w.x0.m = 1 + (double)(random() % 1000) / 1000;
            // Taken from dx after the zoom, so the offset shrinks with the view.
            w.x0.e = w.dx.e + 4 + (long)(random() % 4);
            if (random() % 2)
                w.x0.m = -w.x0.m;
            std::vector<int> want = render_counts(w, 1, DEEP_ISA_SCALAR);
            for (deep_isa isa : isas)
                for (int threads : {1, 3, 8})
                    EXPECT_EQ(render_counts(w, threads, isa), want)
                        << name << " round " << round << " " << deep_isa_name(isa) << " threads " << threads;
        }
    }
}

TEST(DeepRenderer, ColoursAreTodaysBands)
{
    fixture f;
    ASSERT_EQ(read_fixture("i_1e-20", &f), 0);
    std::vector<pixel> buffer((size_t)f.w.width * f.w.height);
    std::vector<int> counts(buffer.size());
    std::string reason;
    ASSERT_EQ(deep_render(buffer.data(), counts.data(), &f.w, 1, DEEP_ISA_SCALAR, &reason), 0);
    // The colour must follow from the pixel's count and the frame's limit alone, as band_colour
    // gives it.
    for (size_t k = 0; k < buffer.size(); k++)
        EXPECT_EQ(buffer[k], band_colour(counts[k], f.w.count));
}

TEST(DeepRenderer, PathFromTheEnvironment)
{
    // Names are matched by exact case, so "AVX2" is refused, while an empty value is accepted.
    struct row {
        const char *value;
        int result;
    } rows[] = {{"scalar", 0}, {"sse9", -1}, {"AVX2", -1}, {"", 0}};
    for (const row &r : rows) {
        setenv("ZORVIK_ISA", r.value, 1);
        deep_isa isa;
        std::string reason;
        EXPECT_EQ(deep_isa_choose(&isa, &reason), r.result) << r.value;
        if (r.result < 0) {
            std::string line = "ZORVIK_ISA=";
            line += r.value;
            line += ": not one of scalar, avx2, avx512";
            EXPECT_EQ(reason, line);
        }
    }
    unsetenv("ZORVIK_ISA");
    setenv("ZORVIK_ISA", "scalar", 1);
    // Preset to another path, so a call that returned 0 without writing isa would be caught.
    deep_isa isa = DEEP_ISA_AVX512;
    std::string reason;
    ASSERT_EQ(deep_isa_choose(&isa, &reason), 0);
    EXPECT_EQ(isa, DEEP_ISA_SCALAR);
    unsetenv("ZORVIK_ISA");
}

TEST(DeepRenderer, RefusesACentreThatIsNoNumber)
{
    frame_work w{};
    w.form = WORK_NAMED;
    w.centre_real = "0.5x";
    w.centre_imaginary = "0.0";
    w.precision = 100;
    w.orbit_length = 10;
    // The frame is 2 by 2 to fit the 4 pixels of buffer. This test needs no counts and passes null
    // for them.
    w.width = w.height = 2;
    w.count = 10;
    pixel buffer[4];
    std::string reason;
    EXPECT_EQ(deep_render(buffer, nullptr, &w, 1, DEEP_ISA_SCALAR, &reason), -1);
    EXPECT_EQ(reason, "the reference point is not a decimal number");
}
