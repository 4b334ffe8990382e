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

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The value's text, read the way the configuration reader would read it,
// stored into `made`; -1 when the reader would not take all of it (it
// would read "12x" as 12 and "abc" as 0, which no record says).
static int store_value(const plan_setting *s, const char *value, plan_rec *made)
{
    char *field = (char *)made + s->offset;
    if (s->kind == SETTING_INT) {
        const char *d = value + (*value == '+' || *value == '-');
        size_t digits = strspn(d, "0123456789");
        if (digits == 0 || digits > 10 || d[digits] != 0)
            return -1;
        *(int *)field = config_int(value);
    } else if (s->kind == SETTING_DOUBLE) {
        if (config_number_length(value) != strlen(value) || !*value)
            return -1;
        *(double *)field = config_double(value);
    } else {
        zoom_kind z = config_zoom(value);
        if (z == ZOOM_UNKNOWN)
            return -1;
        *(zoom_kind *)field = z;
    }
    return 0;
}

// One line of a record: a comment or nothing, or a keyword and its value.
// 0 read (`seen` marks the setting), -1 with what is wrong in `why`.
static int read_record_line(const char *line, size_t len, plan_rec *made, bool seen[], char *why, size_t size)
{
    size_t at = 0;
    while (at < len && is_blank(line[at]))
        at++;
    if (at == len || line[at] == '#')
        return 0;
    size_t kstart = at;
    while (at < len && !is_blank(line[at]))
        at++;
    size_t klen = at - kstart;
    while (at < len && is_blank(line[at]))
        at++;
    size_t vstart = at;
    while (at < len && !is_blank(line[at]))
        at++;
    size_t vlen = at - vstart;
    while (at < len && is_blank(line[at]))
        at++;
    char shown[48];
    size_t n = len < 40 ? len : 40;
    for (size_t i = 0; i < n; i++)
        shown[i] = line[i] >= ' ' && line[i] <= '~' ? line[i] : '?';
    shown[n] = 0;
    if (at < len || klen >= VALUE_MAX || vlen >= VALUE_MAX) {
        snprintf(why, size, "a line \"%s\" that is no setting", shown);
        return -1;
    }
    char keyword[VALUE_MAX], value[VALUE_MAX];
    memcpy(keyword, line + kstart, klen);
    keyword[klen] = 0;
    memcpy(value, line + vstart, vlen);
    value[vlen] = 0;
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
        const plan_setting *s = &settings[i];
        if (strcasecmp(keyword, s->keyword) != 0)
            continue;
        // A second value would leave open which of the two made the frames.
        if (seen[i]) {
            snprintf(why, size, "%s twice", s->keyword);
            return -1;
        }
        if (vlen == 0 || store_value(s, value, made) < 0) {
            snprintf(why, size, "%s with the value \"%s\"", s->keyword, value);
            return -1;
        }
        seen[i] = true;
        return 0;
    }
    snprintf(why, size, "a line \"%s\" that is no setting", shown);
    return -1;
}

// The record is only ever written whole by the server, so anything else in
// it (a line it never writes, a setting missing or twice) means the file
// was damaged or edited, and the frames beside it can't be matched to
// their plan.
int plan_record_read(const char *record, plan_rec *made, char *why, size_t size)
{
    const size_t count = sizeof settings / sizeof settings[0];
    bool seen[count] = {};
    *made = plan_rec{};
    for (const char *line = record; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        if (read_record_line(line, len, made, seen, why, size) < 0)
            return -1;
        line += len + (end ? 1 : 0);
    }
    size_t found = 0;
    for (size_t i = 0; i < count; i++)
        found += seen[i];
    if (found == 0) {
        snprintf(why, size, "no settings at all");
        return -1;
    }
    for (size_t i = 0; i < count; i++) {
        if (!seen[i]) {
            snprintf(why, size, "no %s", settings[i].keyword);
            return -1;
        }
    }
    return 0;
}

// By value, so that a record written by hand ("-2.0000000000000001",
// "linear") still agrees with the plan whose doubles and kind it names.
static int same_value(const plan_setting *s, const plan_rec *a, const plan_rec *b)
{
    const char *x = (const char *)a + s->offset, *y = (const char *)b + s->offset;
    if (s->kind == SETTING_INT)
        return *(const int *)x == *(const int *)y;
    if (s->kind == SETTING_DOUBLE)
        return *(const double *)x == *(const double *)y;
    return *(const zoom_kind *)x == *(const zoom_kind *)y;
}

int plan_record_differs(const plan_rec *made, const plan_rec *p, const char *dir, char *why, size_t size)
{
    for (const plan_setting &s : settings) {
        if (same_value(&s, made, p))
            continue;
        char was[VALUE_MAX], now[VALUE_MAX];
        setting_value(&s, made, was);
        setting_value(&s, p, now);
        snprintf(why, size,
                 "The frames in %s/ were made with %s %s, but this plan has %s %s: "
                 "move %s/ away to start afresh, or set %s back to %s.",
                 dir, s.keyword, was, s.keyword, now, dir, s.keyword, was);
        return 1;
    }
    return 0;
}
