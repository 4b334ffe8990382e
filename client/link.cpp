// The connection's reads and writes, each bounded in time: the reply reader
// that assembles the server's lines, the requests, and the sends of an
// upload.
#include "zorvik_client.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

char myString[513];
int lptr;
int lr;
int ptr;
int read_wait_ms = 10000;
int stall_limit_ms = 60000;
link_fault link_given_up = LINK_OK;

static const int max_line = REPLY_LINE_MAX;
static const int chunk_size = 1024;

static long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Sends every byte or reports -1; a partial send is never taken for a whole
// one. The sends don't block: each waits for room with poll, so a server
// that takes no byte for stall_limit_ms can't hold the client, and a signal
// doesn't restart that time. A stall sets link_given_up.
int send_all(int sock, const char *bytes, size_t n)
{
    long last_progress = now_ms();
    while (n > 0) {
        ssize_t sent = send(sock, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            n -= (size_t)sent;
            last_progress = now_ms();
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;
        long left = last_progress + stall_limit_ms - now_ms();
        if (left <= 0) {
            link_given_up = LINK_SEND_STALLED;
            return -1;
        }
        pollfd p = {sock, POLLOUT, 0};
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

// The line for an upload whose send failed because the server stopped
// taking data. A connection that failed outright is told once, by the line
// that ends the run.
void report_upload_stop(void)
{
    if (link_given_up == LINK_SEND_STALLED)
        puts("Upload stopped: the server took no data for 60 s.");
}

int read_buffer(int sock, char *buf)
{
    int empty_waits = 0;
    // When this call received the first byte of its line; -1 before that.
    // Data resets the empty waits, so without this a server sending a byte
    // now and then would hold the read for ever.
    long line_began = -1;

    buf[0] = 0;
    for (;;) {
        bool received = false;
        if (lr >= lptr) {
            int wait = read_wait_ms;
            if (line_began >= 0) {
                long left = line_began + stall_limit_ms - now_ms();
                if (left <= 0) {
                    puts("No complete reply line 60 s after its first byte; giving up the connection.");
                    link_given_up = LINK_LINE_STALLED;
                    buf[0] = 0;
                    return -1;
                }
                if (left < wait)
                    wait = (int)left;
            }
            pollfd p = {sock, POLLIN, 0};
            int ready = poll(&p, 1, wait);
            if (ready < 0 && errno != EINTR) {
                buf[0] = 0;
                return -1;
            }
            // A wait cut short by the line's bound is no empty wait: the
            // check above reports it.
            if (ready == 0 && wait < read_wait_ms)
                continue;
            // A wait cut short by a signal found the socket not readable, so
            // it counts as an empty wait: restarting it instead would let a
            // steady stream of signals hold the read open for ever.
            if (ready <= 0) {
                if (++empty_waits == 5) {
                    puts("Problem reading from socket.");
                    link_given_up = LINK_SILENT;
                    buf[0] = 0;
                    return -1;
                }
                continue;
            }
            ssize_t got = recv(sock, myString, (size_t)(max_line - ptr), 0);
            if (got < 0 && errno == EINTR)
                continue;
            lptr = (int)got;
            lr = 0;
            if (got == 0) {
                myString[0] = 0;
                buf[0] = 0;
                return -1;
            }
            if (got < 0) {
                ptr = 0;
                lptr = 0;
                buf[0] = 0;
                return -1;
            }
            myString[got] = 0;
            received = true;
            if (line_began < 0)
                line_began = now_ms();
        }

        int before = ptr;
        bool ended = false;
        while (lr < lptr && ptr < max_line) {
            unsigned char c = (unsigned char)myString[lr++];
            if (c == 0 || c == '\n' || c == '\r') {
                ended = true;
                break;
            }
            if (c == 8 || c == 127) {
                if (ptr > 0)
                    ptr--;
            } else if ((c >= 32 && c <= 126) || (c >= 128 && c <= 254)) {
                buf[ptr++] = (char)c;
            }
        }
        if ((ended && ptr > 0) || ptr >= max_line) {
            buf[ptr] = 0;
            ptr = 0;
            // Both bytes of a CR LF (or LF CR ...) pair that came together
            // end this one line, not a second empty one.
            if (lr < lptr && (myString[lr] == '\r' || myString[lr] == '\n'))
                lr++;
            return 1;
        }
        if (!received)
            continue;
        // Only a receive that lengthens the line is data. Empty lines and
        // runs of editing or control bytes count as empty waits, or an
        // endless stream of them would hold the read for ever.
        if (ptr > before) {
            empty_waits = 0;
        } else if (++empty_waits == 5) {
            puts("Problem reading from socket.");
            link_given_up = LINK_SILENT;
            buf[0] = 0;
            return -1;
        }
    }
}

int send_request(int sock, const char *text)
{
    long deadline = now_ms() + stall_limit_ms;
    pollfd p = {sock, POLLOUT, 0};
    int ready;
    do {
        long left = deadline - now_ms();
        ready = poll(&p, 1, left > 0 ? (int)left : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        puts("Problem with select");
        return -1;
    }
    // A lost connection shows at the read of the reply, which ends the run.
    if (ready > 0 && (send_all(sock, text, strlen(text)) == 0 || link_given_up != LINK_SEND_STALLED))
        return 0;
    puts("The server took no request for 60 s; giving up the connection.");
    link_given_up = LINK_SEND_STALLED;
    return -1;
}
int send_image(int sock, FILE *in, long length, char *chunk)
{
    while (length > 0) {
        size_t want = length < chunk_size ? (size_t)length : (size_t)chunk_size;
        size_t got = fread(chunk, 1, want, in);
        if (got == 0) {
            puts("Upload stopped: image.gif ended before its last byte.");
            return -1;
        }
        length -= (long)got;
        if (send_all(sock, chunk, got) == -1) {
            report_upload_stop();
            return -1;
        }
    }
    return 0;
}
