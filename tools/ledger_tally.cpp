// Counting the frame ledger: one byte per frame, read while the server may
// be writing it. The server flushes every change, so one pass over the file
// is a fair picture of the moment.
#include "zorvik_tools.h"
#include "verify_log.h"
#include "whole_io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Turns the ledger's bytes into counts per state. A tally is zeroed, then fed buffer by buffer,
// with `total` doubling as the number of the next frame. The stream reader and the path readers
// share one pass, which starts the tally afresh itself; when it fails, the tally may be untouched
// or hold partial counts. After a good pass over a path, the verification record beside the ledger
// is replayed to fill the remaining fields.
void tally_start(ledger_tally *t, int maxconn)
{
    memset(t, 0, sizeof *t);
    t->first_invalid = -1;
    t->maxconn = maxconn;
    for (int line = 0; line < LEDGER_LINES; line++)
        t->line_frame[line] = -1;
}

// The open and done marks are tested before the range check, so that neither can be taken for an
// invalid byte. `total` runs on between calls: after a first buffer of 65536 bytes, the next byte
// is frame 65536.
void tally_bytes(ledger_tally *t, const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++, t->total++) {
        int b = bytes[i];
        if (b == LEDGER_OPEN) {
            t->open++;
        } else if (b == LEDGER_DONE) {
            t->done++;
        } else if (b >= t->maxconn) {
            if (t->invalid++ == 0)
                t->first_invalid = t->total;
        } else {
            t->held++;
            // Only the lowest frame is kept: a line holding frames 4 and 9 ends with line_frame 4
            // and line_frames 2.
            if (t->line_frames[b]++ == 0)
                t->line_frame[b] = t->total;
        }
    }
}

static int too_long(char *err, size_t errlen)
{
    snprintf(err, errlen, "longer than any ledger: more than %ld frames", LEDGER_FRAMES_MAX);
    return -1;
}

// The pass both readers share; `bytes` is kept only when asked for.
static int tally_into(FILE *in, int maxconn, ledger_tally *t, std::string *bytes, char *err,
                      size_t errlen)
{
    tally_start(t, maxconn);
    if (bytes)
        bytes->clear();
    unsigned char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        // The file may still grow while it is read; past the longest plan
        // it is not a ledger, and the counts stay within their types.
        if ((long)got > LEDGER_FRAMES_MAX - t->total)
            return too_long(err, errlen);
        tally_bytes(t, buf, got);
        if (bytes)
            bytes->append((const char *)buf, got);
    }
    if (ferror(in)) {
        snprintf(err, errlen, "cannot read the ledger: %s", strerror(errno));
        return -1;
    }
    // An empty ledger is refused, so after a success `total` is at least 1 and status_json can
    // divide by it.
    if (t->total == 0) {
        snprintf(err, errlen, "the ledger is empty: it holds no frames");
        return -1;
    }
    return 0;
}

int tally_stream(FILE *in, int maxconn, ledger_tally *t, char *err, size_t errlen)
{
    return tally_into(in, maxconn, t, nullptr, err, errlen);
}

static int read_into(const char *path, int maxconn, ledger_tally *t, std::string *bytes, char *err,
                     size_t errlen)
{
    char why[128];
    long long size;
    int fd = open_regular(path, &size, why, sizeof why);
    if (fd < 0) {
        snprintf(err, errlen, "cannot open the ledger: %s", why);
        return -1;
    }
    if (size > LEDGER_FRAMES_MAX) {
        close(fd);
        return too_long(err, errlen);
    }
    FILE *in = fdopen(fd, "rb");
    if (!in) {
        snprintf(err, errlen, "cannot open the ledger: %s", strerror(errno));
        close(fd);
        return -1;
    }
    int r = tally_into(in, maxconn, t, bytes, err, errlen);
    // Closes fd too, which the stream has owned since fdopen succeeded.
    fclose(in);
    if (r == 0)
        tally_checks(path, t);
    return r;
}

void tally_checks(const char *path, ledger_tally *t)
{
    const char *slash = strrchr(path, '/');
    // The slash is kept: "run/ledger" gives "run/" plus the log's name, and a bare "ledger" gives
    // the name alone, in the working directory.
    std::string record = (slash ? std::string(path, (size_t)(slash - path + 1)) : std::string()) + VERIFY_LOG_NAME;
    long long size;
    char why[128];
    // A record that cannot be opened is no error: `checked` stays 0 from tally_start, and
    // status_json leaves these counts out.
    int fd = open_regular(record.c_str(), &size, why, sizeof why);
    if (fd < 0)
        return;
    std::string text;
    char buf[65536];
    long got;
    while ((got = read_up_to(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)got);
    close(fd);
    verify_log v;
    verify_log_replay(&v, text);
    t->checked = 1;
    t->verified = verify_log_count(&v, VFRAME_VERIFIED, VFRAME_VERIFIED);
    t->waiting = verify_log_count(&v, VFRAME_WAITING, VFRAME_DIFFERED);
    t->barred = (long)v.barred.size();
    std::string list;
    for (const std::string &address : v.barred)
        list += (list.empty() ? "" : ", ") + address;
    // A long list is cut to fit, while `barred` still counts every address.
    snprintf(t->barred_list, sizeof t->barred_list, "%s", list.c_str());
}

int read_ledger(const char *path, int maxconn, ledger_tally *t, char *err, size_t errlen)
{
    return read_into(path, maxconn, t, nullptr, err, errlen);
}

int read_ledger_bytes(const char *path, int maxconn, ledger_tally *t, std::string *bytes, char *err,
                      size_t errlen)
{
    return read_into(path, maxconn, t, bytes, err, errlen);
}
