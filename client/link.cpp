// The connection's reads and writes, each bounded in time: the reply reader
// that assembles the server's lines, the requests, and the sends of an
// upload.
#include "zorvik_client.h"

#include "line_io.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static const int chunk_size = 1024;

// A named work line (">> frame ...") is read up to WORK_LINE_MAX
// characters, every other line up to REPLY_LINE_MAX. The bound is known
// once a line's first characters are in, so those are assembled a few at a
// time: a long line of another kind is still cut at REPLY_LINE_MAX. The
// bound then holds until the line ends, whatever editing bytes do to those
// characters later, so that how the bytes were split between receives never
// changes where a line is cut.
static const char named_head[] = ">> frame ";
static const int named_head_len = (int)sizeof named_head - 1;

static int line_limit(const connection *c)
{
    return c->line_max ? c->line_max : REPLY_LINE_MAX;
}

static int scan_reply(connection *c, char *buf)
{
    while (!c->line_max && c->lr < c->lptr) {
        int upto = c->lr + (named_head_len - c->ptr);
        if (scan_line(c->myString, upto < c->lptr ? upto : c->lptr, &c->lr, buf, &c->ptr, REPLY_LINE_MAX))
            return 1;
        if (c->ptr == named_head_len)
            c->line_max = memcmp(buf, named_head, (size_t)named_head_len) == 0 ? WORK_LINE_MAX : REPLY_LINE_MAX;
    }
    if (!c->line_max || !scan_line(c->myString, c->lptr, &c->lr, buf, &c->ptr, c->line_max))
        return 0;
    c->line_max = 0;
    return 1;
}

static long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int connect_within(int sock, const sockaddr_in *addr, int limit_ms, std::string *reason)
{
    // A server behind a firewall that drops packets would otherwise hold
    // the connect for the system's two minutes of SYN retries.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        *reason = strerror(errno);
        return -1;
    }
    int err = 0;
    if (connect(sock, (const sockaddr *)addr, sizeof *addr) < 0) {
        err = errno;
        if (err == EINPROGRESS) {
            long deadline = now_ms() + limit_ms;
            pollfd p = {sock, POLLOUT, 0};
            int ready;
            do {
                long left = deadline - now_ms();
                ready = poll(&p, 1, left > 0 ? (int)left : 0);
            } while (ready < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (ready < 0)
                err = errno;
            else if (ready == 0)
                err = ETIMEDOUT;
            else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
        }
    }
    if (err == ETIMEDOUT) {
        char text[64];
        snprintf(text, sizeof text, "no answer in %g s", limit_ms / 1000.0);
        *reason = text;
        return -1;
    }
    if (err != 0) {
        *reason = strerror(err);
        return -1;
    }
    // Blocking again, as the rest of the connection's calls were written for.
    fcntl(sock, F_SETFL, flags);
    return 0;
}

void start_connection(connection *c, int sock, const client_waits *waits)
{
    memset(c, 0, sizeof *c);
    c->sock = sock;
    c->waits = *waits;
}

link_result send_all(connection *c, const char *bytes, size_t n)
{
    int stalled = 0;
    if (send_within(c->sock, bytes, n, c->waits.stall_limit_ms, &stalled) == 0)
        return LINK_OK;
    return stalled ? LINK_SEND_STALLED : LINK_FAILED;
}

// A connection that failed outright is told once, by the line that ends
// the run.
void report_upload_stop(link_result r)
{
    if (r == LINK_SEND_STALLED)
        puts("Upload stopped: the server took no data for 60 s.");
}

// What one wait for the socket, and the receive after it, brought.
enum receive_step {
    RECEIVED,        // bytes stand in myString
    WAIT_EMPTY,      // the wait ran out, or a signal cut it short
    WAIT_CUT,        // the wait ended at the line's bound, or a receive was interrupted
    LINE_OVERDUE,    // the line's bound has run out
    WAIT_FAILED,
    PEER_CLOSED,
    RECEIVE_FAILED,
};

// Waits up to one wait, never past the line's bound when a line has begun
// (line_began >= 0), and receives at most what the line still has room
// for (`room`) into myString.
static receive_step receive(connection *c, long line_began, int room)
{
    int wait = c->waits.read_wait_ms;
    if (line_began >= 0) {
        long left = line_began + c->waits.stall_limit_ms - now_ms();
        if (left <= 0)
            return LINE_OVERDUE;
        if (left < wait)
            wait = (int)left;
    }
    pollfd p = {c->sock, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR)
        return WAIT_FAILED;
    // A wait cut short by the line's bound is no empty wait: the check
    // above reports it.
    if (ready == 0 && wait < c->waits.read_wait_ms)
        return WAIT_CUT;
    // A wait cut short by a signal found the socket not readable, so it
    // counts as an empty wait: restarting it instead would let a steady
    // stream of signals hold the read open for ever.
    if (ready <= 0)
        return WAIT_EMPTY;
    ssize_t got = recv(c->sock, c->myString, (size_t)(room < REPLY_LINE_MAX ? room : REPLY_LINE_MAX), 0);
    if (got < 0 && errno == EINTR)
        return WAIT_CUT;
    c->lptr = (int)got;
    c->lr = 0;
    if (got == 0) {
        c->myString[0] = 0;
        return PEER_CLOSED;
    }
    if (got < 0) {
        c->ptr = 0;
        c->line_max = 0;
        c->lptr = 0;
        return RECEIVE_FAILED;
    }
    c->myString[got] = 0;
    return RECEIVED;
}

static link_result read_failed(char *buf, link_result r)
{
    if (r == LINK_SILENT)
        puts("Problem reading from socket.");
    else if (r == LINK_LINE_STALLED)
        puts("No complete reply line 60 s after its first byte; giving up the connection.");
    buf[0] = 0;
    return r;
}

link_result read_buffer(connection *c, char *buf)
{
    int empty_waits = 0;
    // When this call received the first byte of its line; -1 before that.
    // Data resets the empty waits, so without this a server sending a byte
    // now and then would hold the read for ever.
    long line_began = -1;

    buf[0] = 0;
    for (;;) {
        bool received = false;
        if (c->lr >= c->lptr) {
            switch (receive(c, line_began, line_limit(c) - c->ptr)) {
            case LINE_OVERDUE:
                return read_failed(buf, LINK_LINE_STALLED);
            case WAIT_FAILED:
            case RECEIVE_FAILED:
                return read_failed(buf, LINK_FAILED);
            case PEER_CLOSED:
                return read_failed(buf, LINK_CLOSED);
            case WAIT_CUT:
                continue;
            case WAIT_EMPTY:
                if (++empty_waits == 5)
                    return read_failed(buf, LINK_SILENT);
                continue;
            case RECEIVED:
                received = true;
                if (line_began < 0)
                    line_began = now_ms();
                break;
            }
        }
        int before = c->ptr;
        if (scan_reply(c, buf))
            return LINK_OK;
        if (!received)
            continue;
        // Only a receive that lengthens the line is data. Empty lines and
        // runs of editing or control bytes count as empty waits, or an
        // endless stream of them would hold the read for ever.
        if (c->ptr > before)
            empty_waits = 0;
        else if (++empty_waits == 5)
            return read_failed(buf, LINK_SILENT);
    }
}

link_result send_request(connection *c, const char *text)
{
    long deadline = now_ms() + c->waits.stall_limit_ms;
    pollfd p = {c->sock, POLLOUT, 0};
    int ready;
    do {
        long left = deadline - now_ms();
        ready = poll(&p, 1, left > 0 ? (int)left : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        puts("Problem with select");
        return LINK_FAILED;
    }
    if (ready > 0 && send_all(c, text, strlen(text)) != LINK_SEND_STALLED)
        return LINK_OK;
    puts("The server took no request for 60 s; giving up the connection.");
    return LINK_SEND_STALLED;
}

run_end send_image(connection *c, FILE *in, long length, char *chunk, const char *name)
{
    while (length > 0) {
        size_t want = length < chunk_size ? (size_t)length : (size_t)chunk_size;
        size_t got = fread(chunk, 1, want, in);
        if (got == 0) {
            printf("Upload stopped: %s ended before its last byte.\n", name);
            return RUN_LOCAL;
        }
        length -= (long)got;
        link_result r = send_all(c, chunk, got);
        if (r != LINK_OK) {
            report_upload_stop(r);
            return link_end(r);
        }
    }
    return RUN_ON;
}
