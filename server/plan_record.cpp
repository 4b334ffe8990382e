// The record of the plan that made a ledger, kept as text beside it. A done
// frame is only worth keeping for the plan it was rendered for: a server
// started with another plan on the same frames would stitch two animations
// together, so it compares the record with its own plan first.
//
// The record reads like a configuration file, one setting a line, and
// doubles are written with 17 significant digits so that every value comes
// back exactly.
#include "zorvik_server.h"

#include <cstring>
#include <strings.h>

enum setting_kind { SETTING_INT, SETTING_DOUBLE, SETTING_ZOOM };

struct plan_setting {
    const char *keyword;
    setting_kind kind;
    size_t offset;
};

// Every setting that shapes a frame's pixels or the frames' number.
static const plan_setting settings[] = {
    {"WIDTH", SETTING_INT, offsetof(plan_rec, width)},
    {"HEIGHT", SETTING_INT, offsetof(plan_rec, height)},
    {"REAL_START", SETTING_DOUBLE, offsetof(plan_rec, real_start)},
    {"REAL_END", SETTING_DOUBLE, offsetof(plan_rec, real_end)},
    {"IMAGINARY_START", SETTING_DOUBLE, offsetof(plan_rec, imaginary_start)},
    {"IMAGINARY_END", SETTING_DOUBLE, offsetof(plan_rec, imaginary_end)},
    {"COUNT", SETTING_INT, offsetof(plan_rec, count)},
    {"FRAMES", SETTING_INT, offsetof(plan_rec, frames)},
    {"REAL_START_LAST", SETTING_DOUBLE, offsetof(plan_rec, real_start_last)},
    {"REAL_END_LAST", SETTING_DOUBLE, offsetof(plan_rec, real_end_last)},
    {"IMAGINARY_START_LAST", SETTING_DOUBLE, offsetof(plan_rec, imaginary_start_last)},
    {"IMAGINARY_END_LAST", SETTING_DOUBLE, offsetof(plan_rec, imaginary_end_last)},
    {"ZOOM", SETTING_ZOOM, offsetof(plan_rec, zoom)},
};

#define VALUE_MAX 64

static void setting_value(const plan_setting *s, const plan_rec *p, char *text)
{
    const char *field = (const char *)p + s->offset;
    if (s->kind == SETTING_INT) {
        snprintf(text, VALUE_MAX, "%d", *(const int *)field);
    } else if (s->kind == SETTING_DOUBLE) {
        snprintf(text, VALUE_MAX, "%.17g", *(const double *)field);
    } else {
        zoom_kind z = *(const zoom_kind *)field;
        snprintf(text, VALUE_MAX, "%s", z == ZOOM_GEOMETRIC ? "GEOMETRIC" : z == ZOOM_LINEAR ? "LINEAR" : "?");
    }
}

int plan_record_text(const plan_rec *p, char *text, size_t size)
{
    size_t len = (size_t)snprintf(text, size,
                                  "# The plan that made the ledger beside this file.\n"
                                  "# A server started here with another plan refuses to run.\n");
    for (const plan_setting &s : settings) {
        if (len >= size)
            return -1;
        char value[VALUE_MAX];
        setting_value(&s, p, value);
        len += (size_t)snprintf(text + len, size - len, "%s %s\n", s.keyword, value);
    }
    return len < size ? (int)len : -1;
}

// Finds `keyword`'s value in the record: the word after it on its line.
// 1 found, 0 not there.
static int record_value(const char *record, const char *keyword, char *value)
{
    size_t klen = strlen(keyword);
    for (const char *line = record; *line;) {
        const char *end = strchr(line, '\n');
        size_t llen = end ? (size_t)(end - line) : strlen(line);
        if (llen > klen && strncasecmp(line, keyword, klen) == 0 &&
            (line[klen] == ' ' || line[klen] == '\t')) {
            const char *v = line + klen;
            while (*v == ' ' || *v == '\t')
                v++;
            size_t n = 0;
            while (v + n < line + llen && v[n] != ' ' && v[n] != '\t' && v[n] != '\r' &&
                   n < VALUE_MAX - 1)
                n++;
            memcpy(value, v, n);
            value[n] = 0;
            return 1;
        }
        line += llen + (end ? 1 : 0);
    }
    return 0;
}

int plan_record_differs(const char *record, const plan_rec *p, const char *dir, char *why, size_t size)
{
    for (const plan_setting &s : settings) {
        char was[VALUE_MAX], now[VALUE_MAX];
        // A setting the record does not name came after it was written;
        // the ledger is taken as made with it as it is now.
        if (!record_value(record, s.keyword, was))
            continue;
        setting_value(&s, p, now);
        if (strcmp(was, now) == 0)
            continue;
        snprintf(why, size,
                 "The frames in %s/ were made with %s %s, but this plan has %s %s: "
                 "move %s/ away to start afresh, or set %s back to %s.",
                 dir, s.keyword, was, s.keyword, now, dir, s.keyword, was);
        return 1;
    }
    return 0;
}
