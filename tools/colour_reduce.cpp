// A full-colour frame brought down to the 256 colours a GIF frame holds.
//
// Median cut over a histogram of the colours at 6 bits a channel: the box
// of histogram cells whose widest channel, weighted by its pixels, spans
// most is split at the pixel median of that channel, until there are 256
// boxes; each box's colour is the mean of its pixels, and every cell takes
// the nearest of those colours. Whole numbers throughout and every order
// fixed, so a frame is reduced to the same bytes everywhere.
#include "zorvik_tools.h"

#include <algorithm>
#include <vector>

#define GIF_COLOURS 256
#define CELL_BITS 6
#define CELLS (1 << (3 * CELL_BITS))

static uint32_t cell_of(uint32_t c)
{
    const int drop = 8 - CELL_BITS;
    return (c >> 16 & 255) >> drop << (2 * CELL_BITS) | (c >> 8 & 255) >> drop << CELL_BITS |
           (c & 255) >> drop;
}

static int channel(uint32_t c, int k)
{
    return (int)(c >> (16 - 8 * k) & 255);
}

// 1 when the pixels hold more than GIF_COLOURS distinct colours.
static int over_gif_colours(const uint32_t *rgb, long n)
{
    // Open addressing in a table twice the colours looked for; slot use
    // marked apart, since any colour (black too) may be a pixel's.
    const uint32_t slots = 2 * GIF_COLOURS;
    uint32_t colour[2 * GIF_COLOURS];
    bool used[2 * GIF_COLOURS] = {};
    int distinct = 0;
    for (long i = 0; i < n; i++) {
        if (i > 0 && rgb[i] == rgb[i - 1])
            continue;
        uint32_t s = (rgb[i] * 2654435761u) >> 23;
        while (used[s] && colour[s] != rgb[i])
            s = (s + 1) % slots;
        if (used[s])
            continue;
        if (++distinct > GIF_COLOURS)
            return 1;
        used[s] = true;
        colour[s] = rgb[i];
    }
    return 0;
}

// A histogram cell with pixels: which, how many, and their colours' sums.
struct cell {
    uint32_t key;
    long pixels;
    long long sum[3];
    int mean[3];
};

struct colour_box {
    size_t from, to;   // its cells, [from, to) of the list
    int widest;        // the channel it spans most
    long long weight;  // that span times its pixels; 0 when it can't be split
};

static void measure(colour_box *b, const std::vector<cell> &cells)
{
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    long pixels = 0;
    for (size_t i = b->from; i < b->to; i++) {
        for (int k = 0; k < 3; k++) {
            lo[k] = std::min(lo[k], cells[i].mean[k]);
            hi[k] = std::max(hi[k], cells[i].mean[k]);
        }
        pixels += cells[i].pixels;
    }
    b->widest = 0;
    for (int k = 1; k < 3; k++)
        if (hi[k] - lo[k] > hi[b->widest] - lo[b->widest])
            b->widest = k;
    b->weight = b->to - b->from > 1 ? (long long)(hi[b->widest] - lo[b->widest]) * pixels : 0;
}

// Splits box b in two at the pixel median of its widest channel; the
// second half goes to *half.
static void split(colour_box *b, std::vector<cell> &cells, colour_box *half)
{
    int k = b->widest;
    std::sort(cells.begin() + (long)b->from, cells.begin() + (long)b->to, [k](const cell &x, const cell &y) {
        return x.mean[k] != y.mean[k] ? x.mean[k] < y.mean[k] : x.key < y.key;
    });
    long total = 0, below = 0;
    for (size_t i = b->from; i < b->to; i++)
        total += cells[i].pixels;
    size_t at = b->from + 1;
    for (size_t i = b->from; i + 1 < b->to; i++) {
        below += cells[i].pixels;
        at = i + 1;
        if (2 * below >= total)
            break;
    }
    *half = {at, b->to, 0, 0};
    b->to = at;
    measure(b, cells);
    measure(half, cells);
}

static long long distance(const int a[3], uint32_t c)
{
    long long d = 0;
    for (int k = 0; k < 3; k++) {
        long long e = a[k] - channel(c, k);
        d += e * e;
    }
    return d;
}

int reduce_colours(uint32_t *rgb, long n)
{
    if (!over_gif_colours(rgb, n))
        return 0;
    std::vector<int> where(CELLS, -1);
    std::vector<cell> cells;
    for (long i = 0; i < n; i++) {
        uint32_t key = cell_of(rgb[i]);
        if (where[key] < 0) {
            where[key] = (int)cells.size();
            cells.push_back({key, 0, {0, 0, 0}, {0, 0, 0}});
        }
        cell &c = cells[(size_t)where[key]];
        c.pixels++;
        for (int k = 0; k < 3; k++)
            c.sum[k] += channel(rgb[i], k);
    }
    for (cell &c : cells)
        for (int k = 0; k < 3; k++)
            c.mean[k] = (int)((c.sum[k] + c.pixels / 2) / c.pixels);

    std::vector<colour_box> boxes(1, colour_box{0, cells.size(), 0, 0});
    measure(&boxes[0], cells);
    while (boxes.size() < GIF_COLOURS) {
        size_t best = 0;
        for (size_t b = 1; b < boxes.size(); b++)
            if (boxes[b].weight > boxes[best].weight)
                best = b;
        if (boxes[best].weight == 0)
            break;
        colour_box half;
        split(&boxes[best], cells, &half);
        boxes.push_back(half);
    }

    std::vector<uint32_t> palette;
    for (const colour_box &b : boxes) {
        long long sum[3] = {0, 0, 0};
        long pixels = 0;
        for (size_t i = b.from; i < b.to; i++) {
            for (int k = 0; k < 3; k++)
                sum[k] += cells[i].sum[k];
            pixels += cells[i].pixels;
        }
        uint32_t c = 0;
        for (int k = 0; k < 3; k++)
            c = c << 8 | (uint32_t)((sum[k] + pixels / 2) / pixels);
        palette.push_back(c);
    }
    // Each cell to the palette colour nearest its own mean, the first on a tie.
    std::vector<uint32_t> nearest(cells.size());
    for (size_t i = 0; i < cells.size(); i++) {
        size_t best = 0;
        long long best_distance = distance(cells[i].mean, palette[0]);
        for (size_t p = 1; p < palette.size(); p++) {
            long long d = distance(cells[i].mean, palette[p]);
            if (d < best_distance) {
                best = p;
                best_distance = d;
            }
        }
        nearest[i] = palette[best];
    }
    // The cells were sorted while boxes were split; `where` is looked up afresh.
    for (size_t i = 0; i < cells.size(); i++)
        where[cells[i].key] = (int)i;
    for (long i = 0; i < n; i++)
        rgb[i] = nearest[(size_t)where[cell_of(rgb[i])]];
    return 1;
}
