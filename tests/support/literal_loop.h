// The escape-time loop exactly as it is defined, one pass after another,
// with no shortcut and every operation rounded where it stands: the
// renderer, its kernel and its threads must all match it bit for bit.
#pragma once

#include "zorvik_client.h"

#include <vector>

const pixel escape_colours[13] = {
    0x000033, 0x000066, 0x000099, 0x0000AA, 0x0033AA, 0x0066AA, 0x0099AA,
    0x339900, 0x669900, 0x999900, 0x996600, 0xAA3300, 0xAA0000,
};

// The column step (columns = true) or row step of a frame, rounded to a
// double twice as the renderer does.
inline double literal_step(const calc_params &c, bool columns)
{
    long double from = columns ? c.real_start : c.imaginary_start;
    long double to = columns ? c.real_end : c.imaginary_end;
    double step = (double)(to - from);
    return (double)((long double)step / (long double)(columns ? c.width : c.height));
}

template <typename real>
int literal_remaining(real x, real y, int count)
{
    real a = 0, b = 0;
    int remaining = count;
    while (remaining > 0) {
        real q = (a + a) * b;
        real p = a * a - b * b;
        if (p * p + q * q > 4)
            break;
        remaining--;
        a = p + x;
        b = q + y;
    }
    return remaining;
}

// Remaining counts of the whole frame, row after row.
template <typename real>
std::vector<int> literal_counts(const calc_params &c)
{
    std::vector<int> out;
    const double cs = literal_step(c, true), rs = literal_step(c, false);
    real y = c.imaginary_start;
    for (int j = 0; j < c.height; j++, y += rs) {
        real x = c.real_start;
        for (int i = 0; i < c.width; i++, x += cs)
            out.push_back(literal_remaining<real>(x, y, c.count));
    }
    return out;
}

template <typename real>
std::vector<pixel> literal_render(const calc_params &c)
{
    std::vector<pixel> out;
    for (int remaining : literal_counts<real>(c))
        out.push_back(remaining == 0 ? 0
                      : escape_colours[(int)((real)remaining / (real)c.count * 12)]);
    return out;
}
