// A real zorvik_server in a temp directory of its own, for the tests that
// talk to it over loopback. The test network namespace gives it port 5555.
#pragma once

#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define GREETING_END ">> Commands: next, upload, info, quit\n"
#define REPLY_WAIT_MS 5000

struct running_server {
    std::string dir;
    std::string out;
    pid_t pid = -1;
    bool small_disk = false;  // frames/ is a tmpfs of its own

    // Writes `config` as zorvik_server.conf and starts `exe` on it; true once
    // it listens.
    bool start(const std::string &config, const char *exe = ZORVIK_SERVER_BIN)
    {
        if (dir.empty())
            dir = make_temp_dir();
        out = dir + "/server.out";
        if (dir.empty() || write_file(dir + "/zorvik_server.conf", config) != 0)
            return false;
        pid = spawn(exe, {}, dir, out);
        if (pid <= 0 || !wait_for_text(out, "Started on port:", REPLY_WAIT_MS))
            return false;
        // The ledger comes after the banner; tests put files next to it.
        for (int i = 0; i < REPLY_WAIT_MS / 10; i++) {
            if (file_exists(dir + "/frames/frames.dat"))
                return true;
            usleep(10000);
        }
        return false;
    }

    // The same, with frames/ a file system of `kbytes` of its own, so that
    // a test can fill it. The test process (and the server it starts) gets
    // a mount namespace of its own for it, once.
    bool start_on_small_disk(const std::string &config, int kbytes)
    {
        static const bool unshared = unshare(CLONE_NEWNS) == 0 &&
                                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        dir = make_temp_dir();
        std::string frames = dir + "/frames";
        std::string size = "size=" + std::to_string(kbytes) + "k";
        if (!unshared || dir.empty() || mkdir(frames.c_str(), 0755) != 0 ||
            mount("tmpfs", frames.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return false;
        small_disk = true;
        return start(config);
    }

    ~running_server()
    {
        stop_child(pid, SIGKILL);
        if (small_disk)
            umount2((dir + "/frames").c_str(), MNT_DETACH);
        // A sanitizer build of the server reports into its console; the
        // server is killed, so its exit status cannot tell.
        std::string text = log();
        for (const char *report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                   "ERROR: LeakSanitizer", "runtime error:"})
            EXPECT_EQ(text.find(report), std::string::npos) << text;
        remove_tree(dir);
    }

    std::string log(void) const { return read_file(out); }
    // Polls the console until `text` appears at or after offset `from`.
    bool log_shows(const std::string &text, size_t from = 0) const
    {
        for (int i = 0; i < REPLY_WAIT_MS / 10; i++) {
            if (log().find(text, from) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string ledger(void) const { return read_file(dir + "/frames/frames.dat"); }
    // Polls the ledger until it holds `expected`.
    bool ledger_becomes(const std::string &expected) const
    {
        for (int i = 0; i < REPLY_WAIT_MS / 10; i++) {
            if (ledger() == expected)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    bool alive(void) const { return pid > 0 && kill(pid, 0) == 0; }
};

// Connects and reads the greeting; -1 when either fails.
inline int connect_client(void)
{
    int s = connect_port(5555, REPLY_WAIT_MS);
    if (s < 0)
        return -1;
    if (recv_until(s, GREETING_END, REPLY_WAIT_MS).find(GREETING_END) == std::string::npos) {
        close(s);
        return -1;
    }
    return s;
}

// Sends `bytes` and returns what arrives up to and including `until`.
inline std::string exchange(int s, const std::string &bytes, const std::string &until)
{
    if (send_all(s, bytes) != 0)
        return "<send failed>";
    return recv_until(s, until, REPLY_WAIT_MS);
}

// Ledger states, as the bytes of frames/frames.dat hold them.
inline std::string ledger_bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += (char)(unsigned char)v;
    return s;
}

// The 4 bytes of an upload's size, most significant first.
inline std::string size_bytes(uint32_t n)
{
    std::string s;
    s += (char)(n >> 24);
    s += (char)(n >> 16);
    s += (char)(n >> 8);
    s += (char)n;
    return s;
}
