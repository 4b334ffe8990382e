// The page under a pointer: Chromium driven through its DevTools protocol
// (over the pipe of --remote-debugging-pipe), moving the mouse over cells of
// the ledger's grid and clicking them, then reading what the page shows.
#include "page_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

const int done = 254, open_ = 255;

// One headless Chromium and the page it shows, spoken to in the protocol's
// JSON messages, each ended by a NUL byte.
struct devtools {
    pid_t pid = -1;
    int to = -1, from = -1;
    int next_id = 1;
    std::string session;
    std::string pending;   // bytes read past the last message

    devtools(const std::string &dir)
    {
        int in[2], out[2];
        if (pipe(in) < 0 || pipe(out) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The browser reads commands from descriptor 3 and answers on 4.
            dup2(in[0], 3);
            dup2(out[1], 4);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string profile = "--user-data-dir=" + dir + "/profile";
            const char *argv[] = {"/usr/bin/chromium", "--headless", "--disable-gpu",
                                  "--disable-dev-shm-usage", "--no-first-run",
                                  "--remote-debugging-pipe", "--window-size=1000,800",
                                  profile.c_str(), geteuid() == 0 ? "--no-sandbox" : nullptr,
                                  nullptr};
            execv(argv[0], (char **)argv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~devtools()
    {
        if (to >= 0)
            close(to);
        if (from >= 0)
            close(from);
        stop_child(pid, SIGKILL);
    }

    // Sends one command and returns its answer, passing over events;
    // "" when none came in time.
    std::string call(const std::string &method, const std::string &params, bool in_page = true)
    {
        int id = next_id++;
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params;
        if (in_page && !session.empty())
            msg += ",\"sessionId\":\"" + session + "\"";
        msg += "}";
        msg += '\0';
        if (write(to, msg.data(), msg.size()) != (ssize_t)msg.size())
            return "";
        const std::string mark = "{\"id\":" + std::to_string(id) + ",";
        for (int waited = 0; waited < 20000;) {
            size_t end;
            while ((end = pending.find('\0')) != std::string::npos) {
                std::string one = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (one.compare(0, mark.size(), mark) == 0)
                    return one;
            }
            pollfd p = {from, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                waited += 100;
                continue;
            }
            char buf[65536];
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, (size_t)n);
        }
        return "";
    }

    // The string value of field `name` in a message.
    static std::string field(const std::string &msg, const std::string &name)
    {
        std::string key = "\"" + name + "\":\"";
        size_t at = msg.find(key);
        if (at == std::string::npos)
            return "";
        at += key.size();
        return msg.substr(at, msg.find('"', at) - at);
    }

    bool open_page(const std::string &url)
    {
        std::string target = field(call("Target.createTarget", "{\"url\":\"" + url + "\"}", false), "targetId");
        session = field(call("Target.attachToTarget",
                             "{\"targetId\":\"" + target + "\",\"flatten\":true}", false),
                        "sessionId");
        return !session.empty();
    }

    // The page's value of a JavaScript expression, as a string.
    std::string eval(const std::string &expression)
    {
        std::string quoted;
        for (char c : "String(" + expression + ")") {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        return field(call("Runtime.evaluate", "{\"expression\":\"" + quoted + "\"}"), "value");
    }

    // Waits until the expression is "true" in the page.
    bool until(const std::string &expression)
    {
        for (int tries = 0; tries < 100; tries++) {
            if (eval(expression) == "true")
                return true;
            usleep(100000);
        }
        return false;
    }

    void mouse(const char *type, const std::string &xy)
    {
        size_t comma = xy.find(',');
        call("Input.dispatchMouseEvent", std::string("{\"type\":\"") + type + "\",\"x\":" +
                                             xy.substr(0, comma) + ",\"y\":" + xy.substr(comma + 1) +
                                             ",\"button\":\"left\",\"clickCount\":1}");
    }
};

// The middle of frame n's cell, in the page's coordinates: "x,y".
std::string cell_centre(int n)
{
    return "(() => { const g = document.getElementById('grid'); const r = g.getBoundingClientRect();"
           " const c = Number(g.dataset.cell); const cols = Math.floor(g.width / c);"
           " return (r.left + (" + std::to_string(n) + " % cols + 0.5) * c) + ',' +"
           " (r.top + (Math.floor(" + std::to_string(n) + " / cols) + 0.5) * c); })()";
}

TEST(PageInput, HoverNamesTheStateAndClickShowsTheFrame)
{
    std::string dir = make_temp_dir();
    ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0755), 0);
    const int bytes[] = {done, 3, open_, done, 120, done};
    std::string ledger;
    for (int b : bytes)
        ledger += (char)b;
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
    for (int n : {0, 3, 5}) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        ASSERT_EQ(write_file(dir + name, giflib_frame(pattern_image(16, 12, 3 + n, n))), 0);
    }
    page_server page(dir, {"--maxconn", "100"});
    ASSERT_GT(page.port, 0) << read_file(page.log);

    {
        devtools chrome(dir);
        ASSERT_TRUE(chrome.open_page("http://127.0.0.1:" + std::to_string(page.port) + "/"));
        ASSERT_TRUE(chrome.until("document.getElementById('grid').width > 0"));

        struct row {
            int frame;
            std::string tip;
        } rows[] = {
            {0, "frame 0: done"},
            {1, "frame 1: held by line 3"},
            {2, "frame 2: open"},
            {4, "frame 4: held by line 120, which the server does not have"},
        };
        for (const row &r : rows) {
            chrome.mouse("mouseMoved", chrome.eval(cell_centre(r.frame)));
            EXPECT_EQ(chrome.eval("document.getElementById('tip').textContent"), r.tip);
            EXPECT_EQ(chrome.eval("document.getElementById('tip').hidden"), "false");
        }

        // The viewer follows the newest frame until a done cell is clicked;
        // a click on a cell that is not done changes nothing.
        EXPECT_EQ(chrome.eval("document.getElementById('shown').dataset.frame"), "5");
        for (int n : {3, 1}) {
            std::string xy = chrome.eval(cell_centre(n));
            chrome.mouse("mousePressed", xy);
            chrome.mouse("mouseReleased", xy);
        }
        EXPECT_EQ(chrome.eval("document.getElementById('shown').dataset.frame"), "3");
        EXPECT_TRUE(chrome.until("document.getElementById('shown').dataset.loaded === 'yes'"));
        EXPECT_EQ(chrome.eval("document.getElementById('shown').naturalWidth"), "16");
        EXPECT_EQ(chrome.eval("document.getElementById('shown-number').textContent"), "3");
    }
    remove_tree(dir);
}

}  // namespace
