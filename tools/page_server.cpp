// The page of `zorvik_status --serve`: one built-in HTML page and the few
// endpoints its script reads. Every answer comes from the latest reading of
// the ledger or from a frame file named by its number alone; no part of a
// request's path is ever used as a file name.
#include "page_http.h"
#include "zorvik_tools.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// page_html.cpp, made from page.html at build time.
extern const char page_html[];

// Bytes a frame is sent in, and the buffer the animation is streamed through.
#define PAGE_CHUNK 65536

static httplib::Server *server;          // made by page_start, never freed
static std::string ledger_name;          // as given on the command line
static std::string frames_dir;           // the directory of the ledger
static long started;                     // tells this run's ETags and grids from an earlier one's
static int listener = -1;                // the socket the library listens on, once made
static std::string bound_address;        // as given to page_start
static std::vector<std::string> host_names;   // given with --allow-host, before page_start

// The latest reading. The lock is held only to copy or swap the pointer, so
// a handler that sends for a long time holds up neither the watching loop
// nor another handler.
static std::mutex reading_lock;
static std::shared_ptr<const page_snapshot> reading;

void page_allow_host(const char *name)
{
    host_names.push_back(name);
}

void page_publish(std::shared_ptr<const page_snapshot> next)
{
    std::lock_guard<std::mutex> hold(reading_lock);
    reading.swap(next);
    // The reading before is freed when `next` goes, after the lock is released.
}

static std::shared_ptr<const page_snapshot> latest(void)
{
    std::lock_guard<std::mutex> hold(reading_lock);
    return reading;
}

static void plain(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// A reply that has not changed since the browser's copy becomes a bodiless
// 304; true when it did.
static bool unchanged(const httplib::Request &req, httplib::Response &res, const std::string &etag)
{
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "no-cache");
    if (req.get_header_value("If-None-Match") != etag)
        return false;
    res.status = 304;
    return true;
}

// A number parameter of the request, `otherwise` when it is not given.
// 0, or -1 when it is given and malformed.
static int number_param(const httplib::Request &req, const char *name, long otherwise, long *value)
{
    *value = otherwise;
    if (!req.has_param(name))
        return 0;
    return parse_number(req.get_param_value(name).c_str(), 0, LONG_MAX, value);
}

// With ?cells=N the reply carries the grid too (from=, to= for a part of
// the ledger; since= and run= for only what changed since a reading the
// page has drawn), so everything the page paints comes from one reading.
static void get_status(const httplib::Request &req, httplib::Response &res)
{
    auto snap = latest();
    long cells, from, to, since, run;
    if (number_param(req, "cells", 0, &cells) < 0 || number_param(req, "from", 0, &from) < 0 ||
        number_param(req, "to", 0, &to) < 0 || number_param(req, "since", 0, &since) < 0 ||
        number_param(req, "run", 0, &run) < 0)
        return plain(res, 400, "cells, from, to, since and run are numbers");
    std::string grid;
    if (snap->readable && req.has_param("cells"))
        grid = ",\"grid\":" + grid_json(snap.get(), started, from, to, cells,
                                        req.has_param("since") && run == started ? since : -1);
    res.status = snap->readable ? 200 : 503;
    res.set_header("Cache-Control", "no-store");
    res.set_content(status_json(ledger_name.c_str(), snap.get(), grid), "application/json");
}

static void get_ledger(const httplib::Request &req, httplib::Response &res)
{
    auto snap = latest();
    if (!snap->readable)
        return plain(res, 503, ledger_name + ": " + snap->err);
    char etag[64];
    snprintf(etag, sizeof etag, "\"%ld-%ld\"", started, snap->generation);
    if (unchanged(req, res, etag))
        return;
    // Sent from the reading itself, which the reply holds on to, so a
    // ledger of any size costs no copy and a slow reader delays no one.
    res.set_content_provider(snap->ledger.size(), "application/octet-stream",
                             [snap](size_t offset, size_t length, httplib::DataSink &sink) {
                                 size_t n = length < PAGE_CHUNK ? length : PAGE_CHUNK;
                                 return sink.write(snap->ledger.data() + offset, n);
                             });
}

// The open file as the reply's body, which closes it when sent. Streamed in
// chunks, so a file of any size costs one chunk of memory.
static void send_file(httplib::Response &res, int fd, size_t size, const char *type)
{
    res.set_content_provider(
        size, type,
        [fd](size_t offset, size_t length, httplib::DataSink &sink) {
            char buf[PAGE_CHUNK];
            ssize_t got = pread(fd, buf, length < sizeof buf ? length : sizeof buf, (off_t)offset);
            // A file cut short under us ends the reply early; the browser
            // sees a broken picture rather than a wrong one.
            return got > 0 && sink.write(buf, (size_t)got);
        },
        [fd](bool) { close(fd); });
}

static void get_frame(const httplib::Request &req, httplib::Response &res)
{
    auto snap = latest();
    long n;
    if (parse_number(req.matches[1].str().c_str(), 0, INT_MAX, &n) < 0 || !snap->readable ||
        n >= snap->tally.total)
        return plain(res, 404, "no such frame");
    if ((unsigned char)snap->ledger[(size_t)n] != LEDGER_DONE)
        return plain(res, 404, "frame " + std::to_string(n) + " is not done");

    int format = plan_frame_format(frames_dir.c_str());
    char path[FRAME_PATH_MAX];
    frame_path(frames_dir.c_str(), format, n, path);
    char why[128];
    long long size;
    int fd = open_regular(path, &size, why, sizeof why);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) < 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return plain(res, 404, "frame " + std::to_string(n) + " has no file");
    char etag[96];
    snprintf(etag, sizeof etag, "\"%lld-%lld.%09ld\"", (long long)st.st_size,
             (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (unchanged(req, res, etag)) {
        close(fd);
        return;
    }
    send_file(res, fd, (size_t)st.st_size, format == FRAME_PNG ? "image/png" : "image/gif");
}

static ssize_t sink_write(void *cookie, const char *bytes, size_t n)
{
    // A stream function reports a failed write as 0 bytes written.
    return static_cast<httplib::DataSink *>(cookie)->write(bytes, n) ? (ssize_t)n : 0;
}

// The done frames of one reading, streamed through a stdio stream so the
// same writer that makes zorvik_animate's file makes this one.
static bool stream_animation(const page_snapshot *snap, size_t from, httplib::DataSink &sink)
{
    cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
    FILE *out = fopencookie(&sink, "w", io);
    if (!out)
        return false;
    setvbuf(out, nullptr, _IOFBF, PAGE_CHUNK);
    animation a;
    animation_start(&a, frames_dir.c_str(), out, ANIMATION_DELAY);
    int r = 0;
    for (size_t n = from; n < snap->ledger.size() && r >= 0; n++)
        r = animation_add(&a, (long)n, (unsigned char)snap->ledger[n]);
    if (r >= 0 && a.written > 0)
        r = write_animation_tail(out);
    if (fclose(out) != 0)
        r = -1;
    if (r < 0)
        return false;
    sink.done();
    return true;
}

// The done frames so far, or with ?last=N only the last N of them, which
// is what the page asks for: a plan of many large frames would otherwise
// send the browser the whole render again every few seconds.
static void get_animation(const httplib::Request &req, httplib::Response &res)
{
    auto snap = latest();
    long last = LEDGER_FRAMES_MAX;
    if (req.has_param("last") &&
        parse_number(req.get_param_value("last").c_str(), 1, LEDGER_FRAMES_MAX, &last) < 0)
        return plain(res, 400, "last must be a number of frames from 1 up");
    // Done frames whose files are all damaged make no animation either.
    const char *dir = frames_dir.c_str();
    long from = snap->readable && snap->tally.done > 0
                    ? first_sound_frame(dir, plan_frame_format(dir), snap->ledger, last_done_from(snap->ledger, last))
                    : -1;
    if (from < 0)
        return plain(res, 404, "no frame is done yet");
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("image/gif", [snap, from](size_t, httplib::DataSink &sink) {
        return stream_animation(snap.get(), (size_t)from, sink);
    });
}

// Making a video takes every core for a while, so only one is made at a
// time; a request meanwhile is asked to come back.
static std::mutex video_lock;

// The done frames so far as an MP4 video, made for each request into an
// unnamed temporary file and streamed from it.
static void get_video(const httplib::Request &, httplib::Response &res)
{
    std::unique_lock<std::mutex> hold(video_lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        res.set_header("Retry-After", "5");
        return plain(res, 503, "another video is being made; try again in a few seconds");
    }
    auto snap = latest();
    if (!snap->readable || snap->tally.done == 0)
        return plain(res, 404, "no frame is done yet");
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvik-page-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return plain(res, 500, std::string("cannot make a temporary file: ") + strerror(errno));
    video_settings s = {VIDEO_MP4, 0, 0, 100 / ANIMATION_DELAY, 1, video_quality_default(VIDEO_MP4)};
    char err[512];
    long made = video_of_frames(frames_dir.c_str(), snap->ledger, path.c_str(), &s, err, sizeof err);
    unlink(path.c_str());   // the open descriptor keeps it until the reply is sent
    struct stat st;
    if (made <= 0 || fstat(fd, &st) < 0) {
        close(fd);
        return plain(res, made == 0 ? 404 : 500, made == 0 ? "no frame is done yet" : err);
    }
    res.set_header("Cache-Control", "no-store");
    send_file(res, fd, (size_t)st.st_size, "video/mp4");
}

int page_start(const char *addr, int port, const char *ledger_path, const char *dir, char *err,
               size_t errlen)
{
    // A browser that goes away mid-reply must cost an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    ledger_name = ledger_path;
    frames_dir = dir;
    started = (long)time(nullptr);

    bound_address = addr;

    server = page_http_new();
    server->new_task_queue = [] { return new httplib::ThreadPool(PAGE_THREADS); };
    // The library's own options add SO_REUSEPORT, which would let a second
    // page bind the same port and take half of the first one's requests.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listener = sock;
    });
    // The page and its script are all built in, so the browser may fetch
    // nothing from anywhere else.
    server->set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "img-src 'self' blob:; connect-src 'self'"},
    });
    // A page elsewhere that has its own name point at this address (DNS
    // rebinding) would be let read every answer; its requests carry its
    // own name as their Host.
    server->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!req.has_header("Host")) {
            plain(res, 400, "a request needs a Host");
        } else if (host_allowed(req.get_header_value("Host").c_str(), bound_address.c_str(),
                                req.local_addr.c_str(), host_names)) {
            return httplib::Server::HandlerResponse::Unhandled;
        } else {
            plain(res, 403, "this page answers only to its own address and the names given with "
                            "--allow-host");
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    server->Get("/status.json", get_status);
    server->Get("/ledger", get_ledger);
    server->Get(R"(/frame/(\d{1,10}))", get_frame);
    server->Get("/animation.gif", get_animation);
    server->Get("/animation.mp4", get_video);
    // Routes that match nothing get a text body, never an empty one.
    server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            plain(res, res.status, res.status == 404 ? "not found" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));

    int bound = port;
    errno = 0;
    if (port == 0)
        bound = server->bind_to_any_port(addr);
    else if (!server->bind_to_port(addr, port))
        bound = -1;
    if (bound < 0) {
        snprintf(err, errlen, "cannot listen on %s:%d: %s", addr, port,
                 errno ? strerror(errno) : "the address is not available");
        return -1;
    }
    // The library listens with a backlog of 5: a burst of connections
    // beyond it (a few browsers, or peers that connect and wait) had their
    // handshakes dropped and retried a second or more later. Listening
    // again on the bound socket only sets a longer queue.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (listener >= 0 &&
        getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        listen(listener, SOMAXCONN);   // on failure the short queue stays, which still works
    std::thread([] { server->listen_after_bind(); }).detach();
    return bound;
}
