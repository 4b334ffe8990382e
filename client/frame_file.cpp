// One frame's work into its file, as the client uploads it and
// zorvik_render writes it: a classic line through the escape-time renderer,
// a named one through the deep renderer, then the encoder its settings name.
#include "frame_file.h"

#include "deep.h"
#include "png_write.h"
#include "zorvik_client.h"

// A GIF stores each side of the picture in 16 bits; a larger frame would be
// written with a wrapped size and stored as a broken file.
long frame_pixels(int width, int height)
{
    if (width <= 0 || height <= 0 || width > FRAME_SIDE_MAX || height > FRAME_SIDE_MAX)
        return -1;
    long n = (long)width * height;
    return n > FRAME_PIXELS_MAX ? -1 : n;
}

int render_work(const frame_work *w, int threads, deep_isa isa, std::vector<pixel> *pixels,
                std::vector<int> *counts, std::string *reason)
{
    if (frame_pixels(w->width, w->height) == -1) {
        *reason = "a frame of " + std::to_string(w->width) + " x " + std::to_string(w->height) +
                  " pixels can't be rendered";
        return -1;
    }
    size_t n = (size_t)w->width * (size_t)w->height;
    pixels->resize(n);
    if (w->form == WORK_NAMED) {
        size_t samples = (size_t)w->colour.samples * (size_t)w->colour.samples;
        if (counts)
            counts->resize(n * (samples > 0 ? samples : 1));
        return deep_render(pixels->data(), counts ? counts->data() : nullptr, w, threads, isa, reason);
    }
    calc_params params = {w->width, w->height, w->real_start, w->real_end, w->imaginary_start, w->imaginary_end,
                          w->count};
    if (counts)
        counts->resize(n);
    calc_frame_counts(pixels->data(), counts ? counts->data() : nullptr, &params, threads);
    return 0;
}

const char *scratch_name(const frame_work *w)
{
    return w->colour.format == FRAME_PNG ? "image.png" : "image.gif";
}

int write_frame_file(FILE *out, const frame_work *w, const pixel *pixels, std::string *reason)
{
    if (w->colour.format == FRAME_PNG)
        return png_write_frame(out, pixels, w->width, w->height, reason);
    lzw_compress(out, pixels, w->width, w->height);
    return 0;
}
