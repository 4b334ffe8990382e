// zorvik_status's ledger reader over any bytes: every frame is counted once
// in the state its byte says, the lines' first frames are frames they
// really hold, and the report can be made from whatever was read.
#include "fuzz_check.h"
#include "zorvik_tools.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int maxconn = 1 + data[0] % LEDGER_LINES;
    const uint8_t *ledger = data + 1;
    const size_t n = size - 1;
    FILE *in = n ? fmemopen((void *)ledger, n, "rb") : fopen("/dev/null", "rb");
    FUZZ_CHECK(in);
    static ledger_tally t;
    char err[256];
    int r = tally_stream(in, maxconn, &t, err, sizeof err);
    fclose(in);
    FUZZ_CHECK(r == (n == 0 ? -1 : 0));
    if (r < 0)
        return 0;

    long count[256] = {};
    for (size_t i = 0; i < n; i++)
        count[ledger[i]]++;
    FUZZ_CHECK(t.total == (long)n);
    FUZZ_CHECK(t.done == count[LEDGER_DONE] && t.open == count[LEDGER_OPEN]);
    FUZZ_CHECK(t.done + t.open + t.held + t.invalid == t.total);
    long held = 0;
    for (int line = 0; line < LEDGER_LINES; line++) {
        FUZZ_CHECK(t.line_frames[line] == (line < maxconn ? count[line] : 0));
        held += t.line_frames[line];
        if (t.line_frames[line] == 0) {
            FUZZ_CHECK(t.line_frame[line] == -1);
            continue;
        }
        // The first frame the line holds: its byte, and none before it.
        const long first = t.line_frame[line];
        FUZZ_CHECK(first >= 0 && first < t.total && ledger[first] == line);
        for (long i = 0; i < first; i++)
            FUZZ_CHECK(ledger[i] != line);
    }
    FUZZ_CHECK(held == t.held);
    if (t.invalid == 0) {
        FUZZ_CHECK(t.first_invalid == -1);
    } else {
        const long first = t.first_invalid;
        FUZZ_CHECK(first >= 0 && first < t.total);
        FUZZ_CHECK(ledger[first] >= maxconn && ledger[first] < LEDGER_DONE);
        for (long i = 0; i < first; i++)
            FUZZ_CHECK(ledger[i] < maxconn || ledger[i] >= LEDGER_DONE);
    }

    std::string text = status_text("frames/frames.dat", &t, 1, 0.5);
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    return 0;
}
