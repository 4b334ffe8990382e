#include "zorvik_client.h"

int write_word(FILE *, int) { return 0; }
int write_chars(FILE *, const char *) { return 0; }
