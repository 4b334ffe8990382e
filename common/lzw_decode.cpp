// Decoding a frame's LZW image data. zorvik_animate copies the data into the
// animation without re-encoding it, so a damaged stream would pass straight
// through into a file no viewer can play. Decoding it once is the only way
// to know the codes really make the image the descriptor claims.
#include "gif_frame.h"

#include <cstdint>

enum { lzw_codes = 4096, lzw_max_width = 12 };

// Codes are packed least significant bit first across the sub-blocks; the
// block boundaries fall anywhere inside a code.
struct code_reader {
    const unsigned char *p;
    const unsigned char *end;
    size_t block_left;   // bytes of the current sub-block not yet taken
    uint32_t bits;
    int nbits;
};

// The next code of `width` bits, or -1 when the data ends first (at the
// terminator or at the end of the buffer).
static int next_code(code_reader *r, int width)
{
    while (r->nbits < width) {
        if (r->block_left == 0) {
            if (r->p >= r->end || *r->p == 0)
                return -1;
            r->block_left = *r->p++;
        }
        if (r->p >= r->end)
            return -1;
        r->bits |= (uint32_t)*r->p++ << r->nbits;
        r->nbits += 8;
        r->block_left--;
    }
    int code = (int)(r->bits & ((1u << width) - 1));
    r->bits >>= width;
    r->nbits -= width;
    return code;
}

int lzw_decode(const unsigned char *data, size_t len, int colours, unsigned char *pixels,
               long npixels, char *fault, size_t faultlen)
{
    if (len < 1 || data[0] < 2 || data[0] > 8)
        return fault_at(fault, faultlen, "LZW minimum code size is not from 2 to 8");
    const int min_size = data[0];
    const int clear = 1 << min_size, end_code = clear + 1;

    // A string is its prefix's string and one more pixel; its length and
    // first pixel are kept so a code's pixels can be counted and placed
    // without walking the chain.
    uint16_t prefix[lzw_codes];
    uint8_t suffix[lzw_codes];
    uint8_t first[lzw_codes];
    uint16_t length[lzw_codes];
    for (int c = 0; c < clear; c++) {
        prefix[c] = 0;
        suffix[c] = first[c] = (uint8_t)c;
        length[c] = 1;
    }

    code_reader r = {data + 1, data + len, 0, 0, 0};
    int width = min_size + 1;
    int next = clear + 2;
    int prev = -1;   // no string yet: at the start and after a clear code
    long done = 0;
    // The last string of the data adds no entry at the writer's end, but a
    // reader adds one on every code; where that entry widens the codes, the
    // writer's end code is still one bit narrower than the reader's width.
    int widened = 0;
    for (;;) {
        code_reader at = r;
        int code = next_code(&r, width);
        if (code != end_code && widened && done == npixels) {
            code_reader narrow = at;
            if (next_code(&narrow, width - 1) == end_code) {
                r = narrow;
                code = end_code;
            }
        }
        widened = 0;
        if (code < 0) {
            if (done < npixels)
                return fault_at(fault, faultlen, "image data ends after %ld of %ld pixels",
                                 done, npixels);
            return fault_at(fault, faultlen, "image data has no end code after its %ld pixels",
                             npixels);
        }
        if (code == clear) {
            width = min_size + 1;
            next = clear + 2;
            prev = -1;
            continue;
        }
        if (code == end_code) {
            if (done != npixels)
                return fault_at(fault, faultlen, "image data ends after %ld of %ld pixels",
                                 done, npixels);
            return 0;
        }
        if (code < clear && code >= colours)
            return fault_at(fault, faultlen, "pixel value %d is past the %d-colour table", code,
                             colours);
        // Without a string to extend, only a single pixel can follow; any
        // other code names an entry that does not exist yet.
        if (code > next || (code >= clear && prev < 0))
            return fault_at(fault, faultlen, "undefined LZW code %d (next is %d)", code,
                             prev < 0 ? clear : next);

        if (prev >= 0 && next < lzw_codes) {
            // The new entry is the previous string and the first pixel of
            // this one; when the code is that very entry, its first pixel
            // is the previous string's.
            prefix[next] = (uint16_t)prev;
            suffix[next] = code == next ? first[prev] : first[code];
            first[next] = first[prev];
            length[next] = (uint16_t)(length[prev] + 1);
            next++;
            if (next == 1 << width && width < lzw_max_width) {
                width++;
                widened = 1;
            }
        }
        long n = length[code];
        if (n > npixels - done)
            return fault_at(fault, faultlen, "image data holds more than its %ld pixels",
                             npixels);
        if (pixels) {
            int c = code;
            for (long i = n - 1; i >= 0; i--) {
                pixels[done + i] = suffix[c];
                c = prefix[c];
            }
        }
        done += n;
        prev = code;
    }
}
