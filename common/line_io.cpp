// Line assembly and bounded sends, one spelling for every program.
#include "line_io.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

int scan_line(const char *bytes, int n, int *pos, char *line, int *len, int max)
{
    int ended = 0;
    while (*pos < n && *len < max) {
        unsigned char c = (unsigned char)bytes[(*pos)++];
        if (c == '\n' || c == '\r' || c == 0) {
            ended = 1;
            break;
        }
        if (c == 0x7F || c == 0x08) {
            if (*len > 0)
                (*len)--;
        } else if (c >= 0x20 && c != 0xFF) {
            line[(*len)++] = (char)c;
        }
    }
    if ((!ended || *len == 0) && *len < max)
        return 0;
    line[*len] = 0;
    *len = 0;
    // A line-end pair in one receive ends one line, not a line and an
    // empty one; the pair's second byte is only looked for among the bytes
    // already here.
    if (*pos < n && (bytes[*pos] == '\n' || bytes[*pos] == '\r'))
        (*pos)++;
    return 1;
}

long send_some(int sock, const char *bytes, size_t n)
{
    for (;;) {
        ssize_t sent = send(sock, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            return (long)sent;
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
}

static long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int send_within(int sock, const char *bytes, size_t n, int stall_ms, int *stalled)
{
    // The time runs from the last byte the socket took, so a slow but
    // steady peer is served to the end, and a signal doesn't restart it.
    long last_progress = now_ms();
    while (n > 0) {
        long sent = send_some(sock, bytes, n);
        if (sent < 0)
            return -1;
        if (sent > 0) {
            bytes += sent;
            n -= (size_t)sent;
            last_progress = now_ms();
            continue;
        }
        long left = last_progress + stall_ms - now_ms();
        if (left <= 0) {
            if (stalled)
                *stalled = 1;
            return -1;
        }
        pollfd p = {sock, POLLOUT, 0};
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}
