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

// The value of attribute `name` in an opening tag, or "(none)".
std::string attribute(const std::string &tag, const std::string &name)
{
    size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos)
        return "(none)";
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
}

// Every part of the page drawn from one reading: the counts, the grid, the
// latest frames and the animation's note name the same one, and the grid's
// cells hold as many done frames as the counts say.
void expect_one_reading(const std::string &dom, long done)
{
    std::string grid = tag_after(dom, "<div id=\"grid-box\"", "canvas");
    std::string reading = attribute(tag_after(dom, "<section", "div"), "data-reading");
    EXPECT_NE(reading, "(none)");
    EXPECT_EQ(attribute(grid, "data-reading"), reading) << grid;
    EXPECT_EQ(attribute(tag_after(dom, "<h2>Latest", "div"), "data-reading"), reading);
    EXPECT_EQ(attribute(tag_after(dom, "<h2>Animation so far", "p"), "data-reading"), reading);
    EXPECT_EQ(attribute(grid, "data-done"), std::to_string(done)) << grid;
    EXPECT_EQ(text_of(dom, "done"), std::to_string(done));
    if (done > 0) {
        EXPECT_FALSE(has(text_of(dom, "latest"), "no frame is done yet"));
        EXPECT_NE(text_of(dom, "animation-note"), "no frame is done yet");
    }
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
    expect_one_reading(dom, t.done);
    EXPECT_TRUE(has(tag_after(dom, "<div id=\"grid-box\"", "canvas"), "data-cells=\"24\""));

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
    EXPECT_EQ(text_of(dom, "rate"), "none: every frame is done");
    EXPECT_TRUE(has(tag_after(dom, "<h2>Animation so far", "img"), "data-loaded=\"yes\""));
    EXPECT_TRUE(has(dom, "24 of 24 frames")) << text_of(dom, "animation-note");
}

// Large plans: the grid is at most GRID_CELLS cells, each a run of frames
// coloured by its mix, and it still fits the page; the counts and pictures
// are as for a small plan. "#frames=A-B" zooms in to frames A..B-1.
TEST_F(Browser, LargeLedgers)
{
    struct row {
        long frames;
        const char *view;   // after '#', or ""
        long from, to, cells, done_in_view;
        const char *shot;   // a screenshot's name in the artefacts, or ""
    } rows[] = {
        {100000, "", 0, 100000, PAGE_GRID_CELLS, 40000, ""},
        {100000, "frames=39990-40010", 39990, 40010, 20, 10, ""},
        {100000000, "", 0, 100000000, PAGE_GRID_CELLS, 40000000, "page-1e8.png"},
    };
    std::string frame = giflib_frame(pattern_image(64, 48, 7, 1));
    long written = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.frames) + " frames " + r.view);
        const long done = r.frames * 2 / 5;
        if (written != r.frames) {
            std::string bytes((size_t)r.frames, (char)LEDGER_OPEN);
            std::fill(bytes.begin(), bytes.begin() + done, (char)LEDGER_DONE);
            for (int line = 0; line < 200; line++)
                bytes[(size_t)(done + line)] = (char)line;
            ASSERT_EQ(write_file(server_dir + "/frames/frames.dat", bytes), 0);
            for (long n = done - PAGE_RECENT; n < done; n++) {
                char name[64];
                snprintf(name, sizeof name, "/frames/frame%05ld.gif", n);
                ASSERT_EQ(write_file(server_dir + name, frame), 0);
            }
            written = r.frames;
        }
        page_server page(server_dir);
        ASSERT_GT(page.port, 0) << read_file(page.log);
        std::string url = "http://127.0.0.1:" + std::to_string(page.port) + "/" +
                          (r.view[0] ? std::string("#") + r.view : "");
        std::string dom = run_chromium(dir, url, {"--dump-dom", "--window-size=1200,900"});
        EXPECT_EQ(text_of(dom, "done"), std::to_string(done));
        EXPECT_EQ(text_of(dom, "held"), "200");
        EXPECT_EQ(text_of(dom, "open"), std::to_string(r.frames - done - 200));
        EXPECT_EQ(text_of(dom, "total"), std::to_string(r.frames));
        std::string grid = tag_after(dom, "<div id=\"grid-box\"", "canvas");
        EXPECT_EQ(attribute(grid, "data-cells"), std::to_string(r.cells)) << grid;
        EXPECT_EQ(attribute(grid, "data-from"), std::to_string(r.from)) << grid;
        EXPECT_EQ(attribute(grid, "data-to"), std::to_string(r.to)) << grid;
        EXPECT_EQ(attribute(grid, "data-done"), std::to_string(r.done_in_view)) << grid;
        EXPECT_LE(atoi(attribute(grid, "height").c_str()), 420) << grid;
        std::string first = tag_after(dom, "<div id=\"latest\"", "img");
        EXPECT_TRUE(has(first, "src=\"frame/" + std::to_string(done - 1) + "\"")) << first;
        EXPECT_TRUE(has(first, "data-loaded=\"yes\"")) << first;

        if (!r.shot[0])
            continue;
        std::string shot = std::string(ZORVIK_ARTEFACTS) + "/" + r.shot;
        unlink(shot.c_str());
        run_chromium(dir, url, {"--screenshot=" + shot, "--window-size=1200,1000", "--hide-scrollbars"});
        EXPECT_EQ(read_file(shot).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "screenshot in " << shot;
    }
}

}  // namespace

// A farm of PNG frames: the row of latest frames and the viewer show the
// PNGs the server stored, and the animation so far is made of them.
TEST_F(Browser, PngFramesOfAFarm)
{
    ASSERT_EQ(write_file(server_dir + "/zorvik_server.conf",
                         "WIDTH 64\nHEIGHT 48\nCOUNT 300\nFRAMES 3\nZOOM GEOMETRIC\n"
                         "REAL_START -2.5\nREAL_END 1.0\nIMAGINARY_START 1.3125\nIMAGINARY_END -1.3125\n"
                         "REAL_START_LAST -0.7493\nREAL_END_LAST -0.7413\n"
                         "IMAGINARY_START_LAST 0.1157\nIMAGINARY_END_LAST 0.1097\n"
                         "COLOURING CYCLE\nPALETTE #102040 #F0E0A0\nFRAME_FORMAT PNG\n"),
              0);
    server = spawn(ZORVIK_SERVER_BIN, {}, server_dir, dir + "/server.log");
    ASSERT_TRUE(wait_for_text(dir + "/server.log", "Started on port", 5000)) << read_file(dir + "/server.log");
    client = spawn(ZORVIK_CLIENT_BIN, {"127.0.0.1"}, dir + "/client", dir + "/client.log");
    ASSERT_EQ(wait_exit(client, 60000), 0) << read_file(dir + "/client.log");
    client = -1;
    ASSERT_EQ(ledger(), std::string(3, (char)LEDGER_DONE));
    ASSERT_EQ(read_file(server_dir + "/frames/frame00002.png").compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

    page_server page(server_dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    std::string dom = run_chromium(dir, "http://127.0.0.1:" + std::to_string(page.port) + "/", {"--dump-dom"});
    std::string first = tag_after(dom, "<div id=\"latest\"", "img");
    EXPECT_TRUE(has(first, "src=\"frame/2\"")) << first;
    EXPECT_TRUE(has(first, "data-loaded=\"yes\"")) << first;
    EXPECT_TRUE(has(first, "data-width=\"64\"")) << first;
    EXPECT_TRUE(has(tag_after(dom, "<h2>Frame", "img"), "data-loaded=\"yes\""));
    EXPECT_TRUE(has(tag_after(dom, "<h2>Animation so far", "img"), "data-loaded=\"yes\""));
    EXPECT_TRUE(has(dom, "3 of 3 frames")) << text_of(dom, "animation-note");
}
