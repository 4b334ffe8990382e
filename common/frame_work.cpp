#include "frame_work.h"

#include "numbers.h"
#include "zorvik_common.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Room for one "%f" double: the largest has 309 integer digits.
#define BOUND_TEXT_MAX 400

// The six-decimal text is kept for every frame it describes to within a
// thousandth of a pixel: clients render such frames as from the exact view,
// and shallow plans keep their lines byte for byte. A deeper frame's bounds
// would be moved by whole pixels or merged into one value, so they go in
// full instead: 17 significant digits read back as the very same doubles.
static int six_decimals_hold(const frame_work *w, const double view[4])
{
    double pixel = INFINITY;
    if (w->width > 0)
        pixel = fmin(pixel, fabs(view[1] - view[0]) / w->width);
    if (w->height > 0)
        pixel = fmin(pixel, fabs(view[3] - view[2]) / w->height);
    for (int i = 0; i < 4; i++) {
        char text[BOUND_TEXT_MAX];
        snprintf(text, sizeof text, "%f", view[i]);
        double moved = fabs(strtod(text, nullptr) - view[i]);
        // Written so that a NaN anywhere fails the test.
        if (!(moved * 1000 <= pixel))
            return 0;
    }
    return 1;
}

static std::string formatted(const char *format, const frame_work *w, const double *v)
{
    int len = snprintf(nullptr, 0, format, w->width, w->height, v[0], v[1], v[2], v[3], w->count, w->frame);
    if (len < 0)
        return std::string();
    std::string text((size_t)len + 1, '\0');
    snprintf(&text[0], text.size(), format, w->width, w->height, v[0], v[1], v[2], v[3], w->count, w->frame);
    text.resize((size_t)len);
    return text;
}

static int classic_line(const frame_work *w, std::string *line)
{
    const double view[4] = {w->real_start, w->real_end, w->imaginary_start, w->imaginary_end};
    std::string text;
    if (six_decimals_hold(w, view))
        text = formatted(">> compute %d,%d,%f,%f,%f,%f,%d,%d\r\n", w, view);
    // A classic reader takes at most REPLY_LINE_MAX characters before the CR LF.
    if (text.empty() || text.size() - 2 > REPLY_LINE_MAX)
        text = formatted(">> compute %d,%d,%.17g,%.17g,%.17g,%.17g,%d,%d\r\n", w, view);
    if (text.empty() || text.size() - 2 > REPLY_LINE_MAX)
        return -1;
    *line = text;
    return (int)text.size();
}

std::string xfloat_text(struct xfloat x)
{
    char text[64];
    snprintf(text, sizeof text, "%.17gp%ld", x.m, x.e);
    return text;
}

// The colour settings a named line carries, each only where it is not
// today's, so a deep frame in bands and GIF has none of them.
static std::string colour_fields(const colour_settings *c)
{
    std::string text;
    char field[96];
    if (c->colouring == COLOURING_CYCLE) {
        snprintf(field, sizeof field, " colouring=cycle length=%ld offset=%ld smooth=%s", c->cycle_length,
                 c->cycle_offset, c->smooth ? "on" : "off");
        text += field;
        text += " palette=" + palette_text(c);
    }
    if (c->samples != 1) {
        snprintf(field, sizeof field, " samples=%d", c->samples);
        text += field;
    }
    if (c->format == FRAME_PNG)
        text += " format=png";
    return text;
}

static int named_line(const frame_work *w, std::string *line)
{
    char head[160];
    snprintf(head, sizeof head, ">> frame n=%d w=%d h=%d count=%d prec=%ld orbit=%ld", w->frame, w->width,
             w->height, w->count, w->precision, w->orbit_length);
    std::string text = head;
    text += " cr=" + w->centre_real + " ci=" + w->centre_imaginary;
    text += " x0=" + xfloat_text(w->x0) + " y0=" + xfloat_text(w->y0);
    text += " dx=" + xfloat_text(w->dx) + " dy=" + xfloat_text(w->dy);
    text += colour_fields(&w->colour);
    text += "\r\n";
    if (text.size() - 2 > WORK_LINE_MAX)
        return -1;
    *line = text;
    return (int)text.size();
}

int write_work_line(const frame_work *w, std::string *line)
{
    return w->form == WORK_NAMED ? named_line(w, line) : classic_line(w, line);
}

// A classic integer field: one whole number with nothing after it but
// blanks. A size, count or frame number read only as far as its digits go
// ("16junk", "16.9", "abc" as 0) would render and upload a frame the server
// never described, which it then stores as done.
static int classic_whole(const std::string &field, long long *value)
{
    const char *text = field.c_str();
    while (isspace((unsigned char)*text))
        text++;
    const char *end = scan_integer(text, value);
    if (end == text)
        return -1;
    end += strspn(end, " \t");
    return *end ? -1 : 0;
}

// The same held at the int range's ends, so that a size too large for an
// int is refused as too large later.
static int classic_int(const std::string &field, int *value)
{
    long long v;
    if (classic_whole(field, &v) == -1)
        return -1;
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return 0;
}

// A view bound: one finite number with nothing after it but blanks. A
// bound of 0 made up for a missing or broken one would render and upload a
// wrong frame that the server then stores as done.
static int classic_bound(const std::string &field, double *value)
{
    const char *text = field.c_str();
    char *end;
    *value = strtod(text, &end);
    if (end == text || !std::isfinite(*value))
        return -1;
    end += strspn(end, " \t");
    return *end ? -1 : 0;
}

int frame_number(const char *fields)
{
    const char *text = fields;
    for (int i = 0; i < 7; i++) {
        text = strchr(text, ',');
        if (!text)
            return -1;
        text++;
    }
    while (isspace((unsigned char)*text))
        text++;
    long long n;
    if (scan_integer(text, &n) == text || n < 0 || n > INT_MAX)
        return -1;
    return (int)n;
}

static int read_classic(const char *fields, frame_work *w, char *why, size_t size)
{
    static const char *const bound_name[4] = {"real start", "real end", "imaginary start", "imaginary end"};
    std::string field[8];
    const char *p = fields;
    for (int i = 0; i < 8; i++) {
        size_t n = strcspn(p, ",");
        field[i].assign(p, n);
        p += n;
        // At the end of the text every remaining field is the empty text.
        if (*p == ',')
            p++;
    }
    // The frame number may be missing; the seven values the frame is
    // rendered from may not. A field of blanks holds no value.
    for (int i = 0; i < 7; i++) {
        if (field[i].find_first_not_of(" \t") == std::string::npos) {
            snprintf(why, size, "it has fewer than seven values");
            return -1;
        }
    }
    double bound[4];
    for (int i = 0; i < 4; i++) {
        if (classic_bound(field[2 + i], &bound[i]) == -1) {
            snprintf(why, size, "its %s is not a finite number", bound_name[i]);
            return -1;
        }
    }
    int width, height, count;
    const struct {
        const std::string &field;
        int *value;
        const char *name;
    } whole[3] = {{field[0], &width, "width"}, {field[1], &height, "height"}, {field[6], &count, "count"}};
    for (const auto &f : whole) {
        if (classic_int(f.field, f.value) == -1) {
            snprintf(why, size, "its %s is not a whole number", f.name);
            return -1;
        }
    }
    long long n;
    if (field[7].find_first_not_of(" \t") != std::string::npos &&
        (classic_whole(field[7], &n) == -1 || n < 0 || n > INT_MAX)) {
        snprintf(why, size, "its frame number is not a whole number from 0 to %d", INT_MAX);
        return -1;
    }
    *w = frame_work{};
    w->form = WORK_CLASSIC;
    w->width = width;
    w->height = height;
    w->real_start = bound[0];
    w->real_end = bound[1];
    w->imaginary_start = bound[2];
    w->imaginary_end = bound[3];
    w->count = count;
    w->frame = frame_number(fields);
    return 0;
}

int read_xfloat(const char *text, struct xfloat *x)
{
    size_t n = decimal_length(text);
    if (n == 0 || text[n] != 'p')
        return -1;
    double m = strtod(std::string(text, n).c_str(), nullptr);
    long long e;
    const char *end = scan_integer(text + n + 1, &e);
    if (end == text + n + 1 || *end || e < LONG_MIN / 2 || e > LONG_MAX / 2)
        return -1;
    double size = fabs(m);
    if (m != m || (size != 0 && (size < 1 || size >= 2)))
        return -1;
    x->m = m;
    x->e = (long)e;
    return 0;
}

enum named_kind { NAMED_INT, NAMED_LONG, NAMED_DECIMAL, NAMED_XFLOAT };

struct named_key {
    const char *key;
    named_kind kind;
    long lo;  // the least an integer may be
    int frame_work::*int_field;
    long frame_work::*long_field;
    std::string frame_work::*text_field;
    xfloat frame_work::*xfloat_field;
};

static const named_key named_keys[] = {
    {"n", NAMED_INT, 0, &frame_work::frame, nullptr, nullptr, nullptr},
    {"w", NAMED_INT, 1, &frame_work::width, nullptr, nullptr, nullptr},
    {"h", NAMED_INT, 1, &frame_work::height, nullptr, nullptr, nullptr},
    {"count", NAMED_INT, 0, &frame_work::count, nullptr, nullptr, nullptr},
    {"prec", NAMED_LONG, 2, nullptr, &frame_work::precision, nullptr, nullptr},
    {"orbit", NAMED_LONG, 0, nullptr, &frame_work::orbit_length, nullptr, nullptr},
    {"cr", NAMED_DECIMAL, 0, nullptr, nullptr, &frame_work::centre_real, nullptr},
    {"ci", NAMED_DECIMAL, 0, nullptr, nullptr, &frame_work::centre_imaginary, nullptr},
    {"x0", NAMED_XFLOAT, 0, nullptr, nullptr, nullptr, &frame_work::x0},
    {"y0", NAMED_XFLOAT, 0, nullptr, nullptr, nullptr, &frame_work::y0},
    {"dx", NAMED_XFLOAT, 0, nullptr, nullptr, nullptr, &frame_work::dx},
    {"dy", NAMED_XFLOAT, 0, nullptr, nullptr, nullptr, &frame_work::dy},
};
#define NAMED_KEYS (sizeof named_keys / sizeof named_keys[0])

// Stores one field's value; -1 unless it is the whole of a value of its kind.
static int store_named(const named_key *k, const std::string &value, frame_work *w)
{
    const char *text = value.c_str();
    if (k->kind == NAMED_INT || k->kind == NAMED_LONG) {
        long long v;
        const char *end = scan_integer(text, &v);
        long hi = k->kind == NAMED_INT ? INT_MAX : LONG_MAX;
        if (end == text || *end || v < k->lo || v > hi)
            return -1;
        if (k->kind == NAMED_INT)
            w->*k->int_field = (int)v;
        else
            w->*k->long_field = (long)v;
        return 0;
    }
    if (k->kind == NAMED_DECIMAL) {
        if (value.empty() || decimal_length(text) != value.size())
            return -1;
        w->*k->text_field = value;
        return 0;
    }
    return read_xfloat(text, &(w->*k->xfloat_field));
}

static double xfloat_double(struct xfloat x)
{
    return ldexp(x.m, (int)(x.e < INT_MIN ? INT_MIN : x.e > INT_MAX ? INT_MAX : x.e));
}

// A colour field of a named line: 1 when `key` is one (its value stored
// in c, or -1 when the value is not one of its kind), 0 when it is not.
static int colour_field(const std::string &key, const std::string &value, colour_settings *c)
{
    long long v;
    const char *text = value.c_str();
    const char *end = scan_integer(text, &v);
    int whole = end != text && *end == 0;
    if (key == "colouring") {
        if (value != "cycle" && value != "bands")
            return -1;
        c->colouring = value == "cycle" ? COLOURING_CYCLE : COLOURING_BANDS;
    } else if (key == "length") {
        if (!whole || v < 2 || v > INT_MAX)
            return -1;
        c->cycle_length = (long)v;
    } else if (key == "offset") {
        if (!whole || v < INT_MIN || v > INT_MAX)
            return -1;
        c->cycle_offset = (long)v;
    } else if (key == "smooth") {
        if (value != "on" && value != "off")
            return -1;
        c->smooth = value == "on";
    } else if (key == "palette") {
        std::string stops = value, reason;
        for (char &ch : stops)
            if (ch == ',')
                ch = ' ';
        // Names are the server's to expand: a line carries colours only.
        if (stops.empty() || stops[0] != '#' || parse_palette(stops.c_str(), c, &reason) < 0)
            return -1;
    } else if (key == "samples") {
        if (!whole || v < 1 || v > SAMPLES_MAX)
            return -1;
        c->samples = (int)v;
    } else if (key == "format") {
        if (value != "png" && value != "gif")
            return -1;
        c->format = value == "png" ? FRAME_PNG : FRAME_GIF;
    } else {
        return 0;
    }
    return 1;
}

static int read_named(const char *fields, frame_work *w, char *why, size_t size)
{
    *w = frame_work{};
    w->form = WORK_NAMED;
    bool seen[NAMED_KEYS] = {};
    for (const char *p = fields; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        size_t len = strcspn(p, " ");
        std::string token(p, len);
        p += len;
        size_t eq = token.find('=');
        std::string key = token.substr(0, eq);
        int colour = eq == std::string::npos ? 0 : colour_field(key, token.substr(eq + 1), &w->colour);
        if (colour < 0) {
            snprintf(why, size, "its field %.20s has no value of its kind", key.c_str());
            return -1;
        }
        if (colour > 0)
            continue;
        const named_key *k = nullptr;
        for (size_t i = 0; i < NAMED_KEYS && eq != std::string::npos; i++) {
            if (key == named_keys[i].key) {
                k = &named_keys[i];
                if (seen[i]) {
                    snprintf(why, size, "its field %s comes twice", k->key);
                    return -1;
                }
                seen[i] = true;
            }
        }
        if (!k) {
            snprintf(why, size, "its field \"%.40s\" is not one this client knows", token.c_str());
            return -1;
        }
        if (store_named(k, token.substr(eq + 1), w) < 0) {
            snprintf(why, size, "its field %s has no value of its kind", k->key);
            return -1;
        }
    }
    for (size_t i = 0; i < NAMED_KEYS; i++) {
        if (!seen[i]) {
            snprintf(why, size, "it has no field %s", named_keys[i].key);
            return -1;
        }
    }
    if (w->colour.colouring == COLOURING_CYCLE && w->colour.stops == 0) {
        snprintf(why, size, "it cycles a gradient without a palette");
        return -1;
    }
    // Near enough for the console and for a look at where the frame is.
    double cr = strtod(w->centre_real.c_str(), nullptr), ci = strtod(w->centre_imaginary.c_str(), nullptr);
    w->real_start = cr + xfloat_double(w->x0);
    const double across = (double)w->width * w->colour.samples, down = (double)w->height * w->colour.samples;
    w->real_end = w->real_start + xfloat_double(w->dx) * across;
    w->imaginary_start = ci + xfloat_double(w->y0);
    w->imaginary_end = w->imaginary_start + xfloat_double(w->dy) * down;
    return 0;
}

int read_work_line(const char *word, const char *fields, frame_work *w, char *why, size_t size)
{
    if (strcasecmp(word, "frame") == 0)
        return read_named(fields, w, why, size);
    return read_classic(fields, w, why, size);
}

void print_view_lines(const double view[4], int width, int height, int count)
{
    printf("     Real start: %f\n", view[0]);
    printf("       Real end: %f\n", view[1]);
    printf("Imaginary start: %f\n", view[2]);
    printf("  Imaginary end: %f\n", view[3]);
    printf("          Width: %d\n", width);
    printf("         Height: %d\n", height);
    printf("          Count: %d\n", count);
}
