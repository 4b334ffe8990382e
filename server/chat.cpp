// The four worker threads: each watches its quarter of the lines with one
// select per turn, assembles input lines and hands them to the commands,
// and now and then frees the records of lines long idle.
#include "zorvik_server.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <sys/socket.h>

#define LINE_MAX_CHARS 512
#define SELECT_MAX 64

int scan_line(user_rec *u)
{
    int terminated = 0;
    while (u->rpos < u->rlen && u->llen < LINE_MAX_CHARS) {
        unsigned char c = (unsigned char)u->recvbuf[u->rpos++];
        if (c == '\n' || c == '\r' || c == 0) {
            terminated = 1;
            break;
        }
        if (c == 0x7F || c == 0x08) {
            if (u->llen > 0)
                u->llen--;
        } else if (c >= 0x20 && c != 0xFF) {
            u->linebuf[u->llen++] = (char)c;
        }
    }
    if ((terminated && u->llen > 0) || u->llen >= LINE_MAX_CHARS) {
        u->linebuf[u->llen] = 0;
        u->llen = 0;
        // A line-end pair in one receive ends one line, not a line and an
        // empty one; the pair's second byte is only looked for among the
        // bytes already here.
        if (u->rpos < u->rlen && (u->recvbuf[u->rpos] == '\n' || u->recvbuf[u->rpos] == '\r'))
            u->rpos++;
        return 1;
    }
    return 0;
}

int buffered_read(int line)
{
    user_rec *u = users[line];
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
            printf("Lost Connection (NULL): %d\n", line);
            fflush(stdout);
            u->llen = 0;
            u->rlen = 0;
            return -1;
        }
        u->recvbuf[n] = 0;
    }
    return scan_line(u);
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
    for (int line = minconn + k; line < maxconn; line += 4) {
        user_rec *u = users[line];
        if (u->status != 0 || u->last_active == -1)
            continue;
        if (now - u->last_active > ZORVIK_REAP_SECONDS) {
            printf("Deallocating line %d\n", line);
            fflush(stdout);
            delete u;
            users[line] = &nulluser;
        }
    }
}

// One line of the per-line pass: reads at most once, and dispatches at most
// one complete line, so lines that arrived together are taken one per pass.
static void serve_line(int k, int line, user_rec *u)
{
    if (u->upload_left != 0) {
        receive_upload(line);
        return;
    }
    int r = buffered_read(line);
    if (r < 0) {
        kill_user(line);
        return;
    }
    if (r == 0)
        return;
    u->last_active = (int32_t)time(nullptr);
    printf("Read in: %d bytes on thread %d.\n", (int)strlen(u->linebuf), k);
    printf("%d typed: %s\n", line, u->linebuf);
    fflush(stdout);
    char *word = command_word(u->linebuf);
    printf("command=%s\n", word);
    fflush(stdout);
    dispatch_command(line, word);
}

void chat(int k)
{
    int32_t last_reap = (int32_t)time(nullptr);
    for (;;) {
        if ((int32_t)time(nullptr) - last_reap > ZORVIK_REAP_SECONDS) {
            reap_idle(k, (int32_t)time(nullptr));
            last_reap = (int32_t)time(nullptr);
        }

        fd_set readable;
        FD_ZERO(&readable);
        // The wake-up is always watched: a line init has just given this
        // thread is served now, not after the timeout.
        FD_SET(wake_fd[k], &readable);
        int watched = 0, highest = wake_fd[k], pending = 0;
        // The thread's connected lines, taken under one hold of the lock
        // for the whole turn: while a record is connected only this thread
        // ends it, and one it ends keeps its record (its last_active is now,
        // far from the reaper's reach), so the list stays sound to the end
        // of the pass.
        int lines[MAX_LINES / WORKERS + 1];
        user_rec *recs[MAX_LINES / WORKERS + 1];
        int connected = 0;
        {
            std::lock_guard<std::mutex> hold(table_lock);
            for (int line = k; line < maxconn; line += WORKERS) {
                user_rec *u = users[line];
                if (u->status != 1)
                    continue;
                lines[connected] = line;
                recs[connected++] = u;
                if (u->rpos < u->rlen)
                    pending = 1;
                // A socket past FD_SETSIZE would be written outside the set.
                if (u->sock >= FD_SETSIZE || watched >= SELECT_MAX)
                    continue;
                FD_SET(u->sock, &readable);
                watched++;
                if (u->sock > highest)
                    highest = u->sock;
            }
        }
        struct timeval timeout;
        timeout.tv_sec = pending ? 0 : 1;
        timeout.tv_usec = pending ? 1 : 0;
        if (select(highest + 1, &readable, nullptr, nullptr, &timeout) < 0) {
            int err = errno;
            printf("yes %d\n", err);
            if (err == EINTR)
                printf("Problem with select\n");
            else
                printf("not EINTR %d\n", k);
            fflush(stdout);
            // The set is undefined after a failure: serve only the lines
            // that still hold bytes.
            FD_ZERO(&readable);
        }
        if (FD_ISSET(wake_fd[k], &readable))
            drain_wake(k);

        for (int i = 0; i < connected; i++) {
            user_rec *u = recs[i];
            // Ended earlier in this pass. One ended and taken again by a
            // new client reads as connected, and its socket is the new one.
            if (u->status != 1)
                continue;
            // A socket that select cannot watch is tried on every pass;
            // its non-blocking receive tells whether anything came.
            int ready = u->sock >= FD_SETSIZE || FD_ISSET(u->sock, &readable);
            if (u->rpos < u->rlen || ready)
                serve_line(k, lines[i], u);
        }
    }
}
