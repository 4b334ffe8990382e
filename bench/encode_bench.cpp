// Encoder speed on the renderer's buffers for three fixed frames, side by
// side with giflib's encoder (EGifPutLine, row by row) on the same pixels.
// lzw_compress starts from the colours and finds the palette itself; giflib
// is handed the palette indices ready-made, outside its timing.
#include "bench_frames.h"

#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Each repeat writes the same file again from the start, and only the fastest run counts, so a run
// slowed by other load does not skew the figure.
enum { repeats = 15 };

// The steady clock does not jump when the system time is set, so the difference of two calls is a
// true elapsed time in seconds.
static double now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Size taken from the offset at the end of the file, or -1 when it cannot be opened.
static long file_size(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size;
}

// Best time in seconds, or -1 when the file cannot be opened. The open and the close, which
// flushes stdio's buffer, lie inside the timing, as they do for giflib.
static double time_ours(const std::string &path, const std::vector<pixel> &buf, int w, int h)
{
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
        double t0 = now();
        FILE *out = fopen(path.c_str(), "wb");
        if (!out)
            return -1;
        lzw_compress(out, buf.data(), w, h);
        fclose(out);
        double t = now() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

static double time_giflib(const std::string &path, std::vector<GifPixelType> &indices,
                          const std::vector<GifColorType> &colours, int bits, int w, int h)
{
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
        double t0 = now();
        int err = 0;
        GifFileType *gif = EGifOpenFileName(path.c_str(), false, &err);
        // giflib wants a power of two here, and `colours` must hold that many entries.
        ColorMapObject *map = GifMakeMapObject(1 << bits, colours.data());
        if (!gif || !map)
            return -1;
        int ok = EGifPutScreenDesc(gif, w, h, bits, 0, map) == GIF_OK &&
                 EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
        // The first row that fails ends the loop. The cast keeps the row offset from overflowing
        // an int on large frames.
        for (int j = 0; ok && j < h; j++)
            ok = EGifPutLine(gif, indices.data() + (long)j * w, w) == GIF_OK;
        EGifCloseFile(gif, &err);
        // giflib keeps its own copy of the map, so this one is still ours to free.
        GifFreeMapObject(map);
        if (!ok)
            return -1;
        double t = now() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

int main(void)
{
    // A writable array, since mkdtemp puts the final name over the X's.
    char dir[] = "/tmp/zorvik_encode_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string ours_path = std::string(dir) + "/ours.gif";
    const std::string giflib_path = std::string(dir) + "/giflib.gif";

    printf("encoder (best of %d, file on %s)\n", repeats, dir);
    for (const bench_frame &f : bench_frames) {
        const int w = f.params.width, h = f.params.height;
        const long npix = (long)w * h;
        std::vector<pixel> buf(npix);
        quiet_calc(buf.data(), &f.params);

        pixel palette[256];
        int n = 0;
        int bits = compute_palette(npix, buf.data(), palette, &n);
        // GIF's LZW code size starts at 2, so a 1-bit palette becomes a table of 4, its spare
        // entries black.
        if (bits < 2)
            bits = 2;
        std::vector<GifColorType> colours(1 << bits, GifColorType{0, 0, 0});
        // Red sits in the high byte: 0x123456 splits into 0x12, 0x34, 0x56.
        for (int k = 0; k < n; k++)
            colours[k] = GifColorType{(GifByteType)(palette[k] >> 16),
                                      (GifByteType)(palette[k] >> 8), (GifByteType)palette[k]};
        std::vector<GifPixelType> indices(npix);
        for (long i = 0; i < npix; i++) {
            int k = 0;
            // The search has no bound of its own: it relies on the palette holding every colour in
            // `buf`.
            while (palette[k] != buf[i])
                k++;
            indices[i] = (GifPixelType)k;
        }

        double t_ours = time_ours(ours_path, buf, w, h);
        double t_gif = time_giflib(giflib_path, indices, colours, bits, w, h);
        if (t_ours < 0 || t_gif < 0) {
            printf("  %s: could not write %s\n", f.name, dir);
            return 1;
        }
        printf("  %-26s %dx%d, %d colours\n", f.name, w, h, n);
        printf("    lzw_compress %8.2f Mpixel/s %8ld bytes\n", npix / t_ours / 1e6,
               file_size(ours_path));
        // A ratio above 1 means lzw_compress was faster: 0.04 s against 0.02 s gives 2.00.
        printf("    giflib       %8.2f Mpixel/s %8ld bytes   speed ratio %.2f\n",
               npix / t_gif / 1e6, file_size(giflib_path), t_gif / t_ours);
    }
    // rmdir takes only an empty directory, so both files go first.
    unlink(ours_path.c_str());
    unlink(giflib_path.c_str());
    rmdir(dir);
    return 0;
}
