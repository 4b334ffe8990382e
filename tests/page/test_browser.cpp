// The page in a real browser: headless Chromium loads it from a running
// `zorvik_status --serve` while the real server and a client render a small
// zoom, and the test reads the page after its script has run. A screenshot
// is kept in the build directory's tests/artefacts.
#include "page_test.h"
#include "zorvik_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const char *chromium = "/usr/bin/chromium";

// Runs Chromium headless on `url` with `args` and returns what it printed
// on standard output. Virtual time lets the page's one-second polls run
// without the test waiting for them.
std::string run_chromium(const std::string &dir, const std::string &url,
                         const std::vector<std::string> &args)
{
    std::vector<std::string> sh = {"-c", "o=$1; shift; exec \"$@\" >\"$o\" 2>/dev/null", "sh",
                                   dir + "/chromium.out", chromium, "--headless", "--disable-gpu",
                                   "--disable-dev-shm-usage", "--no-first-run",
                                   "--user-data-dir=" + dir + "/profile", "--virtual-time-budget=5000"};
    // Chromium's sandbox refuses to run as root; anyone else keeps it.
    if (geteuid() == 0)
        sh.push_back("--no-sandbox");
    sh.insert(sh.end(), args.begin(), args.end());
    sh.push_back(url);
    pid_t pid = spawn("/bin/sh", sh, dir, dir + "/chromium.log");
    EXPECT_EQ(wait_exit(pid, 60000), 0) << read_file(dir + "/chromium.log");
    return read_file(dir + "/chromium.out");
}

// The text inside the element with this id.
std::string text_of(const std::string &dom, const std::string &id)
{
    size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos)
        return "(no #" + id + ")";
    at = dom.find('>', at) + 1;
    return dom.substr(at, dom.find('<', at) - at);
}

// The whole opening tag of the first element at or after `from`'s match.
std::string tag_after(const std::string &dom, const std::string &from, const std::string &tag)
{
    size_t at = dom.find(from);
    if (at == std::string::npos)
        return "";
    at = dom.find("<" + tag, at);
    if (at == std::string::npos)
        return "";
    return dom.substr(at, dom.find('>', at) + 1 - at);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct Browser : testing::Test {
    std::string dir, server_dir;
    pid_t server = -1, client = -1;

    void SetUp() override
    {
        ASSERT_EQ(access(chromium, X_OK), 0) << "Debian's chromium is needed (scripts/deps.sh)";
        dir = make_temp_dir();
        server_dir = dir + "/server";
        ASSERT_EQ(mkdir(server_dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((server_dir + "/frames").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/client").c_str(), 0755), 0);
        // From the whole set toward Seahorse Valley; deep enough in iterations
        // that the render is still going when the page is read.
        ASSERT_EQ(write_file(server_dir + "/zorvik_server.conf",
                             "WIDTH 160\nHEIGHT 120\nCOUNT 20000\nFRAMES 24\n"
                             "REAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
                             "REAL_START_LAST -0.7493\nREAL_END_LAST -0.7413\n"
                             "IMAGINARY_START_LAST 0.1157\nIMAGINARY_END_LAST 0.1097\n"),
                  0);
        mkdir(ZORVIK_ARTEFACTS, 0755);
    }
    void TearDown() override
    {
        if (client > 0)
            kill(client, SIGCONT);
        stop_child(client, SIGKILL);
        stop_child(server, SIGKILL);
        remove_tree(dir);
    }
    std::string ledger(void) { return read_file(server_dir + "/frames/frames.dat"); }
};

TEST_F(Browser, PageShowsTheLedgerAndTheFramesDuringARender)
{
    server = spawn(ZORVIK_SERVER_BIN, {}, server_dir, dir + "/server.log");
    ASSERT_TRUE(wait_for_text(dir + "/server.log", "Started on port", 5000)) << read_file(dir + "/server.log");
    page_server page(server_dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    client = spawn(ZORVIK_CLIENT_BIN, {"127.0.0.1"}, dir + "/client", dir + "/client.log");

    // Holds the client still once a few frames are done, so the ledger
    // stands still while the browser reads the page.
    std::string bytes;
    for (int waited = 0; waited < 60000; waited += 5) {
        bytes = ledger();
        if (std::count(bytes.begin(), bytes.end(), (char)LEDGER_DONE) >= 3)
            break;
        usleep(5000);
    }
    ASSERT_EQ(kill(client, SIGSTOP), 0);
    usleep(300000);
    bytes = ledger();
    ledger_tally t;
    tally_start(&t, LEDGER_LINES);
    tally_bytes(&t, (const unsigned char *)bytes.data(), bytes.size());
    ASSERT_GE(t.done, 3);
    // The page's next reading of the still ledger.
    usleep(1500000);

    std::string url = "http://127.0.0.1:" + std::to_string(page.port) + "/";
    std::string dom = run_chromium(dir, url, {"--dump-dom"});
    write_file(std::string(ZORVIK_ARTEFACTS) + "/page.html", dom);
    ASSERT_TRUE(has(dom, "<canvas id=\"grid\"")) << dom;
    EXPECT_EQ(text_of(dom, "done"), std::to_string(t.done));
    EXPECT_EQ(text_of(dom, "held"), std::to_string(t.held));
    EXPECT_EQ(text_of(dom, "open"), std::to_string(t.open));
    EXPECT_EQ(text_of(dom, "total"), "24");
    EXPECT_TRUE(has(tag_after(dom, "<body", "body"), "data-polls=")) << "the script ran";
    EXPECT_TRUE(has(tag_after(dom, "<p id=\"error\"", "p"), "hidden")) << text_of(dom, "error");

    // Pictures: the newest done frame first in the row of latest, the same
    // frame in the viewer, and the animation so far; each loaded whole.
    long newest = -1;
    for (long n = 0; n < (long)bytes.size(); n++)
        if ((unsigned char)bytes[n] == LEDGER_DONE)
            newest = n;
    std::string first = tag_after(dom, "<div id=\"latest\"", "img");
    EXPECT_TRUE(has(first, "src=\"frame/" + std::to_string(newest) + "\"")) << first;
    EXPECT_TRUE(has(first, "data-loaded=\"yes\"")) << first;
    EXPECT_TRUE(has(first, "data-width=\"160\"")) << first;
    std::string shown = tag_after(dom, "<h2>Frame", "img");
    EXPECT_TRUE(has(shown, "data-loaded=\"yes\"")) << shown;
    std::string animation = tag_after(dom, "<h2>Animation so far", "img");
    EXPECT_TRUE(has(animation, "data-loaded=\"yes\"")) << animation;
    EXPECT_TRUE(has(animation, "src=\"blob:")) << animation;

    std::string shot = std::string(ZORVIK_ARTEFACTS) + "/page.png";
    unlink(shot.c_str());
    run_chromium(dir, url, {"--screenshot=" + shot, "--window-size=1200,1300", "--hide-scrollbars"});
    EXPECT_EQ(read_file(shot).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "screenshot in " << shot;

    // The render goes on to its end, and the page follows.
    ASSERT_EQ(kill(client, SIGCONT), 0);
    EXPECT_EQ(wait_exit(client, 120000), 0) << read_file(dir + "/client.log");
    client = -1;
    usleep(1500000);
    dom = run_chromium(dir, url, {"--dump-dom"});
    EXPECT_EQ(text_of(dom, "done"), "24");
    EXPECT_EQ(text_of(dom, "left"), "0:00:00");
    EXPECT_TRUE(has(tag_after(dom, "<h2>Animation so far", "img"), "data-loaded=\"yes\""));
    EXPECT_TRUE(has(dom, "24 of 24 frames")) << text_of(dom, "animation-note");
}

// A plan of 10^5 frames: the grid is one canvas that still fits the page,
// and the counts and pictures are as for a small one.
TEST_F(Browser, HundredThousandFrames)
{
    std::string bytes(100000, (char)LEDGER_OPEN);
    for (int n = 0; n < 40000; n++)
        bytes[n] = (char)LEDGER_DONE;
    for (int line = 0; line < 200; line++)
        bytes[40000 + line] = (char)line;
    ASSERT_EQ(write_file(server_dir + "/frames/frames.dat", bytes), 0);
    std::string frame = giflib_frame(pattern_image(64, 48, 7, 1));
    for (int n = 40000 - PAGE_RECENT; n < 40000; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        ASSERT_EQ(write_file(server_dir + name, frame), 0);
    }
    page_server page(server_dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);

    std::string dom = run_chromium(dir, "http://127.0.0.1:" + std::to_string(page.port) + "/",
                                   {"--dump-dom", "--window-size=1200,900"});
    EXPECT_EQ(text_of(dom, "done"), "40000");
    EXPECT_EQ(text_of(dom, "held"), "200");
    EXPECT_EQ(text_of(dom, "open"), "59800");
    EXPECT_EQ(text_of(dom, "total"), "100000");
    std::string grid = tag_after(dom, "<div id=\"grid-box\"", "canvas");
    // Cells of 2 pixels: 10^5 of them in the page's width, under 420 high.
    EXPECT_TRUE(has(grid, "data-cell=\"2\"")) << grid;
    std::string first = tag_after(dom, "<div id=\"latest\"", "img");
    EXPECT_TRUE(has(first, "src=\"frame/39999\"")) << first;
    EXPECT_TRUE(has(first, "data-loaded=\"yes\"")) << first;
}

}  // namespace
