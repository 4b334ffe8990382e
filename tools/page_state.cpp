// What the page shows, as one reading of the ledger: the counts, the rate,
// the latest done frames and the bytes themselves. The readings are made by
// the watching loop and handed whole to the page's handlers, so a slow
// browser can never hold up the next reading.
#include "zorvik_tools.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

void note_recent(const std::string &before, const long *recent_before, int count_before,
                 const std::string &now, long *recent, int *count)
{
    long n = (long)now.size();
    int k = 0;
    // A first reading, or a ledger made afresh, tells no order: frames
    // are handed out lowest first, so the highest done ones are the latest.
    int fresh = before.empty() || before.size() != now.size();
    for (long i = 0; !fresh && i < n; i++)
        if ((unsigned char)before[i] == LEDGER_DONE && (unsigned char)now[i] != LEDGER_DONE)
            fresh = 1;
    if (fresh) {
        for (long i = n - 1; i >= 0 && k < PAGE_RECENT; i--)
            if ((unsigned char)now[i] == LEDGER_DONE)
                recent[k++] = i;
        *count = k;
        return;
    }
    // Newly done frames come first, the highest number first, then the
    // ones shown before.
    for (long i = n - 1; i >= 0 && k < PAGE_RECENT; i--)
        if ((unsigned char)now[i] == LEDGER_DONE && (unsigned char)before[i] != LEDGER_DONE)
            recent[k++] = i;
    for (int j = 0; j < count_before && k < PAGE_RECENT; j++)
        recent[k++] = recent_before[j];
    *count = k;
}

size_t last_done_from(const std::string &ledger, long n)
{
    size_t from = ledger.size();
    while (from > 0 && n > 0)
        if ((unsigned char)ledger[--from] == LEDGER_DONE)
            n--;
    return from;
}

void page_read(const char *path, int maxconn, double now, rate_window *w, const page_snapshot *prev,
               page_snapshot *next)
{
    next->readable = read_ledger_bytes(path, maxconn, &next->tally, &next->ledger, next->err,
                                       sizeof next->err) == 0;
    if (!next->readable) {
        next->ledger.clear();
        next->rate = -1;
        next->recent_count = 0;
    } else {
        rate_add(w, now, next->tally.done);
        next->rate = rate_per_second(w);
        static const std::string none;
        note_recent(prev ? prev->ledger : none, prev ? prev->recent : nullptr,
                    prev ? prev->recent_count : 0, next->ledger, next->recent, &next->recent_count);
    }
    long generation = prev ? prev->generation : 0;
    size_t size = next->ledger.size();
    size_t blocks = (size + PAGE_BLOCK - 1) / PAGE_BLOCK;
    next->block_changed.assign(blocks, generation + 1);
    int comparable = prev && prev->readable == next->readable && prev->ledger.size() == size &&
                     prev->block_changed.size() == blocks;
    int same = comparable;
    for (size_t b = 0; comparable && b < blocks; b++) {
        size_t at = b * PAGE_BLOCK, n = size - at < PAGE_BLOCK ? size - at : PAGE_BLOCK;
        if (memcmp(prev->ledger.data() + at, next->ledger.data() + at, n) == 0)
            next->block_changed[b] = prev->block_changed[b];
        else
            same = 0;
    }
    next->generation = same ? generation : generation + 1;
}

// The counts of one cell, frames lo..hi-1.
static void add_cell(std::string &s, const page_snapshot *snap, long k, long lo, long hi)
{
    const unsigned char *b = (const unsigned char *)snap->ledger.data();
    int maxconn = snap->tally.maxconn;
    long done = 0, open = 0, held = 0;
    // Counted without branches, so a cell of many frames is a plain pass.
    for (long i = lo; i < hi; i++) {
        done += b[i] == LEDGER_DONE;
        open += b[i] == LEDGER_OPEN;
        held += b[i] < maxconn;
    }
    long invalid = hi - lo - done - open - held;
    int first = -1;
    for (long i = lo; i < hi && (held > 0 || invalid > 0); i++)
        if (b[i] < LEDGER_DONE) {
            first = b[i];
            break;
        }
    add_format(s, "%s[%ld,%ld,%ld,%ld,%d]", s.back() == '[' ? "" : ",", k, done, held, invalid, first);
}

std::string grid_json(const page_snapshot *snap, long run, long from, long to, long cells, long since)
{
    long total = (long)snap->ledger.size();
    if (from < 0 || to > total || from >= to) {
        from = 0;
        to = total;
        since = -1;
    }
    if (cells < 1)
        cells = 1;
    if (cells > PAGE_GRID_CELLS)
        cells = PAGE_GRID_CELLS;
    if (cells > to - from)
        cells = to - from;
    if (since > snap->generation)
        since = -1;
    std::string s;
    add_format(s, "{\"run\":%ld,\"generation\":%ld,\"from\":%ld,\"to\":%ld,\"cells\":%ld,\"since\":%ld,"
                  "\"changed\":[", run, snap->generation, from, to, cells, since);
    for (long k = 0; k < cells; k++) {
        // Cell k is frames lo..hi-1; the page works the same bounds out.
        long lo = from + (long)((long long)(to - from) * k / cells);
        long hi = from + (long)((long long)(to - from) * (k + 1) / cells);
        int moved = since < 0;
        for (long b = lo / PAGE_BLOCK; !moved && b <= (hi - 1) / PAGE_BLOCK; b++)
            moved = snap->block_changed[(size_t)b] > since;
        if (moved)
            add_cell(s, snap, k, lo, hi);
    }
    s += "]}";
    return s;
}

// A JSON string: quotes, backslashes and control bytes escaped.
static void add_json_string(std::string &s, const char *text)
{
    s += '"';
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            s += '\\';
            s += (char)*p;
        } else if (*p < 0x20) {
            add_format(s, "\\u%04x", *p);
        } else {
            s += (char)*p;
        }
    }
    s += '"';
}

std::string status_json(const char *path, const page_snapshot *snap, const std::string &more)
{
    std::string s = "{\"ledger\":";
    add_json_string(s, path);
    add_format(s, ",\"generation\":%ld", snap->generation);
    if (!snap->readable) {
        s += ",\"error\":";
        add_json_string(s, snap->err);
        s += "}\n";
        return s;
    }
    const ledger_tally *t = &snap->tally;
    add_format(s, ",\"total\":%ld,\"done\":%ld,\"held\":%ld,\"open\":%ld,\"invalid\":%ld,\"maxconn\":%d",
        t->total, t->done, t->held, t->open, t->invalid, t->maxconn);
    if (t->checked) {
        add_format(s, ",\"verified\":%ld,\"waiting\":%ld,\"barred\":", t->verified, t->waiting);
        add_json_string(s, t->barred_list);
    }
    // The same floor as the terminal's figure, so the two never disagree.
    long permille = t->done * 1000 / t->total;
    add_format(s, ",\"percent\":%ld.%ld", permille / 10, permille % 10);
    if (snap->rate >= 0)
        add_format(s, ",\"rate\":%.2f", snap->rate);
    else
        s += ",\"rate\":null";
    double left = time_left(t, snap->rate);
    char text[32];
    format_duration(left, text, sizeof text);
    s += ",\"time_left\":";
    add_json_string(s, text);
    s += ",\"latest\":[";
    for (int i = 0; i < snap->recent_count; i++)
        add_format(s, "%s%ld", i ? "," : "", snap->recent[i]);
    s += "]" + more + "}\n";
    return s;
}

int parse_listen_address(const char *text, char *addr, size_t addrlen, int *port)
{
    const char *colon = strrchr(text, ':');
    const char *digits = colon ? colon + 1 : text;
    long p;
    if (parse_number(digits, 0, 65535, &p) < 0)
        return -1;
    if (!colon) {
        snprintf(addr, addrlen, "%s", PAGE_ADDRESS);
    } else {
        size_t n = (size_t)(colon - text);
        if (n == 0 || n >= addrlen || n >= INET_ADDRSTRLEN)
            return -1;
        char host[INET_ADDRSTRLEN];
        memcpy(host, text, n);
        host[n] = '\0';
        in_addr a;
        if (inet_pton(AF_INET, host, &a) != 1)
            return -1;
        snprintf(addr, addrlen, "%s", host);
    }
    *port = (int)p;
    return 0;
}

int host_allowed(const char *host, const char *bound, const char *local,
                 const std::vector<std::string> &names)
{
    // The name is everything before a final ":PORT"; any port is the page's
    // own, since a peer can only have come in through the one it listens on.
    const char *colon = strrchr(host, ':');
    size_t n = colon && colon[1] && strspn(colon + 1, "0123456789") == strlen(colon + 1)
                   ? (size_t)(colon - host)
                   : strlen(host);
    std::string name(host, n);
    if (name.empty())
        return 0;
    int any = strcmp(bound, "0.0.0.0") == 0;
    if (name == (any ? local : bound))
        return 1;
    if (strncmp(bound, "127.", 4) == 0 && strcasecmp(name.c_str(), "localhost") == 0)
        return 1;
    for (const std::string &allowed : names)
        if (strcasecmp(name.c_str(), allowed.c_str()) == 0)
            return 1;
    return 0;
}
