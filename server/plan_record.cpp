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
#include <string>
#include <vector>

// A setting the record holds for this plan.
static int recorded(const setting *s, const plan_rec *p)
{
    if (s->record == RECORD_ALWAYS)
        return 1;
    if (s->record == RECORD_NEVER)
        return 0;
    plan_rec fallback;
    store_setting(s, s->fallback, &fallback);
    return !same_setting(s, p, &fallback);
}

int plan_record_text(const plan_rec *p, char *text, size_t size)
{
    size_t len = (size_t)snprintf(text, size,
                                  "# The plan that made the ledger beside this file.\n"
                                  "# A server started here with another plan refuses to run.\n");
    for (size_t i = 0; i < setting_count; i++) {
        const setting *s = &settings[i];
        if (!recorded(s, p))
            continue;
        if (len >= size)
            return -1;
        len += (size_t)snprintf(text + len, size - len, "%s %s\n", s->keyword, setting_text(s, p).c_str());
    }
    return len < size ? (int)len : -1;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of a record: a comment or nothing, or a keyword and its value.
// 0 read (`seen` marks the setting), -1 with what is wrong in `why`.
static int read_record_line(const char *line, size_t len, plan_rec *made, std::vector<bool> &seen, char *why,
                            size_t size)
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
    const setting *named = find_setting(std::string(line + kstart, klen).c_str());
    // A list's value is the rest of the line; any other value is one word.
    while (at < len && (!is_blank(line[at]) || (named && named->kind == SETTING_LIST)))
        at++;
    size_t vlen = at - vstart;
    while (vlen > 0 && is_blank(line[vstart + vlen - 1]))
        vlen--;
    while (at < len && is_blank(line[at]))
        at++;
    char shown[48];
    size_t n = len < 40 ? len : 40;
    for (size_t i = 0; i < n; i++)
        shown[i] = line[i] >= ' ' && line[i] <= '~' ? line[i] : '?';
    shown[n] = 0;
    std::string keyword(line + kstart, klen), value(line + vstart, vlen);
    const setting *s = at < len ? nullptr : find_setting(keyword.c_str());
    if (!s || s->record == RECORD_NEVER) {
        snprintf(why, size, "a line \"%s\" that is no setting", shown);
        return -1;
    }
    size_t i = (size_t)(s - settings);
    // A second value would leave open which of the two made the frames.
    if (seen[i]) {
        snprintf(why, size, "%s twice", s->keyword);
        return -1;
    }
    // Only what the configuration reader would take whole: it would read
    // "12x" as 12 and "abc" as 0, which no record says.
    if (vlen == 0 || !setting_takes_whole(s, value.c_str())) {
        snprintf(why, size, "%s with the value \"%.40s\"", s->keyword, value.c_str());
        return -1;
    }
    store_setting(s, value.c_str(), made);
    seen[i] = true;
    return 0;
}

// The record is only ever written whole by the server, so anything else in
// it (a line it never writes, a setting missing or twice) means the file
// was damaged or edited, and the frames beside it can't be matched to
// their plan.
int plan_record_read(const char *record, plan_rec *made, char *why, size_t size)
{
    std::vector<bool> seen(setting_count);
    *made = plan_rec{};
    for (const char *line = record; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        if (read_record_line(line, len, made, seen, why, size) < 0)
            return -1;
        line += len + (end ? 1 : 0);
    }
    size_t found = 0;
    for (size_t i = 0; i < setting_count; i++)
        found += seen[i];
    if (found == 0) {
        snprintf(why, size, "no settings at all");
        return -1;
    }
    for (size_t i = 0; i < setting_count; i++) {
        const setting *s = &settings[i];
        if (seen[i] || s->record == RECORD_NEVER)
            continue;
        if (s->record == RECORD_ALWAYS) {
            snprintf(why, size, "no %s", s->keyword);
            return -1;
        }
        // Left out because the plan that made the record had it at its default.
        store_setting(s, s->fallback, made);
    }
    return 0;
}

int plan_record_differs(const plan_rec *made, const plan_rec *p, const char *dir, char *why, size_t size)
{
    for (size_t i = 0; i < setting_count; i++) {
        const setting &s = settings[i];
        if (s.record == RECORD_NEVER || same_setting(&s, made, p))
            continue;
        std::string was_text = setting_text(&s, made), now_text = setting_text(&s, p);
        // A long value is named by its start: the line says which setting.
        const char *was = was_text.c_str(), *now = now_text.c_str();
        if (!*was)
            snprintf(why, size,
                     "The frames in %s/ were made without %s, but this plan has %s %.60s: "
                     "move %s/ away to start afresh, or take %s out.",
                     dir, s.keyword, s.keyword, now, dir, s.keyword);
        else if (!*now)
            snprintf(why, size,
                     "The frames in %s/ were made with %s %.60s, but this plan has none: "
                     "move %s/ away to start afresh, or set %s back to %.60s.",
                     dir, s.keyword, was, dir, s.keyword, was);
        else
            snprintf(why, size,
                     "The frames in %s/ were made with %s %.60s, but this plan has %s %.60s: "
                     "move %s/ away to start afresh, or set %s back to %.60s.",
                     dir, s.keyword, was, s.keyword, now, dir, s.keyword, was);
        return 1;
    }
    return 0;
}
