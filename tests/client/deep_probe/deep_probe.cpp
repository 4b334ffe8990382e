// The deep renderer's counts on a fixed reference orbit, for comparing
// machines: "deep_probe orbit FIXTURE FILE" writes the orbit of a fixture's
// point with each |Z_m|^2 - 4 (MPFR; the native build only), "deep_probe
// counts FILE" reads it, builds the tables and prints the counts of a few
// views on every path this machine has, one view a line. The kernel
// built for another machine (no MPFR there) runs only the second.
#include "deep_kernel.h"

#ifndef DEEP_PROBE_COUNTS_ONLY
#include "deep.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int read_orbit(const char *path, deep_reference *ref)
{
    FILE *in = fopen(path, "r");
    if (!in)
        return -1;
    ref->z.clear();
    ref->e.clear();
    char re[64], im[64], e[64];
    while (fscanf(in, "%63s %63s %63s", re, im, e) == 3) {
        ref->z.push_back(strtod(re, nullptr));
        ref->z.push_back(strtod(im, nullptr));
        ref->e.push_back(strtod(e, nullptr));
    }
    fclose(in);
    if (ref->z.size() < 4)
        return -1;
    ref->last = (long)ref->z.size() / 2 - 1;
    deep_build_bla(ref);
    return 0;
}

static int print_counts(const char *path)
{
    deep_reference ref;
    if (read_orbit(path, &ref) != 0) {
        fprintf(stderr, "deep_probe: can't read the orbit %s\n", path);
        return 1;
    }
    // Views from 2^-40 to 2^-3000 wide about the point and off it (the
    // widest starts by the series).
    struct view {
        double x0, y0, dx, dy;
        long shift;
        int count;
    } views[] = {
        {-0.6, -0.4, 1.0 / 40, 1.0 / 45, 40, 2000},
        {-1.0, -0.75, 1.0 / 24, 1.0 / 24, 60, 600},
        {-0.7, -0.2, 1.0 / 40, 1.0 / 30, 300, 1500},
        {-0.5, -0.5, 1.0 / 32, 1.0 / 32, 1000, 3000},
        {0.25, -1.5, 1.0 / 16, 1.0 / 12, 3000, 8000},
    };
    deep_isa isas[] = {DEEP_ISA_SCALAR, DEEP_ISA_AVX2, DEEP_ISA_AVX512};
    for (const view &v : views) {
        deep_grid grid = {v.x0, v.y0, v.dx, v.dy, v.shift, 48, 36, v.count};
        std::string line;
        for (deep_isa isa : isas) {
            setenv("ZORVIK_ISA", deep_isa_name(isa), 1);
            deep_isa chosen;
            std::string reason;
            if (deep_isa_choose(&chosen, &reason) != 0)
                continue;
            int counts[48 * 36];
            deep_counts(counts, nullptr, &ref, &grid, 2, chosen);
            std::string text;
            for (int c : counts)
                text += std::to_string(c) + " ";
            if (line.empty())
                line = text;
            else if (text != line) {
                fprintf(stderr, "deep_probe: the %s path differs\n", deep_isa_name(isa));
                return 1;
            }
        }
        printf("%s\n", line.c_str());
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "counts") == 0)
        return print_counts(argv[2]);
#ifndef DEEP_PROBE_COUNTS_ONLY
    if (argc == 4 && strcmp(argv[1], "orbit") == 0) {
        // The point of a fixture (its first two lines), at 1e-1000's bits.
        FILE *in = fopen(argv[2], "r");
        static char re[30000], im[30000];
        if (!in || fscanf(in, "%29999s %29999s", re, im) != 2)
            return 1;
        fclose(in);
        std::string reason;
        std::shared_ptr<const deep_reference> ref = deep_reference_for(re, im, 3400, 8000, &reason);
        FILE *out = ref ? fopen(argv[3], "w") : nullptr;
        if (!out)
            return 1;
        for (long m = 0; m <= ref->last; m++)
            fprintf(out, "%a %a %a\n", ref->z[2 * m], ref->z[2 * m + 1], ref->e[m]);
        return fclose(out) == 0 ? 0 : 1;
    }
#endif
    fprintf(stderr, "usage: deep_probe orbit FIXTURE FILE | counts FILE\n");
    return 2;
}
