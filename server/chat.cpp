// The four worker threads: each watches its quarter of the lines with one
// poll per turn, assembles input lines and hands them to the commands,
// and now and then frees the records of lines long idle.
#include "zorvik_server.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#define LINE_MAX_CHARS 512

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

        // The wake-up is always watched: a line init has just given this
        // thread is served now, not after the timeout. poll, unlike select,
        // watches a descriptor of any number.
        struct pollfd watch[MAX_LINES / WORKERS + 2];
        watch[0] = {wake_fd[k], POLLIN, 0};
        int pending = 0;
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
                // A settling line's next command waits until its frame is
                // on disk; the sync thread wakes this one then.
                if (u->status != LINE_CONNECTED || u->settling)
                    continue;
                lines[connected] = line;
                recs[connected] = u;
                watch[++connected] = {u->sock, POLLIN, 0};
                if (u->rpos < u->rlen)
                    pending = 1;
            }
        }
        if (poll(watch, (nfds_t)connected + 1, pending ? 0 : 1000) < 0) {
            int err = errno;
            printf("yes %d\n", err);
            if (err == EINTR)
                printf("Problem with select\n");
            else
                printf("not EINTR %d\n", k);
            fflush(stdout);
            // Nothing is known to be ready: serve only the lines that still
            // hold bytes.
            for (int i = 0; i <= connected; i++)
                watch[i].revents = 0;
        }
        if (watch[0].revents)
            drain_wake(k);

        for (int i = 0; i < connected; i++) {
            user_rec *u = recs[i];
            // Ended earlier in this pass. One ended and taken again by a
            // new client reads as connected, and its socket is the new one;
            // a readiness meant for the old one finds nothing to receive.
            if (u->status != LINE_CONNECTED)
                continue;
            if (u->rpos < u->rlen || watch[i + 1].revents)
                serve_line(k, lines[i], u);
        }
    }
}
