// The server's settings: every keyword of the configuration file in one
// table, with how its value is read, its default and where it lives. The
// configuration reader, the defaults and the plan record beside the ledger
// all work from this table, so a new setting is one line of it.
#include "zorvik_server.h"
#include "numbers.h"

#include <cstring>
#include <strings.h>

// Where a value lives: a field of the plan it is read into, or a global
// that is the same for every plan.
#define IN_PLAN(field) [](plan_rec *p) -> void * { return &p->field; }
#define GLOBAL(name) [](plan_rec *) -> void * { return &name; }

// In the plan record's order. A record always holds the first thirteen;
// the deep settings, COUNT_LAST and the colour settings only where a plan
// sets them, so that the record of a plan without them reads the same to
// every server.
const setting settings[] = {
    {"WIDTH", SETTING_INT, "640", RECORD_ALWAYS, IN_PLAN(width)},
    {"HEIGHT", SETTING_INT, "480", RECORD_ALWAYS, IN_PLAN(height)},
    {"REAL_START", SETTING_DOUBLE, "-2.0", RECORD_ALWAYS, IN_PLAN(real_start)},
    {"REAL_END", SETTING_DOUBLE, "1.0", RECORD_ALWAYS, IN_PLAN(real_end)},
    {"IMAGINARY_START", SETTING_DOUBLE, "-1.0", RECORD_ALWAYS, IN_PLAN(imaginary_start)},
    {"IMAGINARY_END", SETTING_DOUBLE, "1.0", RECORD_ALWAYS, IN_PLAN(imaginary_end)},
    {"COUNT", SETTING_INT, "100", RECORD_ALWAYS, IN_PLAN(count)},
    {"FRAMES", SETTING_INT, "200", RECORD_ALWAYS, IN_PLAN(frames)},
    {"REAL_START_LAST", SETTING_DOUBLE, "-2.0", RECORD_ALWAYS, IN_PLAN(real_start_last)},
    {"REAL_END_LAST", SETTING_DOUBLE, "1.0", RECORD_ALWAYS, IN_PLAN(real_end_last)},
    {"IMAGINARY_START_LAST", SETTING_DOUBLE, "-1.0", RECORD_ALWAYS, IN_PLAN(imaginary_start_last)},
    {"IMAGINARY_END_LAST", SETTING_DOUBLE, "1.0", RECORD_ALWAYS, IN_PLAN(imaginary_end_last)},
    {"ZOOM", SETTING_ZOOM, "LINEAR", RECORD_ALWAYS, IN_PLAN(zoom)},
    {"CENTER_REAL", SETTING_LONG_TEXT, "", RECORD_WHEN_SET, IN_PLAN(centre_real)},
    {"CENTER_IMAGINARY", SETTING_LONG_TEXT, "", RECORD_WHEN_SET, IN_PLAN(centre_imaginary)},
    {"LAST_WIDTH", SETTING_LONG_TEXT, "", RECORD_WHEN_SET, IN_PLAN(last_width)},
    {"COUNT_LAST", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(count_last)},
    {"ORDER", SETTING_ORDER, "FIRST", RECORD_NEVER, IN_PLAN(order)},
    {"COLOURING", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(colouring)},
    {"PALETTE", SETTING_LIST, "", RECORD_WHEN_SET, IN_PLAN(palette)},
    {"CYCLE_LENGTH", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(cycle_length)},
    {"CYCLE_OFFSET", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(cycle_offset)},
    {"SMOOTH", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(smooth)},
    {"SAMPLES", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(samples)},
    {"FRAME_FORMAT", SETTING_TEXT, "", RECORD_WHEN_SET, IN_PLAN(frame_format)},
    {"PORT", SETTING_INT, "5555", RECORD_NEVER, GLOBAL(port)},
    {"LISTEN_ADDRESS", SETTING_ADDRESS, "0.0.0.0", RECORD_NEVER, GLOBAL(listen_address)},
    {"MAXCONN", SETTING_INT, "100", RECORD_NEVER, GLOBAL(maxconn)},
    {"MINCONN", SETTING_INT, "10", RECORD_NEVER, GLOBAL(minconn)},
    {"VERIFY", SETTING_INT, "0", RECORD_NEVER, GLOBAL(verify_percent)},
    {"MAXCONN_PER_HOST", SETTING_INT, "0", RECORD_NEVER, GLOBAL(maxconn_per_host)},
    {"SECRET_FILE", SETTING_TEXT, "", RECORD_NEVER, GLOBAL(secret_file)},
};
const size_t setting_count = sizeof settings / sizeof settings[0];

const setting *find_setting(const char *keyword)
{
    for (const setting &s : settings)
        if (strcasecmp(keyword, s.keyword) == 0)
            return &s;
    return nullptr;
}

int config_int(const char *text)
{
    int v;
    scan_int(text, &v);
    return v;
}

double config_double(const char *text)
{
    // Only a plain decimal number counts, so strtod's extras (leading blanks,
    // "inf", "nan", hexadecimal) are kept from it by passing the prefix alone.
    size_t n = decimal_length(text);
    if (n == 0)
        return 0.0;
    std::string number(text, n);
    return strtod(number.c_str(), nullptr);
}

enum zoom_kind config_zoom(const char *text)
{
    if (strcasecmp(text, "LINEAR") == 0)
        return ZOOM_LINEAR;
    if (strcasecmp(text, "GEOMETRIC") == 0)
        return ZOOM_GEOMETRIC;
    // A misspelt value must not quietly give another animation than the
    // one asked for: start-up refuses it.
    return ZOOM_UNKNOWN;
}

enum frame_order config_order(const char *text)
{
    if (strcasecmp(text, "FIRST") == 0)
        return ORDER_FIRST;
    if (strcasecmp(text, "LAST") == 0)
        return ORDER_LAST;
    return ORDER_UNKNOWN;
}

void store_setting(const setting *s, const char *value, plan_rec *p)
{
    void *at = s->place(p);
    switch (s->kind) {
    case SETTING_INT:
        *(int *)at = config_int(value);
        break;
    case SETTING_DOUBLE:
        *(double *)at = config_double(value);
        break;
    case SETTING_ZOOM:
        *(zoom_kind *)at = config_zoom(value);
        break;
    case SETTING_ORDER:
        *(frame_order *)at = config_order(value);
        break;
    case SETTING_ADDRESS:
    case SETTING_TEXT:
    case SETTING_LONG_TEXT:
    case SETTING_LIST:
        *(std::string *)at = value;
        break;
    }
}

int setting_takes_whole(const setting *s, const char *value)
{
    switch (s->kind) {
    case SETTING_INT: {
        int v;
        const char *end = scan_int(value, &v);
        // More digits than an int has would be held at its end, not read.
        return end != value && *end == 0 && strspn(value + (*value == '+' || *value == '-'), "0123456789") <= 10;
    }
    case SETTING_DOUBLE:
        return *value && decimal_length(value) == strlen(value);
    case SETTING_ZOOM:
        return config_zoom(value) != ZOOM_UNKNOWN;
    case SETTING_ADDRESS:
        return parse_listen_address(value, nullptr) == 0;
    case SETTING_ORDER:
        return config_order(value) != ORDER_UNKNOWN;
    case SETTING_TEXT:
    case SETTING_LONG_TEXT:
    case SETTING_LIST:
        return *value != 0;
    }
    return 0;
}

std::string setting_text(const setting *s, const plan_rec *p)
{
    const void *at = s->place(const_cast<plan_rec *>(p));
    char text[64];
    switch (s->kind) {
    case SETTING_INT:
        snprintf(text, sizeof text, "%d", *(const int *)at);
        return text;
    case SETTING_DOUBLE:
        // 17 significant digits read back as the very same double.
        snprintf(text, sizeof text, "%.17g", *(const double *)at);
        return text;
    case SETTING_ZOOM: {
        zoom_kind z = *(const zoom_kind *)at;
        return z == ZOOM_GEOMETRIC ? "GEOMETRIC" : z == ZOOM_LINEAR ? "LINEAR" : "?";
    }
    case SETTING_ORDER: {
        frame_order o = *(const frame_order *)at;
        return o == ORDER_FIRST ? "FIRST" : o == ORDER_LAST ? "LAST" : "?";
    }
    case SETTING_ADDRESS:
    case SETTING_TEXT:
    case SETTING_LONG_TEXT:
    case SETTING_LIST:
        return *(const std::string *)at;
    }
    return "";
}

int same_setting(const setting *s, const plan_rec *a, const plan_rec *b)
{
    const void *x = s->place(const_cast<plan_rec *>(a));
    const void *y = s->place(const_cast<plan_rec *>(b));
    switch (s->kind) {
    case SETTING_INT:
        return *(const int *)x == *(const int *)y;
    case SETTING_DOUBLE:
        // By value, so that "-2.0000000000000001" agrees with -2.
        return *(const double *)x == *(const double *)y;
    case SETTING_ZOOM:
        return *(const zoom_kind *)x == *(const zoom_kind *)y;
    case SETTING_ORDER:
        return *(const frame_order *)x == *(const frame_order *)y;
    case SETTING_ADDRESS:
    case SETTING_TEXT:
    case SETTING_LONG_TEXT:
    case SETTING_LIST:
        // As written: a centre given with other digits is another plan.
        return *(const std::string *)x == *(const std::string *)y;
    }
    return 0;
}

void default_settings(plan_rec *p)
{
    *p = plan_rec{};
    for (const setting &s : settings)
        store_setting(&s, s.fallback, p);
}
