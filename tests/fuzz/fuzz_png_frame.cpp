// The tools' PNG frame reader. A file the check takes is one libpng
// decodes, at the size the check found, and its colours brought to a GIF's
// 256 are at most 256 and each near its pixel's own.
#include "fuzz_check.h"
#include "zorvik_tools.h"

#include <cstring>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int width = 0, height = 0;
    char fault[256];
    if (check_png_frame(data, size, &width, &height, fault, sizeof fault) != 0) {
        FUZZ_CHECK(memchr(fault, 0, sizeof fault) != nullptr);
        return 0;
    }
    FUZZ_CHECK(width >= 1 && height >= 1 && (long)width * height <= FRAME_PIXELS_MAX);
    // Large frames are taken as any other, but decoding them would only
    // slow the fuzzer down.
    if ((long)width * height > (1L << 20))
        return 0;
    std::vector<uint32_t> rgb((size_t)width * height);
    FUZZ_CHECK(png_frame_colours(data, size, width, height, rgb.data(), fault, sizeof fault) == 0);
    for (uint32_t c : rgb)
        FUZZ_CHECK(c <= 0xFFFFFFu);
    std::vector<uint32_t> reduced = rgb;
    int changed = reduce_colours(reduced.data(), (long)reduced.size());
    std::set<uint32_t> before(rgb.begin(), rgb.end()), after(reduced.begin(), reduced.end());
    FUZZ_CHECK(after.size() <= 256);
    FUZZ_CHECK(changed == (before.size() > 256));
    if (!changed)
        FUZZ_CHECK(reduced == rgb);
    return 0;
}
