// zorvik_animate's frame reader. A frame is taken only if giflib decodes
// it to the very pixels the check decoded, under the colour table the
// check found; the animation made of it decodes to the same again. Every
// part the check points at lies inside the file.
#include "fuzz_check.h"
#include "giflib_read.h"
#include "zorvik_tools.h"

#include <cstdlib>

static int inside(const unsigned char *buf, size_t len, const unsigned char *p, size_t n)
{
    return p >= buf && n <= len && (size_t)(p - buf) <= len - n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gif_frame f;
    char fault[256];
    if (check_frame(data, size, &f, fault, sizeof fault) != 0) {
        FUZZ_CHECK(memchr(fault, 0, sizeof fault) != nullptr);
        return 0;
    }
    const size_t entries = (size_t)2 << f.table_bits;
    FUZZ_CHECK(inside(data, size, f.table, 3 * entries));
    FUZZ_CHECK(inside(data, size, f.data, f.data_len));
    FUZZ_CHECK(f.width >= 1 && f.height >= 1);
    FUZZ_CHECK(f.left + f.width <= f.screen_width && f.top + f.height <= f.screen_height);

    const long npixels = (long)f.width * f.height;
    std::vector<unsigned char> pixels((size_t)npixels);
    FUZZ_CHECK(lzw_decode(f.data, f.data_len, (int)entries, pixels.data(), npixels, fault,
                          sizeof fault) == 0);
    for (unsigned char p : pixels)
        FUZZ_CHECK(p < entries);
    if (f.interlaced)
        pixels = deinterlace(pixels, f.width, f.height);
    const std::vector<unsigned char> table(f.table, f.table + 3 * entries);

    giflib_image g = giflib_read(data, size);
    FUZZ_CHECK(g.ok && g.images == 1);
    FUZZ_CHECK(g.width == f.width && g.height == f.height);
    FUZZ_CHECK(g.indexes == pixels);
    FUZZ_CHECK(g.colours == table);

    // The frame copied into a one-frame animation.
    char *anim = nullptr;
    size_t anim_len = 0;
    FILE *out = open_memstream(&anim, &anim_len);
    FUZZ_CHECK(out);
    FUZZ_CHECK(write_animation_head(out, f.screen_width, f.screen_height) == 0);
    FUZZ_CHECK(write_animation_frame(out, &f, 4) == 0);
    FUZZ_CHECK(write_animation_tail(out) == 0);
    FUZZ_CHECK(fclose(out) == 0);
    giflib_image a = giflib_read((const unsigned char *)anim, anim_len);
    free(anim);
    FUZZ_CHECK(a.ok && a.images == 1);
    FUZZ_CHECK(a.indexes == pixels);
    FUZZ_CHECK(a.colours == table);
    return 0;
}
