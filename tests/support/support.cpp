#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A test that writes to a connection the server has closed must see an
// error, not die.
static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

long now_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string make_temp_dir(void)
{
    char tmpl[] = "/tmp/zorvik_test_XXXXXX";
    if (!mkdtemp(tmpl))
        return "";
    return tmpl;
}

void remove_tree(const std::string &dir)
{
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return out.good() ? 0 : -1;
}

// LZW codes, least significant bit first, as a GIF's image data packs them.
struct code_packer {
    std::string bytes;
    uint32_t acc = 0;
    int nbits = 0;
    void put(int code, int width)
    {
        acc |= (uint32_t)code << nbits;
        nbits += width;
        while (nbits >= 8) {
            bytes += (char)(acc & 0xFF);
            acc >>= 8;
            nbits -= 8;
        }
    }
    std::string done()
    {
        return nbits ? bytes + (char)(acc & 0xFF) : bytes;
    }
};

// The codes of `pixels` pixels all of colour `colour` (0 or 1) with a code
// size of 2, after `clears` clear codes: each code after the first adds the
// previous string and one pixel to the table, so runs get longer and the
// codes few. Returns the packed bytes; *bits is their number of bits.
static std::string run_codes(long pixels, int colour, long clears, long *bits)
{
    const int clear = 4, end = 5;
    code_packer out;
    long used = 0;
    int width = 3;
    for (long i = 0; i < clears; i++) {
        out.put(clear, width);
        used += width;
    }
    // Code 4 + L holds a run of L pixels once the table has grown to it.
    int next = 6, prev_len = 0, code = -1;
    long done = 0;
    while (done < pixels) {
        long left = pixels - done;
        int len = code < 0 ? 1 : (left > prev_len ? prev_len + 1 : (int)left);
        code = len == 1 ? colour : 4 + len;
        out.put(code, width);
        used += width;
        if (prev_len > 0 && next < 4096) {
            next++;
            if (next == 1 << width && width < 12)
                width++;
        }
        prev_len = len;
        done += len;
    }
    out.put(end, width);
    *bits = used + width;
    return out.done();
}

std::string filler_gif(int width, int height, size_t size, unsigned seed)
{
    auto word = [](int v) { return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF)}; };
    // Signature, screen, a global table of two colours, one image
    // descriptor covering the screen, its code size.
    std::string gif = "GIF87a" + word(width) + word(height) + std::string("\x80\0\0", 3) +
                      std::string(6, '\0') + "\x2C" + word(0) + word(0) + word(width) +
                      word(height) + std::string(1, '\0') + "\x02";
    const long pixels = (long)width * height;
    const int colour = (int)(seed & 1);
    // The chain holds `data` bytes in `blocks` sub-blocks of 1 to 255, with
    // a length byte each; the chain's terminator and the trailer follow.
    const long chain = (long)size - (long)gif.size() - 2;
    const long blocks = (chain + 255) / 256;
    const long data = chain - blocks;
    long bits;
    run_codes(pixels, colour, 0, &bits);
    // Leading clear codes, 3 bits each, bring the data to its length.
    long clears = 8 * (data - 1) >= bits ? (8 * (data - 1) - bits) / 3 + 1 : 0;
    std::string codes = run_codes(pixels, colour, clears, &bits);
    codes.resize((size_t)(data > 0 ? data : 0), '\0');
    size_t at = 0;
    for (long b = 0; b < blocks; b++) {
        // Spread evenly, so no block is empty or longer than 255.
        size_t take = (size_t)(data / blocks + (b < data % blocks ? 1 : 0));
        gif += (char)take;
        gif += codes.substr(at, take);
        at += take;
    }
    return gif + std::string(1, '\0') + "\x3B";
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

pid_t spawn(const std::string &exe, const std::vector<std::string> &args,
            const std::string &cwd, const std::string &out_path)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    signal(SIGPIPE, SIG_DFL);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

tool_result run_tool(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &cwd)
{
    std::string capture = make_temp_dir();
    std::vector<std::string> sh = {"-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh",
                                   capture + "/err", exe};
    sh.insert(sh.end(), args.begin(), args.end());
    pid_t pid = spawn("/bin/sh", sh, cwd, capture + "/out");
    tool_result r;
    r.status = wait_exit(pid, 10000);
    r.out = read_file(capture + "/out");
    r.err = read_file(capture + "/err");
    remove_tree(capture);
    return r;
}

int wait_exit(pid_t pid, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -1;
        if (now_ms() > end) {
            stop_child(pid, SIGKILL);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void stop_child(pid_t pid, int sig)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    int st;
    waitpid(pid, &st, 0);
}

bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        if (now_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int connect_port(int port, int timeout_ms)
{
    return connect_port_from(nullptr, port, timeout_ms);
}

int connect_port_from(const char *from, int port, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        // A program the test starts later must not hold this connection open
        // after the test closes it.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (from) {
            inet_pton(AF_INET, from, &a.sin_addr);
            if (bind(s, (sockaddr *)&a, sizeof a) < 0) {
                close(s);
                return -1;
            }
        }
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, (sockaddr *)&a, sizeof a) == 0)
            return s;
        close(s);
        if (now_ms() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int send_all(int sock, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

// Waits up to `left_ms` for data or a close; returns bytes read (0 on close),
// or -1 on timeout or error.
static ssize_t recv_some(int sock, char *buf, size_t cap, long left_ms)
{
    pollfd p{sock, POLLIN, 0};
    if (left_ms < 0 || poll(&p, 1, (int)left_ms) <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return recv(sock, buf, cap, 0);
}

std::string recv_until(int sock, const std::string &needle, int timeout_ms)
{
    std::string got;
    long end = now_ms() + timeout_ms;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
        ssize_t n = recv_some(sock, buf, sizeof buf, end - now_ms());
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

std::string recv_n(int sock, size_t n, int timeout_ms)
{
    std::string got;
    long end = now_ms() + timeout_ms;
    char buf[4096];
    while (got.size() < n) {
        ssize_t r = recv_some(sock, buf, std::min(sizeof buf, n - got.size()), end - now_ms());
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
    }
    return got;
}

std::string recv_for(int sock, int timeout_ms)
{
    std::string got;
    long end = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        ssize_t n = recv_some(sock, buf, sizeof buf, end - now_ms());
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

bool peer_closed(int sock, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        ssize_t n = recv_some(sock, buf, sizeof buf, end - now_ms());
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

loopback_pair::loopback_pair()
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0: the kernel picks a free one, so the pair never meets a
    // server the test runs on 5555.
    if (bind(l, (sockaddr *)&a, sizeof a) == 0 && listen(l, 1) == 0 &&
        getsockname(l, (sockaddr *)&a, &len) == 0) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (client >= 0 && connect(client, (sockaddr *)&a, sizeof a) == 0)
            server = accept(l, nullptr, nullptr);
    }
    close(l);
    int flags = server >= 0 ? fcntl(server, F_GETFL, 0) : -1;
    if (flags < 0 || fcntl(server, F_SETFL, flags | O_NONBLOCK) != 0) {
        if (server >= 0)
            close(server);
        if (client >= 0)
            close(client);
        server = client = -1;
    }
}

loopback_pair::~loopback_pair()
{
    if (server >= 0)
        close(server);
    if (client >= 0)
        close(client);
}
