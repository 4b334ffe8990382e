// The steady zoom of a plan, and the format of its frames, from the record
// the server keeps beside the ledger. Only the settings that place the
// frames and FRAME_FORMAT are read; the server has already checked the
// record against its plan, and the other colour settings play no part here.
//
// A GEOMETRIC plan narrows each axis by r = (w_last / w)^(1/FRAMES) per
// frame about the point that puts its _LAST view one frame past the end.
// A deep plan (CENTER_REAL, CENTER_IMAGINARY, LAST_WIDTH) narrows both by
// r = (LAST_WIDTH / w0)^(1/(FRAMES - 1)) so that its last frame is centred
// on the centre. Either way the fixed point's place on the screen is a
// constant, found without the point itself: in a deep plan the point has
// more digits than a double holds, and its place needs only its offset.
#include "zorvik_tools.h"
#include "whole_io.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// A positive number as m * 2^e with m from 0.5 to 1: widths of deep plans
// and their ratios go far below what a double holds. frexp and ldexp only
// move the exponent, so the arithmetic stays exact to the bit everywhere.
struct wide_number {
    double m;
    long e;
};

static wide_number wide(double x)
{
    int e;
    double m = frexp(x, &e);
    return {m, e};
}

static wide_number times(wide_number a, wide_number b)
{
    wide_number p = wide(a.m * b.m);
    p.e += a.e + b.e;
    return p;
}

static wide_number inverse(wide_number a)
{
    wide_number r = wide(1 / a.m);
    r.e -= a.e;
    return r;
}

static wide_number power(wide_number x, long k)
{
    wide_number p = {0.5, 1};
    for (; k > 0; k >>= 1) {
        if (k & 1)
            p = times(p, x);
        x = times(x, x);
    }
    return p;
}

static int below(wide_number a, wide_number b)
{
    return a.e < b.e || (a.e == b.e && a.m < b.m);
}

// The double x whose k-th power is q, by halving the interval until its
// ends are neighbouring doubles.
static double wide_root(wide_number q, long k)
{
    wide_number one = {0.5, 1};
    double lo = 0, hi = 1;
    if (below(one, q)) {
        lo = 1;
        hi = q.e < 1024 ? ldexp(q.m, (int)q.e) : DBL_MAX;
        if (hi > 2)
            hi = below(power(wide(2), k), q) ? hi : 2;
    }
    for (;;) {
        double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi)
            return lo;
        if (below(power(wide(mid), k), q))
            lo = mid;
        else
            hi = mid;
    }
}

double ratio_root(double ratio, long m)
{
    return wide_root(wide(ratio), m);
}

// "1e-1000" and the like: a decimal number of any exponent, positive.
// 0, or -1 when it is not one.
static int parse_wide(const char *text, wide_number *out)
{
    const char *mark = text + strcspn(text, "eE");
    std::string digits(text, (size_t)(mark - text));
    char *end;
    errno = 0;
    double m = strtod(digits.c_str(), &end);
    if (digits.empty() || *end || !(m > 0) || !std::isfinite(m))
        return -1;
    long e10 = 0;
    if (*mark) {
        errno = 0;
        e10 = strtol(mark + 1, &end, 10);
        if (end == mark + 1 || *end || errno || e10 < -100000000 || e10 > 100000000)
            return -1;
    }
    // Powers of ten are exact up to 10^22 and rounded once a step beyond;
    // 0.1 would be rounded from the start.
    wide_number scale = power(wide(10), e10 < 0 ? -e10 : e10);
    *out = times(wide(m), e10 < 0 ? inverse(scale) : scale);
    return 0;
}

enum path_setting {
    SET_WIDTH, SET_HEIGHT, SET_FRAMES, SET_ZOOM,
    SET_REAL_START, SET_REAL_END, SET_IMAGINARY_START, SET_IMAGINARY_END,
    SET_REAL_START_LAST, SET_REAL_END_LAST, SET_IMAGINARY_START_LAST, SET_IMAGINARY_END_LAST,
    SET_CENTER_REAL, SET_CENTER_IMAGINARY, SET_LAST_WIDTH,
    SET_FRAME_FORMAT,
    SET_COUNT
};

static const char *const setting_names[SET_COUNT] = {
    "WIDTH", "HEIGHT", "FRAMES", "ZOOM",
    "REAL_START", "REAL_END", "IMAGINARY_START", "IMAGINARY_END",
    "REAL_START_LAST", "REAL_END_LAST", "IMAGINARY_START_LAST", "IMAGINARY_END_LAST",
    "CENTER_REAL", "CENTER_IMAGINARY", "LAST_WIDTH",
    "FRAME_FORMAT",
};

struct path_record {
    std::string value[SET_COUNT];
    bool seen[SET_COUNT];
};

static void read_settings(const std::string &text, path_record *rec)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t k = line.find_first_not_of(" \t\r");
        if (k == std::string::npos || line[k] == '#')
            continue;
        size_t kend = line.find_first_of(" \t\r", k);
        if (kend == std::string::npos)
            continue;
        std::string keyword = line.substr(k, kend - k);
        size_t v = line.find_first_not_of(" \t\r", kend);
        if (v == std::string::npos)
            continue;
        size_t vend = line.find_first_of(" \t\r", v);
        for (int i = 0; i < SET_COUNT; i++) {
            if (strcasecmp(keyword.c_str(), setting_names[i]) == 0) {
                rec->value[i] = line.substr(v, vend == std::string::npos ? std::string::npos : vend - v);
                rec->seen[i] = true;
            }
        }
    }
}

static int number_of(const path_record *rec, int which, double *out, char *why, size_t whylen)
{
    if (!rec->seen[which])
        return fault_at(why, whylen, "the plan record has no %s", setting_names[which]);
    const char *text = rec->value[which].c_str();
    char *end;
    *out = strtod(text, &end);
    if (end == text || *end || !std::isfinite(*out))
        return fault_at(why, whylen, "%s \"%s\" is not a number", setting_names[which], text);
    return 0;
}

static int count_of(const path_record *rec, int which, long lo, long hi, int *out, char *why, size_t whylen)
{
    long v;
    if (!rec->seen[which])
        return fault_at(why, whylen, "the plan record has no %s", setting_names[which]);
    if (parse_number(rec->value[which].c_str(), lo, hi, &v) < 0)
        return fault_at(why, whylen, "%s \"%s\" is not from %ld to %ld", setting_names[which],
                        rec->value[which].c_str(), lo, hi);
    *out = (int)v;
    return 0;
}

static const char *const axis_names[2] = {"real", "imaginary"};

// A GEOMETRIC axis from its first and _LAST bounds, as the server derives
// it: two widths of one sign, non-zero and unequal.
static int geometric_axis(const double b[4], int frames, int axis, zoom_path *z, char *why, size_t whylen)
{
    double w = b[1] - b[0], w_last = b[3] - b[2];
    double ratio = 0;
    if (w != 0 && w_last != 0 && w != w_last && (w > 0) == (w_last > 0))
        ratio = ratio_root(w_last / w, frames);
    if (ratio == 0 || ratio == 1)
        return fault_at(why, whylen,
                        "the frames are not a steady zoom: the %s axis keeps its width, or flips or "
                        "loses it, so it moves in equal steps",
                        axis_names[axis]);
    z->ratio[axis] = ratio;
    z->fixed[axis] = (b[2] - b[0]) / (w - w_last);
    return 0;
}

static int deep_path(const path_record *rec, const double first[4], zoom_path *z, char *why, size_t whylen)
{
    if (!rec->seen[SET_CENTER_REAL] || !rec->seen[SET_CENTER_IMAGINARY] || !rec->seen[SET_LAST_WIDTH])
        return fault_at(why, whylen, "CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH come together");
    double center[2] = {0, 0};
    if (number_of(rec, SET_CENTER_REAL, &center[0], why, whylen) < 0 ||
        number_of(rec, SET_CENTER_IMAGINARY, &center[1], why, whylen) < 0)
        return -1;
    wide_number last;
    double w0 = fabs(first[1] - first[0]);
    if (parse_wide(rec->value[SET_LAST_WIDTH].c_str(), &last) < 0 || w0 == 0 ||
        !below(last, wide(w0)))
        return fault_at(why, whylen, "LAST_WIDTH \"%s\" is not a positive number below the first width",
                        rec->value[SET_LAST_WIDTH].c_str());
    if (z->frames < 2)
        return fault_at(why, whylen, "a deep plan needs 2 frames at least");
    wide_number shrink = times(last, wide(1 / w0));
    double ratio = wide_root(shrink, z->frames - 1);
    // The whole zoom's factor, for the fixed point: 0 where it is too
    // small for a double, as it is then for the difference it makes.
    double all = shrink.e > -1060 ? ldexp(shrink.m, (int)shrink.e) : 0;
    for (int axis = 0; axis < 2; axis++) {
        double start = first[2 * axis], end = first[2 * axis + 1];
        double middle = start + (end - start) / 2;
        z->ratio[axis] = ratio;
        z->fixed[axis] = (center[axis] - middle) / ((1 - all) * (end - start)) + 0.5;
    }
    return 0;
}

static int zoom_path_of(const path_record *rec, zoom_path *z, char *why, size_t whylen)
{
    if (count_of(rec, SET_WIDTH, 1, FRAME_SIDE_MAX, &z->width, why, whylen) < 0 ||
        count_of(rec, SET_HEIGHT, 1, FRAME_SIDE_MAX, &z->height, why, whylen) < 0 ||
        count_of(rec, SET_FRAMES, 1, INT_MAX, &z->frames, why, whylen) < 0)
        return -1;
    double first[4];
    for (int i = 0; i < 4; i++)
        if (number_of(rec, SET_REAL_START + i, &first[i], why, whylen) < 0)
            return -1;
    if (rec->seen[SET_CENTER_REAL] || rec->seen[SET_CENTER_IMAGINARY] || rec->seen[SET_LAST_WIDTH])
        return deep_path(rec, first, z, why, whylen);

    if (!rec->seen[SET_ZOOM])
        return fault_at(why, whylen, "the plan record has no ZOOM");
    if (strcasecmp(rec->value[SET_ZOOM].c_str(), "GEOMETRIC") != 0)
        return fault_at(why, whylen,
                        "the frames are not a steady zoom: ZOOM %s moves the view in equal steps; "
                        "frames between need ZOOM GEOMETRIC or a deep plan",
                        rec->value[SET_ZOOM].c_str());
    double last[4];
    for (int i = 0; i < 4; i++)
        if (number_of(rec, SET_REAL_START_LAST + i, &last[i], why, whylen) < 0)
            return -1;
    for (int axis = 0; axis < 2; axis++) {
        const double b[4] = {first[2 * axis], first[2 * axis + 1], last[2 * axis], last[2 * axis + 1]};
        if (geometric_axis(b, z->frames, axis, z, why, whylen) < 0)
            return -1;
    }
    // One frame then covers the view between in one direction only.
    if ((z->ratio[0] < 1) != (z->ratio[1] < 1))
        return fault_at(why, whylen,
                        "the frames are not a steady zoom: one axis narrows while the other widens");
    return 0;
}

// The settings of the record at `record`. 0, or -1 with the reason.
static int read_record(const char *record, path_record *rec, char *why, size_t whylen)
{
    char err[128];
    long long size;
    int fd = open_regular(record, &size, err, sizeof err);
    if (fd < 0)
        return fault_at(why, whylen, "cannot open the plan record: %s", err);
    // A record is a few lines; a deep plan's centre may have many digits.
    if (size > (1 << 20)) {
        close(fd);
        return fault_at(why, whylen, "%lld bytes is too long for a plan record", size);
    }
    std::string text((size_t)size, '\0');
    int failed = read_up_to(fd, &text[0], text.size()) != (long)text.size();
    close(fd);
    if (failed)
        return fault_at(why, whylen, "cannot read the plan record");
    read_settings(text, rec);
    return 0;
}

int read_zoom_path(const char *record, zoom_path *z, char *why, size_t whylen)
{
    *z = zoom_path{};
    path_record rec = {};
    if (read_record(record, &rec, why, whylen) < 0)
        return -1;
    return zoom_path_of(&rec, z, why, whylen);
}

int plan_frame_format(const char *dir)
{
    std::string record = std::string(dir) + "/" PLAN_RECORD_NAME;
    path_record rec = {};
    char why[256];
    if (read_record(record.c_str(), &rec, why, sizeof why) < 0 || !rec.seen[SET_FRAME_FORMAT])
        return FRAME_GIF;
    return strcasecmp(rec.value[SET_FRAME_FORMAT].c_str(), "PNG") == 0 ? FRAME_PNG : FRAME_GIF;
}
