// The GIF encoder: one pixel buffer into a GIF87a file with a global colour
// table of the buffer's colours and one LZW-compressed image.
//
// The file is streamed: image data leaves in 255-byte sub-blocks as they
// fill, so a frame is never held encoded in memory.
#include "zorvik_client.h"
#include "whole_io.h"

#include <cstddef>
#include <cstdint>

// An entry of the string table. The children of an entry form a chain in
// their order of creation; a lookup walks one such chain, never a hash.
struct lzw_entry {
    int32_t first_child;
    int32_t next_sibling;
    uint8_t suffix;
};

enum { table_entries = 4098, max_code_width = 12, block_max = 255 };

// Where the image data goes: pending bytes of the current sub-block.
struct block_writer {
    FILE *out;
    int count;
    int failed;   // a write made no progress: the encoding ends
    unsigned char bytes[block_max];
};

// Writes the pending bytes as one sub-block. Returns 0, or -1 on failure.
static int flush_block(block_writer *w)
{
    if (w->count == 0)
        return 0;
    fputc(w->count, w->out);
    if (write_all(w->out, w->bytes, (size_t)w->count) < 0) {
        w->failed = 1;
        return -1;
    }
    w->count = 0;
    return 0;
}

// Moves whole bytes out of the accumulator. Returns 0, or -1 on failure.
static int drain_bytes(block_writer *w, uint32_t *acc, int *nbits)
{
    while (*nbits >= 8) {
        w->bytes[w->count++] = (unsigned char)(*acc & 0xFF);
        *acc >>= 8;
        *nbits -= 8;
        if (w->count == block_max && flush_block(w) < 0)
            return -1;
    }
    return 0;
}

static int square_distance(pixel a, pixel b)
{
    int dr = (int)((a >> 16) & 0xFF) - (int)((b >> 16) & 0xFF);
    int dg = (int)((a >> 8) & 0xFF) - (int)((b >> 8) & 0xFF);
    int db = (int)(a & 0xFF) - (int)(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}

// A colour's palette index. A colour beyond the palette's 256 (never from
// the renderer) takes the nearest palette colour, the lowest index on a tie,
// so an over-full buffer still encodes as a close picture.
static int palette_index(pixel colour, const pixel *palette, int n)
{
    for (int i = 0; i < n; i++)
        if (palette[i] == colour)
            return i;
    int best = 0, best_distance = square_distance(colour, palette[0]);
    for (int i = 1; i < n; i++) {
        int d = square_distance(colour, palette[i]);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// Colours seen recently, so that the linear search runs once per colour
// change that the cache misses, not once per pixel. Keyed by a multiplicative
// scramble of the colour.
enum { cache_bits = 6, cache_slots = 1 << cache_bits };

struct colour_cache {
    pixel colour[cache_slots];
    int index[cache_slots];
};

static unsigned cache_slot(pixel colour)
{
    return (uint32_t)(colour * 2654435761u) >> (32 - cache_bits);
}

// Every slot starts out holding palette colour 0 with its index, which is a
// true entry in whichever slot it sits, so no slot can give a false hit.
static void cache_init(colour_cache *cache, const pixel *palette)
{
    for (int s = 0; s < cache_slots; s++) {
        cache->colour[s] = palette[0];
        cache->index[s] = 0;
    }
}

static int cached_index(colour_cache *cache, pixel colour, const pixel *palette, int n)
{
    unsigned s = cache_slot(colour);
    if (cache->colour[s] != colour) {
        cache->colour[s] = colour;
        cache->index[s] = palette_index(colour, palette, n);
    }
    return cache->index[s];
}

int compute_palette(long npixels, const pixel *buffer, pixel *palette, int *n)
{
    int count = 0;
    if (npixels > 0) {
        palette[count++] = buffer[0];
        colour_cache seen;
        cache_init(&seen, palette);
        pixel last_colour = buffer[0];
        for (long i = 1; i < npixels && count < 256; i++) {
            pixel colour = buffer[i];
            if (colour == last_colour)
                continue;
            last_colour = colour;
            unsigned s = cache_slot(colour);
            if (seen.colour[s] == colour)
                continue;
            seen.colour[s] = colour;
            int k = 0;
            while (k < count && palette[k] != colour)
                k++;
            if (k == count)
                palette[count++] = colour;
        }
    }
    *n = count;
    int bits = 1;
    while (bits < 8 && count >= (1 << bits))
        bits++;
    return bits;
}

static void reset_roots(lzw_entry *table, int roots)
{
    for (int i = 0; i < roots; i++) {
        table[i].first_child = -1;
        table[i].suffix = (uint8_t)i;
    }
}

// The image data of the pixels: LZW codes packed into sub-blocks.
static void write_image_data(block_writer *w, const pixel *buffer, long npixels,
                             const pixel *palette, int n, int bits)
{
    lzw_entry table[table_entries];
    const int roots = 1 << bits;
    const int clear_code = roots, end_code = roots + 1;
    reset_roots(table, roots);

    uint32_t acc = (uint32_t)clear_code;
    int nbits = bits + 1;
    int code_width = bits + 1;
    int next_code = roots + 2;
    int current = 0;

    if (npixels > 0) {
        colour_cache cache;
        cache_init(&cache, palette);
        pixel last_colour = buffer[0];
        int last_index = cached_index(&cache, last_colour, palette, n);
        current = last_index;
        for (long i = 1; i < npixels; i++) {
            if (buffer[i] != last_colour) {
                last_colour = buffer[i];
                last_index = cached_index(&cache, last_colour, palette, n);
            }
            // Each pixel's lookup waits on the previous one; indexing with
            // unsigned codes (all are >= 0 here) keeps a sign extension off
            // that path.
            const int k = last_index;
            int prev = -1;
            int child = table[(unsigned)current].first_child;
            while (child >= 0 && table[(unsigned)child].suffix != k) {
                prev = child;
                child = table[(unsigned)child].next_sibling;
            }
            if (child >= 0) {
                current = child;
                continue;
            }

            acc |= (uint32_t)current << nbits;
            nbits += code_width;
            const int code = next_code;
            table[code].first_child = -1;
            table[code].next_sibling = -1;
            table[code].suffix = (uint8_t)k;
            if (prev < 0)
                table[current].first_child = code;
            else
                table[prev].next_sibling = code;
            current = k;

            if (code == 1 << code_width) {
                if (code_width < max_code_width) {
                    code_width++;
                    next_code = code + 1;
                } else {
                    // The table is full; the pixel that filled it starts the
                    // next string, so it is not lost across the clear.
                    acc |= (uint32_t)clear_code << nbits;
                    nbits += max_code_width;
                    reset_roots(table, roots);
                    code_width = bits + 1;
                    next_code = roots + 2;
                }
            } else {
                next_code = code + 1;
            }
            if (drain_bytes(w, &acc, &nbits) < 0)
                return;
        }
        acc |= (uint32_t)current << nbits;
        nbits += code_width;
    }
    acc |= (uint32_t)end_code << nbits;
    nbits += code_width;
    if (drain_bytes(w, &acc, &nbits) < 0)
        return;
    if (nbits > 0) {
        w->bytes[w->count++] = (unsigned char)acc;
        if (w->count == block_max && flush_block(w) < 0)
            return;
    }
    flush_block(w);
}

// Writes the whole file. A width or height outside 1..65535 can't be held
// by the file's 16-bit fields: such a buffer is written as a well-formed
// 0 x 0 picture, and none of its pixels is read. Returns 0.
int lzw_compress(FILE *out, const pixel *buffer, int width, int height)
{
    const int drawable = width >= 1 && width <= 65535 && height >= 1 && height <= 65535;
    if (!drawable)
        width = height = 0;
    const long npixels = (long)width * height;

    pixel palette[256];
    int n = 0;
    int bits = compute_palette(npixels, buffer, palette, &n);
    if (bits < 2)
        bits = 2;
    const int entries = 1 << bits;

    write_chars(out, "GIF87a");
    write_word(out, width);
    write_word(out, height);
    fputc(0x80 + 16 * (bits - 1) + (bits - 1), out);
    fputc(0, out);
    fputc(0, out);
    for (int k = 0; k < entries; k++) {
        // Entries past the palette are filler no pixel refers to: black.
        pixel colour = k < n ? palette[k] : 0;
        fputc((colour >> 16) & 0xFF, out);
        fputc((colour >> 8) & 0xFF, out);
        fputc(colour & 0xFF, out);
    }
    fputc(0x2C, out);
    write_word(out, 0);
    write_word(out, 0);
    write_word(out, width);
    write_word(out, height);
    fputc(bits - 1, out);
    fputc(bits, out);

    block_writer w;
    w.out = out;
    w.count = 0;
    w.failed = 0;
    write_image_data(&w, buffer, npixels, palette, n, bits);
    if (w.failed)
        return 0;
    fputc(0x00, out);
    fputc(0x3B, out);
    return 0;
}
