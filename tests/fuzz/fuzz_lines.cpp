// The server's line assembly, fed the input in pieces the way receives
// deliver it: the lines must be the same however the bytes are split, and
// none may be longer than 512 characters.
#include "fuzz_check.h"
#include "line_model.h"
#include "line_io.h"
#include "zorvik_server.h"

#include <cstring>

enum { line_limit = 512 };

// Runs the input through scan_line in pieces; `seed` 0 gives each receive
// as much as the line can still take, others split at pseudo-random points.
static std::vector<std::string> assemble(const uint8_t *p, size_t n, uint32_t seed)
{
    user_rec *u = new user_rec();
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        if (u->rpos >= u->rlen) {
            if (at == n)
                break;
            // A receive never asks for more than the line can still take.
            size_t room = (size_t)(line_limit - u->llen);
            size_t take = room;
            if (seed) {
                seed = seed * 1103515245u + 12345u;
                take = 1 + (seed >> 8) % room;
            }
            if (take > n - at)
                take = n - at;
            memcpy(u->recvbuf, p + at, take);
            u->recvbuf[take] = 0;
            u->rlen = (int)take;
            u->rpos = 0;
            at += take;
        }
        const int before = u->rpos;
        int r = scan_line(u->recvbuf, u->rlen, &u->rpos, u->linebuf, &u->llen, line_limit);
        FUZZ_CHECK(r == 0 || r == 1);
        FUZZ_CHECK(u->rpos <= u->rlen && u->llen >= 0 && u->llen <= line_limit);
        // Every call that finds no line takes at least one byte, so the
        // worker's passes always come to the end of what was received.
        FUZZ_CHECK(r == 1 || u->rpos > before);
        if (r == 1) {
            FUZZ_CHECK(memchr(u->linebuf, 0, line_limit + 1) != nullptr);
            lines.push_back(u->linebuf);
        }
    }
    delete u;
    return lines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t seed = data[0] | 1u;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    const std::vector<std::string> want = model_lines(p, n, line_limit);
    FUZZ_CHECK(assemble(p, n, 0) == want);
    FUZZ_CHECK(assemble(p, n, seed) == want);
    for (const std::string &line : want)
        FUZZ_CHECK(!line.empty() && line.size() <= line_limit);
    return 0;
}
