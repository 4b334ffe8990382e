// A real zorvik_server in a temp directory of its own, for the tests that
// talk to it over loopback. The test network namespace gives it port 5555.
#pragma once

#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#define GREETING_END ">> Commands: next, upload, info, quit\n"
#define REPLY_WAIT_MS 5000

struct running_server {
    std::string dir;
    std::string out;
    pid_t pid = -1;

    // Writes `config` as zorvik_server.conf and starts `exe` on it; true once
    // it listens.
    bool start(const std::string &config, const char *exe = ZORVIK_SERVER_BIN)
    {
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

    ~running_server()
    {
        stop_child(pid, SIGKILL);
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
