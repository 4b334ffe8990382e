// Byte writers for the GIF encoder. Their single-byte writes go unchecked:
// a failing stream is caught by the encoder's first sub-block, whose write
// has to make progress.
#include "zorvik_client.h"

// Writes bits 0-7, then bits 8-15: GIF numbers are little-endian. Returns 0.
int write_word(FILE *out, int value)
{
    fputc(value & 0xFF, out);
    fputc((value >> 8) & 0xFF, out);
    return 0;
}

// Writes the text without its NUL, at most 255 characters. Returns 0.
int write_chars(FILE *out, const char *text)
{
    for (int i = 0; i < 255 && text[i] != '\0'; i++)
        fputc((unsigned char)text[i], out);
    return 0;
}
