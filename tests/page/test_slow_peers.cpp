// Peers that connect and then send slowly or not at all must not keep the
// page from a browser: each kind, a few dozen at once, while /status.json
// is asked for.
#include "page_test.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

enum peer_kind {
    SAYS_NOTHING,    // connects and sends no byte
    STOPS_HALFWAY,   // sends half a request, then nothing
    TRICKLES,        // sends half a request, then a byte every 300 ms for ever
};

const int peers = 32;

struct SlowPeers : testing::Test {
    std::string dir;

    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0755), 0);
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\xff\xff", 3)), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

TEST_F(SlowPeers, StatusIsStillAnswered)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    struct row {
        const char *name;
        peer_kind kind;
    } rows[] = {
        {"peers that say nothing", SAYS_NOTHING},
        {"peers that stop halfway", STOPS_HALFWAY},
        {"peers that trickle", TRICKLES},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<int> socks;
        for (int i = 0; i < peers; i++) {
            int s = connect_port(page.port, 5000);
            ASSERT_GE(s, 0);
            if (w.kind != SAYS_NOTHING) {
                ASSERT_EQ(send_all(s, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 0);
            }
            socks.push_back(s);
        }
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (w.kind == TRICKLES && !stop) {
                for (int s : socks)
                    send_all(s, "X");   // a peer the server dropped may fail; that is fine
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        // Let every peer be taken up by the server before the real request.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto asked = std::chrono::steady_clock::now();
        http_reply got = http_get(page.port, "/status.json");
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find("\"total\":3,"), std::string::npos) << got.body;
        // Generous: before, such peers held it up for tens of seconds.
        EXPECT_LT(took, 5.0);

        // A peer that has stopped sending is let go soon, its thread freed;
        // one that trickles still holds its connection.
        if (w.kind != TRICKLES) {
            for (int s : socks)
                EXPECT_TRUE(peer_closed(s, 8000)) << "a silent peer is kept";
        }
        stop = true;
        feeder.join();
        for (int s : socks)
            close(s);
    }
}

}  // namespace
