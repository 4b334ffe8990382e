// What the server's replies say: the command word, the kind of reply, and
// the fields of a compute line, checked before anything is rendered.
#include "zorvik_client.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// A GIF stores each side of the picture in 16 bits; a larger frame would be
// written with a wrapped size and stored as a broken file.
static const int max_side = FRAME_SIDE_MAX;
static const long max_pixels = FRAME_PIXELS_MAX;

// strtol clamped to int: the plain conversion has no defined result for a
// number out of range, and a clamped size is then refused as too large.
static int to_int(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Converts a view bound. Returns 0, or -1 when the text is not one finite
// number with nothing after it but blanks: a bound of 0 made up for a
// missing or broken one would render and upload a wrong frame that the
// server then stores as done.
static int to_bound(const char *text, double *value)
{
    char *end;
    *value = strtod(text, &end);
    if (end == text || !std::isfinite(*value))
        return -1;
    end += strspn(end, " \t");
    return *end ? -1 : 0;
}

int parse_params(char *text, calc_params *params)
{
    static const char *const bound_name[4] = {"real start", "real end", "imaginary start",
                                              "imaginary end"};
    char *field[8];
    char *p = text;

    for (int i = 0; i < 8; i++) {
        field[i] = p;
        p += strcspn(p, ",");
        // At the end of the text every remaining field is the empty text.
        if (*p == ',')
            *p++ = 0;
    }
    // The frame number may be missing; the seven values the frame is
    // rendered from may not. A field of blanks holds no value.
    for (int i = 0; i < 7; i++) {
        if (field[i][strspn(field[i], " \t")] == 0) {
            puts("Refused the compute line: it has fewer than seven values.");
            return -1;
        }
    }
    double bound[4];
    for (int i = 0; i < 4; i++) {
        if (to_bound(field[2 + i], &bound[i]) == -1) {
            printf("Refused the compute line: its %s is not a finite number.\n", bound_name[i]);
            return -1;
        }
    }
    params->width = to_int(field[0]);
    params->height = to_int(field[1]);
    params->real_start = bound[0];
    params->real_end = bound[1];
    params->imaginary_start = bound[2];
    params->imaginary_end = bound[3];
    params->count = to_int(field[6]);

    printf("     Real start: %f\n", params->real_start);
    printf("       Real end: %f\n", params->real_end);
    printf("Imaginary start: %f\n", params->imaginary_start);
    printf("  Imaginary end: %f\n", params->imaginary_end);
    printf("          Width: %d\n", params->width);
    printf("         Height: %d\n", params->height);
    printf("          Count: %d\n", params->count);
    printf("\n");
    return 0;
}

char *command_word(char *line)
{
    if (strlen(line) < 4)
        return nullptr;
    char *word = line + 3;
    word[strcspn(word, " \r\n")] = 0;
    return word;
}

reply_kind classify_reply(const char *word)
{
    if (strcasecmp(word, "error") == 0 || strcasecmp(word, "error:") == 0)
        return REPLY_ERROR;
    if (strcasecmp(word, "done") == 0)
        return REPLY_DONE;
    if (strcasecmp(word, "compute") == 0)
        return REPLY_COMPUTE;
    return REPLY_OTHER;
}

int frame_number(const char *fields)
{
    const char *p = fields;
    for (int i = 0; i < 7; i++) {
        p = strchr(p, ',');
        if (!p)
            return -1;
        p++;
    }
    char *end;
    long n = strtol(p, &end, 10);
    if (end == p || n < 0 || n > INT_MAX)
        return -1;
    return (int)n;
}

long frame_pixels(int width, int height)
{
    if (width <= 0 || height <= 0 || width > max_side || height > max_side)
        return -1;
    long n = (long)width * height;
    return n > max_pixels ? -1 : n;
}
