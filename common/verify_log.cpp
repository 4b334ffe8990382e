// Reading the record of frame checks: one state per frame, built by
// applying its lines in order.
#include "verify_log.h"

#include <cstdio>
#include <cstring>

// Looks a frame up without creating it, as frames[n] would.
static verify_frame *known(verify_log *v, int n)
{
    auto it = v->frames.find(n);
    return it == v->frames.end() ? nullptr : &it->second;
}

int verify_log_apply(verify_log *v, const char *line)
{
    char kind = 0, text[64];
    int n = -1, x = -1, used = 0;
    // %n stores how far the scan got, and only once the fields before it have matched, so
    // line[used] is read last; anything left over there refuses the line.
    if (sscanf(line, "u %d %63s %d%n", &n, text, &x, &used) == 3 && n >= 0 && !line[used]) {
        verify_frame &f = v->frames[n];
        // A plain frame keeps its latest upload alone; in other states uploads pile up in order,
        // and back() is the newest.
        if (f.state == VFRAME_PLAIN)
            f.uploads.clear();
        f.uploads.push_back({text, x});
        v->opened.erase(n);
        return 0;
    }
    if (sscanf(line, "b %63s%n", text, &used) == 1 && !line[used]) {
        v->barred.insert(text);
        return 0;
    }
    // Tried before the general form below, which takes a single number and would refuse the second
    // one. The frame must have differed, so repeating the record is refused.
    if (sscanf(line, "k %d %d%n", &n, &x, &used) == 2 && !line[used]) {
        verify_frame *f = known(v, n);
        if (!f || f->state != VFRAME_DIFFERED || (x != 1 && x != 2))
            return -1;
        f->state = VFRAME_VERIFIED;
        if (!f->uploads.empty())
            v->checked.insert(f->uploads.back().address);
        return 0;
    }
    if (sscanf(line, "%c %d%n", &kind, &n, &used) != 2 || line[used] || n < 0)
        return -1;
    // Needs no known frame. Erasing the entry drops its uploads, so w, s or v is refused until a
    // new u.
    if (kind == 'o') {
        v->frames.erase(n);
        v->opened.insert(n);
        return 0;
    }
    verify_frame *f = known(v, n);
    if (!f || f->uploads.empty())
        return -1;
    switch (kind) {
    case 'w':
        f->state = VFRAME_WAITING;
        v->checked.insert(f->uploads.back().address);
        return 0;
    case 's':
        f->state = VFRAME_DIFFERED;
        v->checked.insert(f->uploads.back().address);
        return 0;
    case 'v':
        f->state = VFRAME_VERIFIED;
        v->checked.insert(f->uploads.back().address);
        return 0;
    default:
        return -1;
    }
}

int verify_log_replay(verify_log *v, const std::string &text)
{
    int bad = 0;
    size_t at = 0;
    for (;;) {
        // For "w 7\nv" the first line is applied and `at` stops at 4; the cut "v" is neither
        // applied nor counted as bad.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(at, end - at);
        bad += verify_log_apply(v, line.c_str()) < 0;
        at = end + 1;
    }
    v->whole_bytes = (long)at;
    return bad;
}

int verify_log_count(const verify_log *v, verify_frame_state a, verify_frame_state b)
{
    int count = 0;
    // A frame has one state, so passing the same state twice counts it once.
    for (const auto &f : v->frames)
        count += f.second.state == a || f.second.state == b;
    return count;
}
