// Whether bytes are one whole PNG frame of a given size: the form every
// client writes (8-bit RGB, not interlaced, IHDR, one run of IDAT, IEND),
// walked as the bytes arrive so that an upload can be refused at its first
// byte that can't belong to such a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

enum png_state {
    PNG_SIGNATURE,   // gathering the eight signature bytes
    PNG_CHUNK_HEAD,  // gathering a chunk's length and type
    PNG_CHUNK_DATA,  // passing a chunk's data (IDAT data is inflated)
    PNG_CHUNK_CRC,   // gathering a chunk's CRC
    PNG_END,         // IEND and its CRC were the last bytes so far
    PNG_BAD,         // not a whole PNG of the wanted size, whatever follows
};

struct png_check {
    png_state state;
    int width, height;            // the image a frame must have
    unsigned char head[13];       // signature, chunk head, CRC or IHDR bytes so far
    int have;                     // how many of head
    uint32_t length;              // the current chunk's data length
    uint32_t left;                // its data bytes still to come
    char type[4];                 // its type
    uint32_t crc;                 // CRC of its type and data so far
    int chunks;                   // chunks seen so far
    int idat_over;                // a chunk other than IDAT followed the IDATs
    int stream_end;               // the image data's zlib stream has ended
    uint64_t inflated;            // bytes the image data inflated to so far
    uint64_t expected;            // height rows of 1 + 3 * width bytes
    int zlib_ready;               // z holds an inflate state to end
    z_stream z;
};

// A check for a frame of width x height; png_check_end frees what it holds.
void png_check_start(png_check *c, int width, int height);
void png_check_feed(png_check *c, const unsigned char *p, size_t n);
int png_check_whole(const png_check *c);  // 1 when everything fed is one whole PNG
void png_check_end(png_check *c);
// The whole-buffer form of the three above.
int png_frame_whole(const unsigned char *bytes, size_t len, int width, int height);
// The most bytes a whole PNG frame of this size may take: its image data
// stored without compression in IDAT chunks of at least 4 KiB, with the
// fixed chunks around them.
uint64_t png_size_max(int width, int height);

// The pixels libpng decodes from a PNG file, 8-bit RGB row by row, as a
// viewer sees them: 0 with its size in width and height, -1 when libpng
// can't read its header, -2 when it can't decode its image (libpng's
// message in `why` for either).
int png_decode_rgb(const unsigned char *bytes, size_t len, int *width, int *height,
                   std::vector<unsigned char> *rgb, std::string *why);
