#include "zorvik_client.h"

int lzw_compress(FILE *, const pixel *, int, int) { return 0; }
int compute_palette(long, const pixel *, pixel *, int *n) { *n = 0; return 1; }
