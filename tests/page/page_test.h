// Helpers for the page's tests: a running `zorvik_status --serve` and plain
// HTTP requests written by hand, so a test can send exactly the request
// line it means (an HTTP client library would tidy a hostile path away).
#pragma once

#include "../tools/tool_test.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

struct http_reply {
    int status;            // 0 when no reply came
    std::string headers;   // as received, one "Name: value\r\n" a line
    std::string body;      // with any chunked coding taken off
};

// The value of header `name` (matched exactly as the server spells it), or "".
inline std::string header_of(const http_reply &r, const std::string &name)
{
    size_t at = r.headers.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return r.headers.substr(at, r.headers.find("\r\n", at) - at);
}

inline std::string dechunk(const std::string &coded)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t eol = coded.find("\r\n", at);
        if (eol == std::string::npos)
            return out;
        size_t n = strtoul(coded.substr(at, eol - at).c_str(), nullptr, 16);
        if (n == 0)
            return out;
        out += coded.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

// Sends the request as given and reads the whole reply, which the request
// asks the server to end with a close.
inline http_reply http_request(int port, const std::string &request)
{
    http_reply r{0, "", ""};
    int sock = connect_port(port, 5000);
    if (sock < 0)
        return r;
    send_all(sock, request);
    std::string all = recv_for(sock, 10000);
    close(sock);
    size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = atoi(all.c_str() + 9);
    r.headers = all.substr(all.find("\r\n"), end + 2 - all.find("\r\n"));
    r.body = all.substr(end + 4);
    if (header_of(r, "Transfer-Encoding") == "chunked")
        r.body = dechunk(r.body);
    return r;
}

// "GET target HTTP/1.1" with `extra` header lines.
inline http_reply http_get(int port, const std::string &target, const std::string &extra = "")
{
    return http_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                  "Connection: close\r\n\r\n");
}

// zorvik_status --serve on any free port of 127.0.0.1, run in `dir`
// (so frames/frames.dat is its ledger); stopped when it goes.
struct page_server {
    pid_t pid = -1;
    int port = -1;
    std::string log;

    explicit page_server(const std::string &dir, const std::vector<std::string> &more = {})
    {
        static int started;
        log = dir + "/status" + std::to_string(++started) + ".log";
        std::vector<std::string> args = {"--serve", "127.0.0.1:0"};
        args.insert(args.end(), more.begin(), more.end());
        pid = spawn(ZORVIK_STATUS_BIN, args, dir, log);
        const std::string mark = "the page is at http://127.0.0.1:";
        if (pid > 0 && wait_for_text(log, mark, 10000)) {
            std::string text = read_file(log);
            port = atoi(text.c_str() + text.find(mark) + mark.size());
        }
    }
    ~page_server() { stop_child(pid, SIGTERM); }
    page_server(const page_server &) = delete;
    page_server &operator=(const page_server &) = delete;
};
