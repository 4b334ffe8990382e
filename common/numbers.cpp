/*
 * Walks a text from its start and reports where the number in it ends. scan_int narrows what
 * scan_integer reads, while decimal_length only measures and converts nothing. The text must be
 * zero-terminated, since that zero is what stops the loops at its end.
 */
#include "numbers.h"

#include <climits>

const char *scan_integer(const char *text, long long *value)
{
    const char *s = text;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    const char *digits = s;
    // Held rather than wrapped: a number too large for its setting is a
    // typo, and wrapping would turn it into some unrelated number.
    unsigned long long v = 0;
    // The magnitude of LLONG_MIN; v at limit + 1 means too large and stays there while the
    // remaining digits are skipped.
    const unsigned long long limit = (unsigned long long)LLONG_MAX + 1;
    while (*s >= '0' && *s <= '9') {
        if (v <= limit)
            v = v > limit / 10 ? limit + 1 : v * 10 + (unsigned long long)(*s - '0');
        if (v > limit)
            v = limit + 1;
        s++;
    }
    if (s == digits) {
        *value = 0;
        return text;
    }
    // The limit itself is answered without negating, since it does not fit a long long.
    if (negative)
        *value = v >= limit ? LLONG_MIN : -(long long)v;
    else
        *value = v > (unsigned long long)LLONG_MAX ? LLONG_MAX : (long long)v;
    return s;
}

const char *scan_int(const char *text, int *value)
{
    long long v;
    const char *end = scan_integer(text, &v);
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return end;
}

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

size_t decimal_length(const char *text)
{
    const char *s = text;
    if (*s == '+' || *s == '-')
        s++;
    int digits = 0;
    while (is_digit(*s)) {
        s++;
        digits++;
    }
    if (*s == '.') {
        s++;
        while (is_digit(*s)) {
            s++;
            digits++;
        }
    }
    if (digits == 0)
        return 0;
    if (*s == 'e' || *s == 'E') {
        const char *e = s + 1;
        if (*e == '+' || *e == '-')
            e++;
        // "1e+5" measures 4, but "1e+" only 1.
        if (is_digit(*e)) {
            while (is_digit(*e))
                e++;
            s = e;
        }
    }
    return (size_t)(s - text);
}
