// The whole farm for the end-to-end tests: the real zorvik_server and real
// zorvik_clients on port 5555 of the test's own network namespace, with
// every stored frame decoded by giflib and compared with the renderer's
// buffer for that frame's view.
#pragma once

#include "support.h"
#include "zorvik_client.h"

#include <csignal>
#include <cstring>
#include <gif_lib.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct plan_rec {
    int width, height, count, frames;
    double first[4];  // real start, real end, imaginary start, imaginary end
    double last[4];
};

// A real zoom: from the whole set toward Seahorse Valley, picture up = +i.
const plan_rec zoom = {160, 120, 1000, 12, {-2.5, 1.0, 1.3125, -1.3125}, {-0.7493, -0.7413, 0.1157, 0.1097}};
// Few frames that each take a while, so a kill lands inside one.
const plan_rec slow = {640, 480, 5000, 3, {-2.5, 1.0, 1.3125, -1.3125}, {-2.5, 1.0, 1.3125, -1.3125}};

inline std::string config_text(const plan_rec &p)
{
    const char *names[4] = {"REAL_START", "REAL_END", "IMAGINARY_START", "IMAGINARY_END"};
    std::string c = "WIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                    "\nCOUNT " + std::to_string(p.count) + "\nFRAMES " + std::to_string(p.frames) + "\n";
    char line[100];
    for (int i = 0; i < 4; i++) {
        snprintf(line, sizeof line, "%s %.17g\n%s_LAST %.17g\n", names[i], p.first[i], names[i], p.last[i]);
        c += line;
    }
    return c;
}

// The record a client fills for frame n: the server's view, through the
// six-decimal text of the compute line, which plans as shallow as these
// keep.
inline calc_params frame_params(const plan_rec &p, int n)
{
    double v[4];
    for (int i = 0; i < 4; i++) {
        double step = (p.last[i] - p.first[i]) / (double)p.frames;
        char text[64];
        snprintf(text, sizeof text, "%f", p.first[i] + n * step);
        v[i] = strtod(text, nullptr);
    }
    return {p.width, p.height, v[0], v[1], v[2], v[3], p.count};
}

// Decodes a GIF file to 0x00RRGGBB pixels; empty when giflib refuses it.
inline std::vector<pixel> decode(const std::string &path, int *w, int *h)
{
    int err = 0;
    std::vector<pixel> out;
    GifFileType *g = DGifOpenFileName(path.c_str(), &err);
    if (!g)
        return out;
    if (DGifSlurp(g) == GIF_OK && g->ImageCount == 1 && g->SColorMap) {
        *w = g->SWidth;
        *h = g->SHeight;
        const SavedImage &im = g->SavedImages[0];
        for (long i = 0; i < (long)*w * *h; i++) {
            const GifColorType &c = g->SColorMap->Colors[im.RasterBits[i]];
            out.push_back((pixel)c.Red << 16 | (pixel)c.Green << 8 | c.Blue);
        }
    }
    DGifCloseFile(g, &err);
    return out;
}

// Checks every frame file against the renderer; returns the files' bytes.
inline std::vector<std::string> check_frames(const std::string &server_dir, const plan_rec &p)
{
    std::vector<std::string> files;
    testing::internal::CaptureStdout();  // the renderer's step lines
    for (int n = 0; n < p.frames; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        int w = 0, h = 0;
        std::vector<pixel> got = decode(server_dir + name, &w, &h);
        calc_params params = frame_params(p, n);
        std::vector<pixel> want((size_t)p.width * p.height);
        zorvik_calc(want.data(), &params);
        EXPECT_EQ(w, p.width) << name;
        EXPECT_EQ(h, p.height) << name;
        EXPECT_TRUE(got == want) << name << " differs from the renderer's buffer";
        files.push_back(read_file(server_dir + name));
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(server_dir + "/frames/frames.dat"), std::string((size_t)p.frames, '\xfe'))
        << "every frame done";
    return files;
}

// A server directory and the client directories beside it.
struct farm {
    std::string dir, server_dir;
    pid_t server = -1;
    int runs = 0;

    // `more`: further configuration lines after the plan's.
    explicit farm(const plan_rec &p, const std::string &more = "")
    {
        dir = make_temp_dir();
        server_dir = dir + "/server";
        mkdir(server_dir.c_str(), 0755);
        mkdir((server_dir + "/frames").c_str(), 0755);
        write_file(server_dir + "/zorvik_server.conf", config_text(p) + more);
    }
    ~farm()
    {
        stop_child(server, SIGKILL);
        remove_tree(dir);
    }
    std::string server_log(void) const { return dir + "/server" + std::to_string(runs) + ".log"; }
    bool start_server(void)
    {
        runs++;
        server = spawn(ZORVIK_SERVER_BIN, {}, server_dir, server_log());
        return server > 0 && wait_for_text(server_log(), "Started on port: 5555", 5000);
    }
    void kill_server(void)
    {
        stop_child(server, SIGKILL);
        server = -1;
    }
    std::string client_dir(int i) const { return dir + "/client" + std::to_string(i); }
    std::string client_log(int i) const { return client_dir(i) + "/out.txt"; }
    pid_t start_client(int i, const std::vector<std::string> &args = {"127.0.0.1"})
    {
        mkdir(client_dir(i).c_str(), 0755);
        return spawn(ZORVIK_CLIENT_BIN, args, client_dir(i), client_log(i));
    }
    std::string ledger(void) const { return read_file(server_dir + "/frames/frames.dat"); }
    // Runs clients first..first+n-1 to their end; true when all end with 0.
    bool run_clients(int first, int n)
    {
        std::vector<pid_t> pids;
        for (int i = first; i < first + n; i++)
            pids.push_back(start_client(i));
        bool ok = true;
        for (pid_t pid : pids)
            ok = wait_exit(pid, 120000) == 0 && ok;
        return ok;
    }
};

// Renders frame n of the farm's plan with zorvik_render into `out`, as a
// client of that server would; true when it succeeded.
inline bool render_with_tool(const farm &f, int n, const std::string &out)
{
    pid_t render = spawn(ZORVIK_RENDER_BIN,
                         {"-f", f.server_dir + "/zorvik_server.conf", "--frame", std::to_string(n), "-o", out},
                         f.dir, f.dir + "/render.txt");
    return wait_exit(render, 60000) == 0;
}

// Runs two clients to their end, one on the deep renderer's scalar path and
// one with three threads; true when both end with 0.
inline bool run_scalar_and_threaded(farm &f)
{
    setenv("ZORVIK_ISA", "scalar", 1);
    pid_t scalar = f.start_client(1);
    unsetenv("ZORVIK_ISA");
    pid_t threaded = f.start_client(2, {"--threads", "3", "127.0.0.1"});
    bool ok = wait_exit(scalar, 120000) == 0;
    return wait_exit(threaded, 120000) == 0 && ok;
}

// Waits until the ledger byte of `frame` reads `value`.
inline bool wait_for_byte(const farm &f, int frame, unsigned char value, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::string l = f.ledger();
        if ((int)l.size() > frame && (unsigned char)l[frame] == value)
            return true;
        usleep(10000);
    }
    return false;
}

inline int count_of(const std::string &text, char c)
{
    int n = 0;
    for (char x : text)
        n += x == c;
    return n;
}

}  // namespace
