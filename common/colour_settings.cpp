#include "colour_settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Built-in gradients for zoom videos: each has dark and light stops far
// apart in brightness, so neighbouring bands stay apart at every depth, and
// none has pure black, which marks the inside.
struct named_palette {
    const char *name;
    int stops;
    pixel stop[8];
};
static const named_palette palettes[] = {
    // warm: deep red through orange to pale yellow, the classic fire look
    {"ember", 5, {0x1A0500, 0x7A1C00, 0xE05A00, 0xFFC04D, 0xFFF4D6}},
    // cool: night blue through teal to foam, calm for long zooms
    {"ocean", 5, {0x04101F, 0x0B4F6C, 0x20A4C6, 0xBDF2E9, 0xF4FBFF}},
    // violet, rose and gold: strong contrast between neighbouring bands
    {"sunset", 5, {0x0B0630, 0x5B1A6B, 0xC8385A, 0xF7934C, 0xFDE6A6}},
    // the hues in turn: every band its own colour, for spotting structure
    {"spectrum", 6, {0xE6194B, 0xF5E642, 0x3CB44B, 0x42D4F4, 0x4363D8, 0xB042F5}},
    // dark grey to white and back: for print and for judging structure alone
    {"grey", 2, {0x202020, 0xF0F0F0}},
};
#define PALETTES (int)(sizeof palettes / sizeof palettes[0])

void colour_defaults(colour_settings *s)
{
    *s = colour_settings{};
    s->stops = palettes[0].stops;
    memcpy(s->stop, palettes[0].stop, sizeof palettes[0].stop);
}

int colour_is_classic(const colour_settings *s)
{
    return s->colouring == COLOURING_BANDS && s->samples == 1 && s->format == FRAME_GIF;
}

std::string palette_text(const colour_settings *s)
{
    std::string text;
    for (int k = 0; k < s->stops; k++) {
        char colour[8];
        snprintf(colour, sizeof colour, "#%06X", (unsigned)(s->stop[k] & 0xFFFFFF));
        if (k)
            text += ',';
        text += colour;
    }
    return text;
}

const char *palette_name(int k)
{
    return k >= 0 && k < PALETTES ? palettes[k].name : nullptr;
}

static int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int parse_palette(const char *text, colour_settings *s, std::string *reason)
{
    for (int k = 0; k < PALETTES; k++)
        if (strcasecmp(text, palettes[k].name) == 0) {
            s->stops = palettes[k].stops;
            memcpy(s->stop, palettes[k].stop, sizeof palettes[k].stop);
            return 0;
        }
    pixel stop[PALETTE_STOPS_MAX];
    int n = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        pixel colour = 0;
        int ok = *p == '#';
        for (int i = 1; ok && i <= 6; i++) {
            int d = hex_digit((unsigned char)p[i]);
            ok = d >= 0;
            colour = colour << 4 | (pixel)(ok ? d : 0);
        }
        if (!ok || (p[7] != '\0' && p[7] != ' ' && p[7] != '\t')) {
            *reason = "PALETTE is neither a palette's name nor colours #RRGGBB separated by blanks.";
            return -1;
        }
        if (n == PALETTE_STOPS_MAX) {
            *reason = "PALETTE has more than 32 colours.";
            return -1;
        }
        stop[n++] = colour;
        p += 7;
    }
    if (n < 2) {
        *reason = "PALETTE needs at least two colours.";
        return -1;
    }
    s->stops = n;
    memcpy(s->stop, stop, sizeof stop);
    return 0;
}
