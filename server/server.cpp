// Start-up, the accept loop and the connection table: init gives a new
// connection a line, kill_user ends one.
#include "zorvik_server.h"
#include "cmdline.h"
#include "secret.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

user_rec **users;
int maxconn_per_host;
std::string secret_file;
std::string secret;
user_rec nulluser;
std::mutex table_lock;
// Signalled under table_lock whenever a line becomes free.
static std::condition_variable line_freed;
int sockfd = -1;
char welcome[256];
int welcomelen;

#define SERVER_NAME "Zorvik Server January 9, 2005"
#define FULL_NOTICE FULL_NOTICE_LINE "\r\n"

int build_table(void)
{
    nulluser.status = LINE_FREE;
    nulluser.last_active = -1;
    int entries = maxconn > 0 ? maxconn : 0;
    users = new (std::nothrow) user_rec *[entries];
    if (!users)
        return -1;
    for (int i = 0; i < entries; i++)
        users[i] = &nulluser;
    // Value-initialised: status 0 and last_active 0, so these never read as
    // nulluser and are never freed.
    for (int i = 0; i < minconn && i < entries; i++) {
        users[i] = new (std::nothrow) user_rec();
        if (!users[i])
            return -1;
        users[i]->line = i;
    }
    return 0;
}

void build_welcome(void)
{
    welcomelen = snprintf(welcome, sizeof welcome,
                          ">> " SERVER_NAME "\n"
                          ">> Commands: next, upload, info, quit\n");
}

static int lowest_free_line(void)
{
    for (int i = 0; i < maxconn; i++)
        if (users[i]->status == LINE_FREE)
            return i;
    return -1;
}

// True when some connected line is on its way out: its peer has closed or
// reset it, or its worker has closed its socket already and is about to
// free it. Called under table_lock. A socket number closed a moment ago
// reads as closing, or is the new socket `sock` itself, which the closed
// one's number was given to.
static int some_line_closing(int sock)
{
    for (int i = 0; i < maxconn; i++) {
        user_rec *u = users[i];
        if (u->status == LINE_FREE)
            continue;
        if (u->sock == sock)
            return 1;
        struct pollfd p = {u->sock, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            return 1;
    }
    return 0;
}

// Lines taken by connections from `location`. Called under table_lock; a
// taken record's location is written by init alone, on this thread.
static int lines_of_host(const char *location)
{
    int n = 0;
    for (int i = 0; i < maxconn; i++)
        if (users[i]->status != LINE_FREE && strcmp(users[i]->location, location) == 0)
            n++;
    return n;
}

// The connected line that has been idle without a frame the longest, for
// at least FIRST_COMMAND_MS, or -1. Called under table_lock.
static int longest_idle_line(int32_t now)
{
    int best = -1;
    int32_t since = now - FIRST_COMMAND_MS / 1000;
    for (int i = 0; i < maxconn; i++) {
        user_rec *u = users[i];
        int32_t idle = u->status == LINE_CONNECTED ? u->idle_since.load() : -1;
        if (idle >= 0 && idle <= since) {
            since = idle;
            best = i;
        }
    }
    return best;
}

// Asks the worker that owns `line` to end it, since it sits idle on a
// full table; only the owner may end it.
static void ask_for_line(int line)
{
    worker_rec *w = &workers[line % WORKERS];
    {
        std::lock_guard<std::mutex> post(w->post_lock);
        w->evictions.push_back(line);
    }
    wake_worker(line % WORKERS);
}

int init(int sock, const struct sockaddr_in *peer)
{
    char location[64];
    const unsigned char *a = (const unsigned char *)&peer->sin_addr.s_addr;
    snprintf(location, sizeof location, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    std::unique_lock<std::mutex> hold(table_lock);
    if (maxconn_per_host > 0 && lines_of_host(location) >= maxconn_per_host) {
        hold.unlock();
        printf("%s holds %d lines already; refusing another\n", location, maxconn_per_host);
        send(sock, FULL_NOTICE, strlen(FULL_NOTICE), MSG_NOSIGNAL);
        socketdie(sock);
        return -1;
    }
    int line = lowest_free_line();
    // A client that closed and came straight back must not find its own
    // old line still taken: wait, briefly, for the worker to free it, and a
    // few milliseconds more for a close that has not been seen yet.
    auto start = std::chrono::steady_clock::now();
    auto grace = start + std::chrono::milliseconds(CLOSING_GRACE_MS);
    auto give_up = start + std::chrono::milliseconds(CLOSING_WAIT_MS);
    while (line < 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= (some_line_closing(sock) ? give_up : grace))
            break;
        line_freed.wait_for(hold, std::chrono::milliseconds(2));
        line = lowest_free_line();
    }
    // Still full: a line that has long sat idle without a frame is ended
    // for the newcomer, so that silent connections can't keep every
    // client out.
    int idle = line < 0 ? longest_idle_line((int32_t)time(nullptr)) : -1;
    if (idle >= 0) {
        ask_for_line(idle);
        give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSING_WAIT_MS);
        while (line < 0 && std::chrono::steady_clock::now() < give_up) {
            line_freed.wait_for(hold, std::chrono::milliseconds(2));
            line = lowest_free_line();
        }
    }
    if (line < 0) {
        hold.unlock();
        printf("Chat server full\n");
        send(sock, FULL_NOTICE, strlen(FULL_NOTICE), MSG_NOSIGNAL);
        socketdie(sock);
        return -1;
    }
    if (users[line]->last_active == -1) {
        printf("Allocing new user %d\n", line);
        user_rec *fresh = new (std::nothrow) user_rec();
        if (!fresh) {
            hold.unlock();
            printf("Out of memory for line %d.\n", line);
            socketdie(sock);
            return -1;
        }
        fresh->line = line;
        users[line] = fresh;
    }
    user_rec *u = users[line];
    // Taken: from here to the post below the record is this thread's, and
    // no other thread touches it; the table's lock is not needed for it.
    u->status = LINE_CONNECTED;
    hold.unlock();
    printf("searched for open User: found %d\n", line);
    fflush(stdout);

    snprintf(u->location, sizeof u->location, "%s", location);
    printf("Connected from location: %s\n", u->location);
    fflush(stdout);

    u->sock = sock;
    u->llen = 0;
    u->rlen = 0;
    u->rpos = 0;
    u->last_active = (int32_t)time(nullptr);
    u->frame = -1;
    u->upload_left = 0;
    u->upload_fp = nullptr;
    u->size_have = 0;
    u->outbox.clear();
    u->settling = false;
    u->after_cr = false;
    u->round_failed = false;
    u->commanded = false;
    u->evicted = false;
    u->greeted_ms = steady_ms();
    u->unknown_until = 0;
    u->unknown_told = 0;
    u->unknown_quiet = 0;
    u->idle_since = u->last_active;
    u->challenge = secret.empty() ? "" : fresh_challenge();
    u->proven = secret.empty();

    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    if (tune_line_socket(sock) < 0)
        printf("socket options KEEPALIVE/NODELAY can't be set on line %d: %s\n", line, strerror(errno));

    // The greeting is the first thing on an empty socket, so it goes whole;
    // whatever a full socket left over, the worker sends. A client already
    // gone is found lost by its worker.
    // The challenge goes between the greeting's two lines, so that a client
    // that must prove the secret knows by the second line whether it is
    // asked to.
    std::string greeting = welcome;
    if (!secret.empty())
        greeting.insert(greeting.find('\n') + 1, ">> Challenge " + u->challenge + "\n");
    message(u, greeting.c_str());
    worker_rec *w = &workers[line % WORKERS];
    {
        std::lock_guard<std::mutex> post(w->post_lock);
        w->arrived.push_back(u);
    }
    // Its worker may be waiting on the lines it knew: this one is served at once.
    wake_worker(line % WORKERS);
    return 0;
}

void kill_user(user_rec *u)
{
    // Only the owner moves a connected record back to 0, so this read needs
    // no lock, and a line ended once is left alone.
    if (u->status == LINE_FREE)
        return;
    assert(!u->settling);

    // The part of an upload never takes the frame's name.
    if (u->upload_left != 0)
        discard_upload(u);
    release_frame(u);
    printf("Getting ready to close socket.\n");
    int r = socketdie(u->sock);
    printf("Socket Close Return value: %d:\n", r);
    printf("Connection dead: %d\n", u->line);
    fflush(stdout);

    std::lock_guard<std::mutex> hold(table_lock);
    u->last_active = (int32_t)time(nullptr);
    u->outbox.clear();
    u->status = LINE_FREE;
    line_freed.notify_all();
}

static int open_listener(void)
{
    sockfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd < 0) {
        printf("Can't open socket.\n");
        return -1;
    }
    int one = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        printf("socket options REUSERADDR can't be set.\n");
        return -1;
    }
    struct linger lg;
    lg.l_onoff = 0;
    lg.l_linger = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) {
        printf("socket options LINGER can't be set.\n");
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // setup has checked the address already.
    parse_listen_address(listen_address.c_str(), &addr.sin_addr);
    addr.sin_port = htons((uint16_t)(port & 0xFFFF));
    if (bind(sockfd, (struct sockaddr *)&addr, sizeof addr) < 0) {
        printf("server can't bind.\n");
        return -1;
    }
    return 0;
}

int server_main(int argc, char **argv)
{
    std::string reason;
    int action = server_command_line(argc, argv, &reason);
    if (action != CLI_RUN)
        return cli_exit(action, &server_program, reason);

    // A client that vanishes mid-send must cost its line, not the server.
    signal(SIGPIPE, SIG_IGN);
    // Operators tail the log: every diagnostic line must appear at once,
    // also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (setup(argc, argv) < 0)
        return 1;
    std::string why;
    if (!secret_file.empty() && read_secret(secret_file.c_str(), &secret, &why) < 0) {
        printf("SECRET_FILE %s refused: %s.\n", secret_file.c_str(), why.c_str());
        return 1;
    }
    printf("minconn: %d\n", minconn);
    printf("maxconn: %d\n", maxconn);

    // Bound at once, so that a port in use is told before any work, but
    // listening only once the ledger is ready: a client that connects
    // during a long start-up check is refused and tries again, instead of
    // waiting on a connection nobody serves yet.
    if (open_listener() < 0)
        return 1;

    if (build_table() < 0) {
        printf("Out of memory for the connection table.\n");
        return 1;
    }

    if (open_wake_fds() < 0) {
        printf("Can't make the wake-ups of the workers: %s\n", strerror(errno));
        return 1;
    }
    for (int k = 0; k < WORKERS; k++)
        std::thread(chat, k).detach();

    // The workers run from here on: returning would tear down the globals
    // they are using, so a failed start ends the process at once.
    if (open_ledger() < 0 || verify_open() < 0) {
        fflush(stdout);
        _exit(1);
    }

    build_welcome();

    // A burst of clients that outruns the accept loop waits in the queue
    // rather than being dropped. listen cannot fail on a socket just bound.
    listen(sockfd, SOMAXCONN);
    printf("\n");
    printf(SERVER_NAME "\n");
    printf("Frame server for escape-time zoom animations\n");
    printf("\n");
    printf("Started on port: %d\n", port);
    fflush(stdout);

    long long last_report = -1;
    for (;;) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int sock = accept(sockfd, (struct sockaddr *)&peer, &len);
        if (sock < 0) {
            // Out of descriptors, every try fails at once: without a pause
            // and a bound on the reports it would spin and flood the log.
            int err = errno;
            long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            if (accept_error_due(now, &last_report))
                printf("server accept error. %s\n", strerror(err));
            int pause = accept_pause_ms(err);
            if (pause > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            continue;
        }
        printf("New socket accepted\n");
        fflush(stdout);
        init(sock, &peer);
    }
}
