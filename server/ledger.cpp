// The frame ledger while the server runs: "frames/frames.dat", one byte per
// frame, LEDGER_OPEN, LEDGER_DONE, or the number of the line that holds it.
// The server works on a copy in memory and writes every change to the file
// at once, so a restart loses nothing. Done bytes are written, and synced
// after the frames' files, by ledger_sync.cpp.
//
// Every routine here runs under ledger_lock (the line-level wrappers take
// it).
#include "zorvik_server.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <unistd.h>

ledger_rec ledger;
std::mutex ledger_lock;

// 0, or -1 when the disk refused the byte. A held or open byte the disk
// refuses is not retried: it leaves the frame open or held on disk, and the
// next start opens held frames again, so it costs one render at most. A
// done byte it refuses is a frame not done (ledger_mark_done).
static int write_byte(ledger_rec *l, int n, unsigned char value)
{
    l->bytes[n] = value;
    ssize_t r;
    while ((r = pwrite(l->fd, &value, 1, n)) < 0 && errno == EINTR)
        ;
    return r == 1 ? 0 : -1;
}

void ledger_write_byte(ledger_rec *l, int n, unsigned char value)
{
    (void)write_byte(l, n, value);  // see write_byte
}

// The next open frame from the cursor on, or -1: upward from it, or with
// ORDER LAST downward from just below it.
static int next_open(ledger_rec *l)
{
    // Frames done ahead of the open ones are passed over once, at memory
    // speed.
    if (l->highest_first) {
        const void *open = l->cursor > 0 ? memrchr(l->bytes, LEDGER_OPEN, (size_t)l->cursor) : nullptr;
        l->cursor = open ? (int)((const unsigned char *)open - l->bytes) : 0;
        return open ? l->cursor : -1;
    }
    const void *open = l->cursor < l->limit
                           ? memchr(l->bytes + l->cursor, LEDGER_OPEN, (size_t)(l->limit - l->cursor))
                           : nullptr;
    l->cursor = open ? (int)((const unsigned char *)open - l->bytes) : l->limit;
    return l->cursor < l->limit ? l->cursor++ : -1;
}

int ledger_claim(ledger_rec *l, int line)
{
    int n = -1;
    if (!l->given_back.empty()) {
        // Every open frame behind the cursor is in given_back (or waits in
        // at_back), so its first in the order is the first of all.
        auto first = l->highest_first ? std::prev(l->given_back.end()) : l->given_back.begin();
        n = *first;
        l->given_back.erase(first);
    } else {
        n = next_open(l);
    }
    if (n < 0 && !l->at_back.empty()) {
        n = l->at_back.front();
        l->at_back.pop_front();
    }
    if (n >= 0)
        (void)write_byte(l, n, (unsigned char)line);  // see write_byte
    return n;
}

// Whether frame n lies where the cursor has passed already.
static int behind_cursor(const ledger_rec *l, int n)
{
    return l->highest_first ? n >= l->cursor : n < l->cursor;
}

void ledger_give_back(ledger_rec *l, int n)
{
    if (verify_takes_back(l, n))
        return;
    (void)write_byte(l, n, LEDGER_OPEN);  // see write_byte
    // A frame whose file could not be written would stop every client that
    // takes it; it waits until nothing else is open.
    if (l->unwritable.erase(n))
        l->at_back.push_back(n);
    else if (behind_cursor(l, n))
        l->given_back.insert(n);
}

void ledger_reopen(ledger_rec *l, int n)
{
    if (l->bytes[n] < LEDGER_DONE)
        return;
    if (l->bytes[n] == LEDGER_DONE && n < l->limit)
        l->done--;
    ledger_write_byte(l, n, LEDGER_OPEN);
    if (behind_cursor(l, n))
        l->given_back.insert(n);
}

int ledger_mark_done(ledger_rec *l, int n)
{
    if (l->bytes[n] == LEDGER_DONE)
        return 0;
    return write_byte(l, n, LEDGER_DONE) == 0 ? 1 : -1;
}

int ledger_count_done(ledger_rec *l, int n)
{
    l->unwritable.erase(n);
    if (n >= l->limit)
        return 0;
    l->done++;
    return l->done == l->limit;
}

int ledger_complete(ledger_rec *l, int n)
{
    if (ledger_mark_done(l, n) > 0)
        return ledger_count_done(l, n);
    l->unwritable.erase(n);
    return 0;
}

int claim_frame(user_rec *u)
{
    std::lock_guard<std::mutex> hold(ledger_lock);
    int n = verify_claim(&ledger, u);
    // A frame waiting for its check goes out only through verify_claim.
    if (n < 0)
        do
            n = ledger_claim(&ledger, u->line);
        while (n >= 0 && verify_skip(&ledger, n));
    if (n >= 0)
        u->frame = n;
    return n;
}

void release_frame(user_rec *u)
{
    if (u->frame < 0)
        return;
    std::lock_guard<std::mutex> hold(ledger_lock);
    ledger_give_back(&ledger, u->frame);
    u->frame = -1;
}

void frame_unwritable(user_rec *u)
{
    if (u->frame < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        ledger.unwritable.insert(u->frame);
    }
    printf("Frame %d can't be written; every other open frame goes out before it again.\n",
           u->frame);
    fflush(stdout);
}
