// Socket helpers of the server: the options every line's socket gets, its
// close, the wake-up of a worker, the pacing of a failing accept, and the
// checks of the port and the address to listen on.
#include "zorvik_server.h"
#include "cmdline.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

int tune_line_socket(int sock)
{
    // Without keepalive a peer that vanishes (power off, a dropped route)
    // holds its line and its frame for ever; the system's own defaults
    // would take more than two hours to notice. The user timeout gives the
    // same bound to a peer that vanishes while a reply is still unacked.
    int one = 1;
    int idle = KEEPALIVE_IDLE, interval = KEEPALIVE_INTERVAL, count = KEEPALIVE_COUNT;
    unsigned int user_timeout = (unsigned int)(idle + interval * count) * 1000u;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) < 0 ||
        setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) < 0)
        return -1;
    // Replies are small and the client waits for each one: holding a
    // second piece back for an acknowledgement only adds a delay.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        return -1;
    return 0;
}

int socketdie(int sock)
{
    int r = shutdown(sock, SHUT_RDWR);
    close(sock);
    return r;
}

int open_wake_fds(void)
{
    for (int k = 0; k < WORKERS; k++) {
        workers[k].k = k;
        workers[k].wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (workers[k].wake_fd < 0)
            return -1;
    }
    return 0;
}

void wake_worker(int k)
{
    uint64_t one = 1;
    // A counter that is already set wakes the worker just the same, so a
    // write that finds it full loses nothing.
    if (write(workers[k].wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        printf("Can't wake worker %d: %s\n", k, strerror(errno));
}

void drain_wake(int k)
{
    uint64_t count;
    // Only the wake-up matters, not how many times it was asked for.
    if (read(workers[k].wake_fd, &count, sizeof count) < 0 && errno != EAGAIN)
        printf("Can't read the wake-up of worker %d: %s\n", k, strerror(errno));
}

int accept_pause_ms(int err)
{
    // Out of descriptors or memory, the next try fails alike until a line
    // ends, so it waits a little; a connection reset before it was taken
    // costs nothing and the next one may be waiting.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        return ACCEPT_PAUSE_MS;
    if (err == EINTR || err == ECONNABORTED)
        return 0;
    return ACCEPT_PAUSE_MS / 10;
}

int accept_error_due(long long now_ms, long long *last_ms)
{
    if (*last_ms >= 0 && now_ms - *last_ms < 1000)
        return 0;
    *last_ms = now_ms;
    return 1;
}

int parse_port(const char *text)
{
    long v;
    return parse_number(text, 1, PORT_MAX, &v) == 0 ? (int)v : -1;
}

int parse_listen_address(const char *text, struct in_addr *out)
{
    // Four decimal numbers and nothing else: a host name would be looked up
    // in ways that differ between machines, and a typo must not become some
    // other address.
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return -1;
    if (out)
        *out = a;
    return 0;
}
