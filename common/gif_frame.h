// Whether bytes are a sound frame: a GIF87a file with one image covering
// its screen, a colour table, and LZW data that decodes to exactly the
// image's pixels. The server checks every upload with it, and the tools
// every frame they read, so that what one takes the other takes too.
#pragma once

#include <cstddef>

// Writes the fault into fault[faultlen] and returns -1, so a check can say
// `return fault_at(...)` where it finds the fault.
int fault_at(char *fault, size_t faultlen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// gif_frame.cpp:
// A stored frame is a GIF87a file with one image; check_frame finds its
// parts, checking every length it follows against the end of the buffer,
// and decodes the image data once to see that it makes the whole image.
struct gif_frame {
    int screen_width;
    int screen_height;
    int left;
    int top;
    int width;
    int height;
    int interlaced;
    const unsigned char *table;   // the image's colour table: its own or the global one
    int table_bits;               // table has 2^(table_bits + 1) entries
    int table_sorted;
    const unsigned char *data;    // LZW minimum code size, sub-blocks, terminator
    size_t data_len;
};

// 0 when buf holds a sound frame (f filled), -1 with the fault in `fault`.
// Sound includes image data that decodes to exactly the image's pixels.
int check_frame(const unsigned char *buf, size_t len, gif_frame *f, char *fault, size_t faultlen);

// lzw_decode.cpp: the image data of a frame, decoded.
//
// `data` is what gif_frame.data holds: the LZW minimum code size, the
// sub-blocks and their terminator. Returns 0 when the codes make exactly
// `npixels` pixels, each below `colours`, followed by the end code; -1 with
// the fault otherwise. The pixels go to `pixels` unless it is NULL.
int lzw_decode(const unsigned char *data, size_t len, int colours, unsigned char *pixels,
               long npixels, char *fault, size_t faultlen);


// The most bytes a sound frame of width x height may take: both colour
// tables at their largest, a 12-bit code for every pixel, a clear code far
// more often than an encoder needs one, in sub-blocks of 255 bytes.
long gif_size_max(int width, int height);
