// The page's connections, one thread each, and the limits that keep a few
// peers from holding them all.
//
// The library's own loop gives a peer a fresh read timeout for every byte
// it sends, so a peer that trickled a byte a second held a thread for as
// long as it liked, and a few dozen such peers held every thread. Here a
// request has one deadline for all of its bytes, and one peer address may
// hold only a few connections at once, whatever it sends. The loop is the
// library's otherwise: a kept-alive connection answers requests one after
// another until it goes quiet or has sent its share.
#include "page_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Milliseconds a whole request may take to arrive: from the accept for the
// first one on a connection, from its first byte for a later one. A browser
// sends a request at once; a peer that takes longer is dropped, its thread
// freed.
#define PAGE_REQUEST_MS 2000
// Milliseconds one read may wait for the next bytes of a request.
#define PAGE_READ_MS 1000
// Milliseconds a kept-alive connection may wait for its next request (the
// page polls every second, so its own connection stays in use), and the
// requests one connection may send before it is closed and the browser
// opens another.
#define PAGE_KEEP_ALIVE_MS 2000
#define PAGE_KEEP_ALIVE_MAX 100
// Milliseconds a reply's next bytes may wait for room in the peer's window.
#define PAGE_WRITE_MS 5000
#define PAGE_READ_BUFFER 4096

static long long now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to ms for `events` on fd: >0 ready, 0 timed out, -1 failed.
static int wait_for(int fd, short events, long long ms)
{
    if (ms < 0)
        ms = 0;
    pollfd p = {fd, events, 0};
    int r;
    do
        r = poll(&p, 1, (int)ms);
    while (r < 0 && errno == EINTR);
    return r;
}

// One connection as the library reads and writes it. The library reads a
// request's line and headers a byte at a time, so the bytes come through a
// small buffer.
struct page_stream : httplib::Stream {
    int fd;
    long long deadline;   // when the request being read must be whole; 0 while answering
    char buf[PAGE_READ_BUFFER];
    size_t pos = 0, len = 0;

    explicit page_stream(int sock) : fd(sock), deadline(0) {}

    long long read_wait(void) const
    {
        long long ms = PAGE_READ_MS;
        if (deadline && deadline - now_ms() < ms)
            ms = deadline - now_ms();
        return ms;
    }
    bool is_readable() const override { return pos < len || wait_for(fd, POLLIN, read_wait()) > 0; }
    bool is_writable() const override { return wait_for(fd, POLLOUT, PAGE_WRITE_MS) > 0; }
    ssize_t read(char *ptr, size_t size) override
    {
        // Past the deadline nothing more is read, however fast the bytes
        // now come: a peer that sends without end is ended all the same.
        if (deadline && now_ms() >= deadline)
            return -1;
        if (pos == len) {
            if (wait_for(fd, POLLIN, read_wait()) <= 0)
                return -1;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                return -1;
            pos = 0;
            len = (size_t)got;
        }
        size_t n = len - pos < size ? len - pos : size;
        memcpy(ptr, buf + pos, n);
        pos += n;
        return (ssize_t)n;
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        // The request is whole once its answer begins; a slow reader of a
        // long answer is bounded by the write timeout instead.
        deadline = 0;
        if (!is_writable())
            return -1;
        return send(fd, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_in a;
        socklen_t n = sizeof a;
        address_of(getpeername(fd, (sockaddr *)&a, &n) == 0, a, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_in a;
        socklen_t n = sizeof a;
        address_of(getsockname(fd, (sockaddr *)&a, &n) == 0, a, ip, port);
    }
    socket_t socket() const override { return fd; }

    static void address_of(bool known, const sockaddr_in &a, std::string &ip, int &port)
    {
        char text[INET_ADDRSTRLEN] = "";
        if (known && a.sin_family == AF_INET)
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = known ? ntohs(a.sin_port) : -1;
    }
};

// A browser opens up to six connections to one site, so PAGE_PEER_CONNECTIONS
// leaves room for two, and a peer that opens more holds at most that many
// threads.
//
// The addresses that hold connections now, with how many each. At most
// PAGE_THREADS connections are served at once, so that many rows are
// enough.
struct peer_row {
    in_addr_t addr;
    int connections;   // 0: a free row
};
static std::mutex peers_lock;
static peer_row peers[PAGE_THREADS];

// Counts one more connection of addr: 0, or -1 when it holds its share.
static int peer_admit(in_addr_t addr)
{
    std::lock_guard<std::mutex> hold(peers_lock);
    peer_row *free_row = nullptr;
    for (peer_row &p : peers) {
        if (p.connections > 0 && p.addr == addr) {
            if (p.connections >= PAGE_PEER_CONNECTIONS)
                return -1;
            p.connections++;
            return 0;
        }
        if (p.connections == 0 && !free_row)
            free_row = &p;
    }
    if (!free_row)
        return -1;
    free_row->addr = addr;
    free_row->connections = 1;
    return 0;
}

static void peer_leave(in_addr_t addr)
{
    std::lock_guard<std::mutex> hold(peers_lock);
    for (peer_row &p : peers)
        if (p.connections > 0 && p.addr == addr) {
            p.connections--;
            return;
        }
}

// Set when the library has read a request whole, which it tells only by
// calling this; a connection whose request was not is closed after the
// answer, rather than left to wait for another.
static thread_local int request_read;

// Several ranges in one request are answered with the whole body: each
// range is a copy of its part, so a few hundred of them over the ledger
// made replies of gigabytes out of one request line.
static void request_ready(httplib::Request &req)
{
    request_read = 1;
    if (req.ranges.size() > 1)
        req.ranges.clear();
}

static const char crowded[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 39\r\nConnection: close\r\n\r\ntoo many connections from this address\n";

struct page_http : httplib::Server {
  private:
    bool process_and_close_socket(socket_t sock) override
    {
        sockaddr_in peer;
        socklen_t n = sizeof peer;
        in_addr_t addr = getpeername(sock, (sockaddr *)&peer, &n) == 0 ? peer.sin_addr.s_addr : 0;
        if (peer_admit(addr) < 0) {
            // Best effort: the peer is told why, if its window has room.
            (void)!send(sock, crowded, sizeof crowded - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(sock);
            return false;
        }
        // A reply goes out in a few writes (headers, then the body); with
        // Nagle's rule the later ones waited for the peer's delayed
        // acknowledgement, 40 ms and more a request.
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

        static const std::function<void(httplib::Request &)> setup = request_ready;
        page_stream stream(sock);
        bool ok = false;
        for (int served = 0; served < PAGE_KEEP_ALIVE_MAX; served++) {
            if (served > 0 && stream.pos == stream.len &&
                wait_for(sock, POLLIN, PAGE_KEEP_ALIVE_MS) <= 0)
                break;
            stream.deadline = now_ms() + PAGE_REQUEST_MS;
            bool closed = false;
            request_read = 0;
            ok = process_request(stream, served == PAGE_KEEP_ALIVE_MAX - 1, closed, setup);
            if (!ok || closed || !request_read)
                break;
        }
        peer_leave(addr);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }
};

httplib::Server *page_http_new(void)
{
    return new page_http;
}
