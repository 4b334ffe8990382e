// The worker threads and the life of a connection.
//
// Every connection has one owner. init, on the main thread, takes a free
// line of the table under table_lock, fills the line's record, sends the
// greeting and posts the record to worker k = line % WORKERS, which owns it
// from then on: it reads the line's input, runs its commands, sends its
// replies and ends it. No other thread writes a connected record. The sync
// thread, which makes finished frames lasting, posts each result (line,
// frame, done) to the frame's worker and wakes it, and the worker applies
// it to its record. A reply is queued in the record's outbox and sent as
// far as the socket takes it; while some is left the worker watches the
// socket for room, reads no further command from that line, and serves its
// other lines meanwhile; a line whose replies wait longer than
// DRAIN_BUDGET_MS is ended. Handlers return -1 when their line must end,
// and the worker's loop ends it, in one place.
#include "zorvik_server.h"
#include "line_io.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#define LINE_MAX_CHARS 512
// Unrecognized commands of one line told in full each second.
#define UNKNOWN_TOLD_MAX 50

// Never destroyed: the workers use them until the process ends, and an
// exit that destroyed them would race with the threads still running.
worker_rec (&workers)[WORKERS] = *new worker_rec[1][WORKERS];

long long steady_ms(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int flush_outbox(user_rec *u)
{
    if (u->status != LINE_CONNECTED)
        return -1;
    while (!u->outbox.empty()) {
        long n = send_some(u->sock, u->outbox.data(), u->outbox.size());
        if (n < 0) {
            // Only the owner writes a connected record's status, but init
            // reads every status under the lock.
            std::lock_guard<std::mutex> hold(table_lock);
            u->status = LINE_SEND_FAILED;
            return -1;
        }
        if (n == 0)
            break;
        u->outbox.erase(0, (size_t)n);
    }
    return 0;
}

int message(user_rec *u, const char *text)
{
    if (u->status != LINE_CONNECTED)
        return -1;
    if (u->outbox.empty())
        u->outbox_since = steady_ms();
    u->outbox += text;
    return flush_outbox(u);
}

int buffered_read(user_rec *u)
{
    if (u->rpos >= u->rlen) {
        // Never ask for more than the line can still take, so linebuf
        // cannot outgrow its 512 characters.
        ssize_t n = recv(u->sock, u->recvbuf, (size_t)(LINE_MAX_CHARS - u->llen), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A readiness report that turns out empty: nothing is lost.
            u->rlen = 0;
            u->rpos = 0;
            return 0;
        }
        u->rlen = (int)n;
        u->rpos = 0;
        if (n == 0)
            return -1;
        if (n < 0) {
            printf("Lost Connection (NULL): %d\n", u->line);
            fflush(stdout);
            u->llen = 0;
            u->rlen = 0;
            return -1;
        }
        u->recvbuf[n] = 0;
    }
    if (u->after_cr) {
        drop_pair_lf(u, u->recvbuf + u->rpos, u->rlen - u->rpos, &u->rpos);
    }
    // Scanned only up to the first line end: the pair rule is this file's,
    // since the bytes after a line may be an upload's, which are never
    // taken as the second half of a pair.
    int end = u->rpos;
    while (end < u->rlen && u->recvbuf[end] != '\n' && u->recvbuf[end] != '\r' && u->recvbuf[end] != 0)
        end++;
    int upto = end < u->rlen ? end + 1 : u->rlen;
    int r = scan_line(u->recvbuf, upto, &u->rpos, u->linebuf, &u->llen, LINE_MAX_CHARS);
    if (u->rpos == end + 1 && u->recvbuf[end] == '\r')
        u->after_cr = true;
    return r;
}

void drop_pair_lf(user_rec *u, char *bytes, int n, int *pos)
{
    // Only a CR's own LF, and only as the very next byte: a CR as the last
    // byte of one receive has its LF in the next.
    if (n <= 0)
        return;
    if (bytes[0] == '\n')
        (*pos)++;
    u->after_cr = false;
}

int take_buffered(user_rec *u, void *buf, int want)
{
    int n = u->rlen - u->rpos;
    if (n <= 0)
        return 0;
    if (n > want)
        n = want;
    memcpy(buf, u->recvbuf + u->rpos, (size_t)n);
    u->rpos += n;
    return n;
}

char *command_word(char *text)
{
    while (*text == ' ')
        text++;
    char *end = text;
    while (*end && *end != ' ')
        end++;
    *end = 0;
    return text;
}

void reap_idle(int k, int32_t now)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int line = minconn + k; line < maxconn; line += WORKERS) {
        user_rec *u = users[line];
        if (u->status != LINE_FREE || u->last_active == -1)
            continue;
        if (now - u->last_active > ZORVIK_REAP_SECONDS) {
            printf("Deallocating line %d\n", line);
            fflush(stdout);
            delete u;
            users[line] = &nulluser;
        }
    }
}

void take_posts(worker_rec *w)
{
    std::vector<user_rec *> arrived;
    std::vector<settled_frame> settled;
    std::vector<int> evictions;
    {
        std::lock_guard<std::mutex> hold(w->post_lock);
        arrived.swap(w->arrived);
        settled.swap(w->settled);
        evictions.swap(w->evictions);
    }
    for (user_rec *u : arrived) {
        assert(u->line % WORKERS == w->k && u->status != LINE_FREE);
        w->owned.push_back(u);
    }
    for (const settled_frame &s : settled) {
        auto it = std::find_if(w->owned.begin(), w->owned.end(),
                               [&s](const user_rec *u) { return u->line == s.line; });
        // A settling line is never ended, so the record is still here and
        // still holds the frame it handed over.
        assert(it != w->owned.end() && (*it)->settling && (*it)->frame == s.frame);
        if (it == w->owned.end())
            continue;
        (*it)->frame = -1;
        (*it)->settling = false;
        (*it)->round_failed = !s.done;
        (*it)->idle_since = (int32_t)time(nullptr);
    }
    for (int line : evictions) {
        // Only if it is still idle without a frame: it may have asked for
        // one since init chose it.
        for (user_rec *u : w->owned)
            if (u->line == line && u->idle_since >= 0)
                u->evicted = true;
    }
}

// The count of junk lines not told, once their second is over or the line
// ends.
static void tell_quiet_unknowns(user_rec *u, long long now)
{
    if (u->unknown_quiet == 0 || now < u->unknown_until)
        return;
    printf("%ld more unrecognized commands from line %d\n", u->unknown_quiet, u->line);
    fflush(stdout);
    u->unknown_quiet = 0;
}

// One line's turn: reads at most once, and dispatches at most one complete
// line, so lines that arrived together are taken one per pass. -1 when the
// line is to be ended.
static int serve_line(int k, user_rec *u)
{
    if (u->upload_left != 0)
        return receive_upload(u);
    int r = buffered_read(u);
    if (r <= 0)
        return r;
    u->last_active = (int32_t)time(nullptr);
    u->commanded = true;
    size_t len = strlen(u->linebuf);
    char typed[sizeof u->linebuf];
    memcpy(typed, u->linebuf, len + 1);
    char *word = command_word(u->linebuf);
    // A flood of junk lines would write some 45 bytes of log each: past
    // the first few of a second, the rest of that second's are only counted.
    long long now = steady_ms();
    tell_quiet_unknowns(u, now);
    int known = known_command(word);
    if (!known && now >= u->unknown_until) {
        u->unknown_until = now + 1000;
        u->unknown_told = 0;
    }
    if (!known && u->unknown_told >= UNKNOWN_TOLD_MAX) {
        u->unknown_quiet++;
    } else {
        if (!known)
            u->unknown_told++;
        printf("Read in: %d bytes on thread %d.\n", (int)len, k);
        printf("%d typed: %s\n", u->line, typed);
        printf("command=%s\n", word);
        fflush(stdout);
    }
    r = dispatch_command(u, word);
    u->idle_since = u->frame < 0 && u->upload_left == 0 ? u->last_active : -1;
    return r;
}

static void end_line(worker_rec *w, user_rec *u)
{
    tell_quiet_unknowns(u, u->unknown_until);
    w->owned.erase(std::find(w->owned.begin(), w->owned.end(), u));
    kill_user(u);
}

void chat(int k)
{
    worker_rec *w = &workers[k];
    int32_t last_reap = (int32_t)time(nullptr);
    for (;;) {
        if ((int32_t)time(nullptr) - last_reap > ZORVIK_REAP_SECONDS) {
            reap_idle(k, (int32_t)time(nullptr));
            last_reap = (int32_t)time(nullptr);
        }
        take_posts(w);

        // The wake-up is always watched: a line init has just given this
        // thread is served now, not after the timeout. poll, unlike select,
        // watches a descriptor of any number.
        struct pollfd watch[MAX_LINES / WORKERS + 2];
        user_rec *recs[MAX_LINES / WORKERS + 1];
        watch[0] = {w->wake_fd, POLLIN, 0};
        int watched = 0, pending = 0;
        for (user_rec *u : w->owned) {
            // A settling line's next command waits until its frame is on
            // disk; the sync thread's post wakes this thread then.
            if (u->settling)
                continue;
            recs[watched] = u;
            // A line with replies still queued is watched for room alone:
            // its next command waits until they are gone.
            watch[++watched] = {u->sock, (short)(u->outbox.empty() ? POLLIN : POLLOUT), 0};
            if ((u->outbox.empty() && u->rpos < u->rlen) || u->evicted)
                pending = 1;
        }
        if (poll(watch, (nfds_t)watched + 1, pending ? 0 : 1000) < 0) {
            if (errno == EINTR)
                printf("Problem with select\n");
            else
                printf("not EINTR %d\n", k);
            fflush(stdout);
            // Nothing is known to be ready: serve only the lines that still
            // hold bytes.
            for (int i = 0; i <= watched; i++)
                watch[i].revents = 0;
        }
        if (watch[0].revents)
            drain_wake(k);

        long long now = steady_ms();
        for (int i = 0; i < watched; i++) {
            user_rec *u = recs[i];
            int r = 0;
            if (u->status != LINE_CONNECTED) {
                r = -1;
            } else if (u->evicted) {
                printf("Line %d, idle without a frame, is taken for a newcomer.\n", u->line);
                r = -1;
            } else if (!u->commanded && now - u->greeted_ms > FIRST_COMMAND_MS) {
                printf("Line %d sent no command in %d s after its greeting; ending it.\n", u->line,
                       FIRST_COMMAND_MS / 1000);
                r = -1;
            } else if (!u->outbox.empty()) {
                if (watch[i + 1].revents)
                    r = flush_outbox(u);
                if (r == 0 && !u->outbox.empty() && now - u->outbox_since > DRAIN_BUDGET_MS) {
                    printf("Line %d has not taken its replies in %d s; ending it.\n", u->line,
                           DRAIN_BUDGET_MS / 1000);
                    r = -1;
                }
            } else if (u->rpos < u->rlen || watch[i + 1].revents) {
                r = serve_line(k, u);
            }
            if (r < 0 || u->status != LINE_CONNECTED)
                end_line(w, u);
            else
                tell_quiet_unknowns(u, now);
        }
    }
}
