// The number readers every program shares. Each reads a number from the
// start of a text and says where it stopped; what may follow is the
// caller's rule (a configuration value ignores the rest, a command-line
// value must end there).
#pragma once

#include <cstddef>

// An optional sign and decimal digits. *value gets the number, held at
// the long long range's ends when it has more digits than that range; the
// result points past the last digit, or is `text` itself when there is no
// digit (and *value is 0).
const char *scan_integer(const char *text, long long *value);

// The same, held at the int range's ends: what an int setting stores.
const char *scan_int(const char *text, int *value);

// How many characters of `text` a plain decimal number takes: an optional
// sign, digits with an optional point and fraction, and an exponent after
// "e" or "E" when digits follow it. 0 when there is no digit; never
// "inf", "nan", hexadecimal or leading blanks.
size_t decimal_length(const char *text);
