// The PNG encoder: 8-bit RGB through libpng, with one filter and one
// compression level for every frame, so that a client writes the same file
// for the same pixels as long as its zlib deflates alike (and the pixels,
// which are what a viewer and the server's comparison see, always agree).
#include "png_write.h"

#include <csetjmp>
#include <cstdlib>
#include <png.h>

struct png_sink {
    FILE *out;
    int failed;
};

static void sink_write(png_structp png, png_bytep data, size_t n)
{
    png_sink *sink = (png_sink *)png_get_io_ptr(png);
    if (!sink->failed && fwrite(data, 1, n, sink->out) != n)
        sink->failed = 1;
}

static void sink_flush(png_structp png)
{
    (void)png;  // the caller flushes and checks the stream once it is whole
}

// libpng reports through these; the message goes to the caller's reason
// rather than to standard error.
static void note_error(png_structp png, png_const_charp message)
{
    std::string *reason = (std::string *)png_get_error_ptr(png);
    if (reason)
        *reason = message;
    png_longjmp(png, 1);
}

static void ignore_warning(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;  // nothing this writer does can warn but a library's opinion
}

int png_write_frame(FILE *out, const pixel *buffer, int width, int height, std::string *reason)
{
    unsigned char *row = (unsigned char *)malloc((size_t)width * 3);
    if (!row) {
        *reason = "no memory for a row of the frame";
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, reason, note_error, ignore_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        free(row);
        *reason = "no memory for the PNG encoder";
        return -1;
    }
    png_sink sink = {out, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        free(row);
        return -1;
    }
    png_set_write_fn(png, &sink, sink_write, sink_flush);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Up: cheap, and it turns the gradients of a zoom's rows into runs that
    // deflate well.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    for (int j = 0; j < height; j++) {
        const pixel *p = buffer + (long)j * width;
        for (int i = 0; i < width; i++) {
            row[3 * i] = (unsigned char)(p[i] >> 16);
            row[3 * i + 1] = (unsigned char)(p[i] >> 8);
            row[3 * i + 2] = (unsigned char)p[i];
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    free(row);
    if (sink.failed) {
        *reason = "the frame could not be written";
        return -1;
    }
    return 0;
}
