// The lines zorvik_status prints for one reading of the ledger, and the
// rate of completion behind its estimate of the time left.
#include "zorvik_tools.h"


// Turns a ledger_tally into the printed report and keeps the timings behind its estimate. A caller
// gives each reading to rate_add, asks rate_per_second for the speed and passes both tally and
// rate to status_text, which builds its lines with the other helpers. The only state between calls
// is the caller's rate_window. A rate or time of -1 means unknown, and an unknown time is printed
// as dashes. encode_progress stands apart: it uses the average since the start instead of a
// window.
void progress_bar(const ledger_tally *t, char *out, size_t outlen)
{
    // Room for the cells, two brackets and the closing null; a smaller buffer is left untouched.
    if (outlen < STATUS_BAR_WIDTH + 3)
        return;
    long total = t->total > 0 ? t->total : 1;
    // Cells are cut from the running sums, so rounding never lets the
    // done and held parts together outgrow what they cover.
    int done = (int)(t->done * STATUS_BAR_WIDTH / total);
    // With 50 cells, 33 done and 33 held of 100 give done 16 and upto 33, so 17 cells show '+'.
    int upto = (int)((t->done + t->held) * STATUS_BAR_WIDTH / total);
    int k = 0;
    out[k++] = '[';
    for (int i = 0; i < STATUS_BAR_WIDTH; i++)
        out[k++] = i < done ? '#' : i < upto ? '+' : '.';
    out[k++] = ']';
    out[k] = '\0';
}

// Rounds to the nearest second: 3725.6 becomes 3726 and prints as 1:02:06. The upper limit is
// 99999:59:59; anything beyond it, or negative, prints as dashes.
void format_duration(double seconds, char *out, size_t outlen)
{
    if (seconds < 0 || seconds > 359999999.0) {
        snprintf(out, outlen, "--:--:--");
        return;
    }
    long s = (long)(seconds + 0.5);
    snprintf(out, outlen, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

void rate_add(rate_window *w, double when, long done)
{
    // A ledger that went back (deleted and made afresh) starts a new run.
    if (w->count > 0) {
        // next is the slot to be written, so the latest reading is one before it; adding
        // RATE_SAMPLES keeps the index from going negative when next is 0.
        int last = (w->next + RATE_SAMPLES - 1) % RATE_SAMPLES;
        if (done < w->done[last])
            w->count = 0;
    }
    w->when[w->next] = when;
    w->done[w->next] = done;
    w->next = (w->next + 1) % RATE_SAMPLES;
    // Once the ring is full the count stays put, and each new reading replaces the oldest.
    if (w->count < RATE_SAMPLES)
        w->count++;
}

double rate_per_second(const rate_window *w)
{
    if (w->count < 2)
        return -1;
    int newest = (w->next + RATE_SAMPLES - 1) % RATE_SAMPLES;
    // Steps back count slots from next: with next 2 and count 2 that is slot 0, and in a full ring
    // it is next itself. This is why rate_add can start a new run by clearing count alone.
    int oldest = (w->next + RATE_SAMPLES - w->count) % RATE_SAMPLES;
    double span = w->when[newest] - w->when[oldest];
    if (span <= 0)
        return -1;
    return (double)(w->done[newest] - w->done[oldest]) / span;
}

// Nothing left gives 0 even when the rate is unknown. Otherwise 300 frames at 2.5 a second give
// 120, and a rate of 0 or below gives -1.
double time_left(const ledger_tally *t, double rate)
{
    long todo = t->total - t->done;
    return todo == 0 ? 0 : rate > 0 ? todo / rate : -1;
}

std::string status_text(const char *path, const ledger_tally *t, int watching, double rate)
{
    std::string s;
    add_format(s, "%s: %ld done, %ld held, %ld open of %ld frames\n", path, t->done, t->held, t->open,
        t->total);

    char bar[STATUS_BAR_WIDTH + 3];
    progress_bar(t, bar, sizeof bar);
    // Floor, so a run one frame short never shows 100.0%.
    long permille = t->total > 0 ? t->done * 1000 / t->total : 0;
    // 1999 of 2000 frames give 999, printed as 99.9%.
    add_format(s, "%s %3ld.%ld%%\n", bar, permille / 10, permille % 10);

    s += "held by lines:";
    int any = 0;
    for (int line = 0; line < LEDGER_LINES; line++) {
        if (t->line_frames[line] == 0)
            continue;
        add_format(s, "%s %d (frame %ld", any ? "," : "", line, t->line_frame[line]);
        // A line holds at most one frame; more is a fault worth seeing.
        if (t->line_frames[line] > 1)
            add_format(s, " and %ld more", t->line_frames[line] - 1);
        s += ")";
        any = 1;
    }
    s += any ? "\n" : " none\n";

    if (t->checked)
        add_format(s, "checks: %ld verified, %ld waiting for a check, barred: %s\n", t->verified, t->waiting,
                   t->barred ? t->barred_list : "none");

    if (t->invalid > 0)
        add_format(s, "invalid: %ld frame%s held by lines %d to 253, which the server does not have "
               "(first: frame %ld)\n",
            t->invalid, t->invalid == 1 ? "" : "s", t->maxconn, t->first_invalid);

    if (watching) {
        char left[32];
        format_duration(time_left(t, rate), left, sizeof left);
        // A rate of 0 is a real measurement and prints as 0.00, though its time left is dashes;
        // only a negative one means still measuring.
        if (rate >= 0)
            add_format(s, "rate: %.2f frames/s, time left %s\n", rate, left);
        else
            add_format(s, "rate: measuring, time left %s\n", left);
    }
    return s;
}

void encode_progress(long done, long total, double seconds, int bar, char *out, size_t outlen)
{
    char rate[32], left[32];
    double per_second = seconds > 0 && done > 0 ? done / seconds : -1;
    if (per_second < 0)
        snprintf(rate, sizeof rate, "-- frames/s");
    else
        snprintf(rate, sizeof rate, "%.1f frames/s", per_second);
    // 50 of 200 frames in 20 seconds make 2.5 a second, so the 150 left take 0:01:00.
    format_duration(per_second > 0 ? (total - done) / per_second : -1, left, sizeof left);
    if (!bar) {
        snprintf(out, outlen, "encoded %ld of %ld frames, %s, %s left", done, total, rate, left);
        return;
    }
    char cells[STATUS_BAR_WIDTH + 1];
    int full = total > 0 ? (int)(done * STATUS_BAR_WIDTH / total) : 0;
    for (int i = 0; i < STATUS_BAR_WIDTH; i++)
        cells[i] = i < full ? '#' : '.';
    cells[STATUS_BAR_WIDTH] = '\0';
    snprintf(out, outlen, "[%s] %ld of %ld frames, %s, %s left", cells, done, total, rate, left);
}
