// The page's readings without a server: the latest frames, the JSON of a
// reading, and the address to listen on.
#include "support.h"
#include "zorvik_tools.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Builds a ledger from a list of numbers, one byte per frame, for the tests that call the page's
// functions directly. The cast keeps the low eight bits, so 254 and 255 survive where char is
// signed.
std::string bytes(const std::vector<int> &v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

// Done and open, as in the ledger file; smaller numbers in the lists below are the lines that hold
// a frame.
const int D = 254, O = 255;

// A failed ASSERT leaves only this function, not the test that called it, which goes on with
// whatever file is there.
void write_ledger(const std::string &dir, const std::string &ledger)
{
    ASSERT_EQ(write_file(dir + "/frames.dat", ledger), 0);
}

TEST(PageState, LatestFramesNewestFirst)
{
    // Each row gives the previous ledger, the list shown for it, the new ledger and the list
    // expected. In the third, frames 1 and 2 have become done, so 2 and 1 go in front of 4 and 0.
    // In the last, the length changed and the old list is dropped: keeping it would give 2, 0, 1
    // and not 2, 1, 0.
    struct row {
        const char *what;
        std::vector<int> before;
        std::vector<long> shown;
        std::vector<int> now;
        std::vector<long> latest;
    } rows[] = {
        {"first reading: highest done first", {}, {}, {D, 0, D, O, D}, {4, 2, 0}},
        {"nothing done", {}, {}, {O, 1, O}, {}},
        {"newly done before the ones shown", {D, 0, 1, O, D}, {4, 0}, {D, D, D, O, D}, {2, 1, 4, 0}},
        {"nothing new keeps the order", {D, D, O}, {0, 1}, {D, D, 3}, {0, 1}},
        {"a frame no longer done: a new run", {D, D, D}, {1, 0, 2}, {O, D, O}, {1}},
        {"another length: a new run", {D, D}, {0, 1}, {D, D, D}, {2, 1, 0}},
    };
    for (const row &r : rows) {
        long recent[PAGE_RECENT];
        int count = -1;
        note_recent(bytes(r.before), r.shown.data(), (int)r.shown.size(), bytes(r.now), recent, &count);
        EXPECT_EQ(std::vector<long>(recent, recent + count), r.latest) << r.what;
    }

    // A long run shows only the last PAGE_RECENT.
    std::string before(100, (char)O), now(100, (char)D);
    long recent[PAGE_RECENT];
    int count;
    // With a count of 0 there is no earlier list, so a null pointer is passed.
    note_recent(before, nullptr, 0, now, recent, &count);
    ASSERT_EQ(count, PAGE_RECENT);
    EXPECT_EQ(recent[0], 99);
    EXPECT_EQ(recent[PAGE_RECENT - 1], 100 - PAGE_RECENT);
}

TEST(PageState, WhereTheLastDoneFramesBegin)
{
    // Frames 0, 2 and 4 are done. Counting back from the end, the last one begins at 4, the last
    // two at 2 and the last three at 0. Asking for more than there are also gives 0.
    const std::string ledger = bytes({D, O, D, 3, D, O});
    struct row {
        long n;
        size_t from;
    } rows[] = {{1, 4}, {2, 2}, {3, 0}, {4, 0}, {LEDGER_FRAMES_MAX, 0}};
    for (const row &r : rows)
        EXPECT_EQ(last_done_from(ledger, r.n), r.from) << r.n;
    // With no done frame the answer is 0, the same as for the whole ledger.
    EXPECT_EQ(last_done_from(bytes({O, 3}), 1), 0u);
}

TEST(PageState, ReadingsAsJson)
{
    page_snapshot s{};
    s.readable = 1;
    // The tally must be started with its maxconn before bytes are added, since that limit decides
    // whether a line number counts as held or invalid.
    tally_start(&s.tally, 254);
    s.ledger = bytes({D, D, 3, O});
    tally_bytes(&s.tally, (const unsigned char *)s.ledger.data(), s.ledger.size());
    s.recent[0] = 1;
    s.recent[1] = 0;
    s.recent_count = 2;
    s.generation = 7;
    s.rate = 0.5;
    const std::string head = "{\"ledger\":\"frames/frames.dat\",\"generation\":7,\"total\":4,\"done\":2,"
                             "\"held\":1,\"open\":1,\"invalid\":0,\"maxconn\":254,\"percent\":50.0,";
    // Two of the four frames are not done, one held and one open; at 0.5 frames a second they take
    // 4 seconds, shown as 0:00:04.
    EXPECT_EQ(status_json("frames/frames.dat", &s),
              head + "\"rate\":0.50,\"time_left\":\"0:00:04\",\"latest\":[1,0]}\n");
    // A negative rate stands for unknown: it is written as null and leaves no time to estimate.
    s.rate = -1;
    EXPECT_EQ(status_json("frames/frames.dat", &s),
              head + "\"rate\":null,\"time_left\":\"--:--:--\",\"latest\":[1,0]}\n");

    page_snapshot missing{};
    snprintf(missing.err, sizeof missing.err, "cannot open the ledger: No such file or directory");
    EXPECT_EQ(status_json("a\"b\\c\n.dat", &missing),
              "{\"ledger\":\"a\\\"b\\\\c\\u000a.dat\",\"generation\":0,"
              "\"error\":\"cannot open the ledger: No such file or directory\"}\n");
}

// A snapshot of `ledger` as page_read makes it, with `prev` before it.
page_snapshot reading_of(const std::string &dir, const std::string &ledger, const page_snapshot *prev)
{
    write_ledger(dir, ledger);
    // A new window each time means that no rate carries over between readings. What does carry
    // over, the generation and the block changes, comes through prev, which is null for a first
    // reading.
    rate_window w{};
    page_snapshot s;
    page_read((dir + "/frames.dat").c_str(), 254, 0, &w, prev, &s);
    return s;
}

TEST(PageState, GridCellsAndWhatChanged)
{
    std::string dir = make_temp_dir();
    // 3 blocks' worth: frames of the first block done, one held and one
    // held by a line the server does not have (maxconn 254 makes none).
    std::string ledger(2 * PAGE_BLOCK + 10, (char)O);
    for (int i = 0; i < PAGE_BLOCK; i++)
        ledger[(size_t)i] = (char)D;
    ledger[PAGE_BLOCK + 5] = 7;
    page_snapshot first = reading_of(dir, ledger, nullptr);
    ASSERT_TRUE(first.readable) << first.err;
    EXPECT_EQ(first.generation, 1);
    const long total = (long)ledger.size();
    // A changed cell lists its index, its done and held counts, a count that is 0 throughout here,
    // and the line holding a frame, or -1. A range of 0 to 0, or one past the end, means the whole
    // ledger. Three frames asked for in ten cells give three cells. A since equal to the current
    // generation yields no cells; one still to come is treated as -1 and yields them all.
    struct row {
        const char *what;
        long from, to, cells, since;
        std::string json;
    } rows[] = {
        {"the whole ledger in two cells", 0, 0, 2, -1,
         "{\"run\":9,\"generation\":1,\"from\":0,\"to\":8202,\"cells\":2,\"since\":-1,"
         "\"changed\":[[0,4096,0,0,-1],[1,0,1,0,7]]}"},
        {"one frame a cell", PAGE_BLOCK + 4, PAGE_BLOCK + 7, 10, -1,
         "{\"run\":9,\"generation\":1,\"from\":4100,\"to\":4103,\"cells\":3,\"since\":-1,"
         "\"changed\":[[0,0,0,0,-1],[1,0,1,0,7],[2,0,0,0,-1]]}"},
        {"past the end: the whole", 5, total + 1, 1, 1,
         "{\"run\":9,\"generation\":1,\"from\":0,\"to\":8202,\"cells\":1,\"since\":-1,"
         "\"changed\":[[0,4096,1,0,7]]}"},
        {"nothing since this reading", 0, total, 3, 1,
         "{\"run\":9,\"generation\":1,\"from\":0,\"to\":8202,\"cells\":3,\"since\":1,\"changed\":[]}"},
        {"a generation still to come: all", 0, total, 1, 2,
         "{\"run\":9,\"generation\":1,\"from\":0,\"to\":8202,\"cells\":1,\"since\":-1,"
         "\"changed\":[[0,4096,1,0,7]]}"},
    };
    for (const row &r : rows)
        EXPECT_EQ(grid_json(&first, 9, r.from, r.to, r.cells, r.since), r.json) << r.what;
    // The number of cells is capped at 4096, however many are asked for.
    EXPECT_NE(grid_json(&first, 9, 0, total, 100000, -1).find("\"cells\":4096,"), std::string::npos);

    // Frame 2*PAGE_BLOCK + 1 is done: only the cells of its block changed.
    ledger[2 * PAGE_BLOCK + 1] = (char)D;
    page_snapshot second = reading_of(dir, ledger, &first);
    EXPECT_EQ(second.generation, 2);
    EXPECT_EQ(second.block_changed, (std::vector<long>{1, 1, 2}));
    // Four cells over 8202 frames are about 2050 each. Only the last, from about frame 6151,
    // overlaps block 2, and frame 8193 is its one done frame.
    EXPECT_EQ(grid_json(&second, 9, 0, total, 4, 1),
              "{\"run\":9,\"generation\":2,\"from\":0,\"to\":8202,\"cells\":4,\"since\":1,"
              "\"changed\":[[3,1,0,0,-1]]}");
    page_snapshot third = reading_of(dir, ledger, &second);
    EXPECT_EQ(third.generation, 2) << "the same bytes: the same generation";
    EXPECT_EQ(third.block_changed, second.block_changed);
    remove_tree(dir);
}

TEST(PageState, ListenAddress)
{
    struct row {
        const char *text;
        int result;
        const char *addr;
        int port;
    } rows[] = {
        {"8080", 0, "127.0.0.1", 8080},
        {"0", 0, "127.0.0.1", 0},
        {"0.0.0.0:80", 0, "0.0.0.0", 80},
        {"10.1.2.3:65535", 0, "10.1.2.3", 65535},
        {"65536", -1, "", 0},
        {"-1", -1, "", 0},
        {"", -1, "", 0},
        {":8080", -1, "", 0},
        {"localhost:8080", -1, "", 0},
        {"1.2.3:8080", -1, "", 0},
        {"[::1]:8080", -1, "", 0},
        {"127.0.0.1:", -1, "", 0},
        {"127.0.0.1:80x", -1, "", 0},
    };
    for (const row &r : rows) {
        char addr[64] = "";
        int port = 0;
        EXPECT_EQ(parse_listen_address(r.text, addr, sizeof addr, &port), r.result) << r.text;
        // The address and port are compared only on success; those in the failing rows are just
        // fillers.
        if (r.result == 0) {
            EXPECT_STREQ(addr, r.addr) << r.text;
            EXPECT_EQ(port, r.port) << r.text;
        }
    }
}

TEST(PageState, HostNamesThePage)
{
    const std::vector<std::string> names = {"farm.example", "render-box"};
    struct row {
        const char *host, *bound, *local;
        int allowed;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.1:8080", "127.0.0.1", "127.0.0.1", 1},
        {"localhost:8080", "127.0.0.1", "127.0.0.1", 1},
        {"LocalHost", "127.0.0.5", "127.0.0.5", 1},
        {"localhost", "192.168.1.4", "192.168.1.4", 0},
        {"192.168.1.4:80", "192.168.1.4", "192.168.1.4", 1},
        {"127.0.0.1", "192.168.1.4", "192.168.1.4", 0},
        // Bound to every address: the one the request came to, by number.
        {"10.0.0.7:8080", "0.0.0.0", "10.0.0.7", 1},
        {"10.0.0.8", "0.0.0.0", "10.0.0.7", 0},
        {"0.0.0.0", "0.0.0.0", "10.0.0.7", 0},
        {"localhost", "0.0.0.0", "127.0.0.1", 0},
        {"farm.example:8080", "0.0.0.0", "10.0.0.7", 1},
        {"Render-Box", "127.0.0.1", "127.0.0.1", 1},
        {"evil.example", "127.0.0.1", "127.0.0.1", 0},
        {"farm.example.evil.example", "127.0.0.1", "127.0.0.1", 0},
        {"127.0.0.1.evil.example", "127.0.0.1", "127.0.0.1", 0},
        {"127.0.0.1:80:80", "127.0.0.1", "127.0.0.1", 0},
        {":8080", "127.0.0.1", "127.0.0.1", 0},
        {"", "127.0.0.1", "127.0.0.1", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(host_allowed(r.host, r.bound, r.local, names), r.allowed) << r.host << " bound " << r.bound;
}

}  // namespace
