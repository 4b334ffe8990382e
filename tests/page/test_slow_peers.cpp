// Peers that connect and then send slowly or not at all must not keep the
// page from a browser: each kind, more of them than the page has threads,
// while /status.json is asked for; and one address that opens many
// connections gets only its share.
#include "page_test.h"
#include "zorvik_tools.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

enum peer_kind {
    SAYS_NOTHING,    // connects and sends no byte
    STOPS_HALFWAY,   // sends half a request, then nothing
    TRICKLES,        // sends half a request, then a byte every 300 ms for ever
};

// From this many addresses, each within its share of connections, and
// together more than the threads.
const int addresses = 8;
const int per_address = PAGE_PEER_CONNECTIONS - 4;
static_assert(addresses * per_address > PAGE_THREADS, "more peers than threads");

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

// The time /status.json took, in seconds; its reply in *got.
double timed_status(int port, http_reply *got)
{
    auto asked = std::chrono::steady_clock::now();
    *got = http_get(port, "/status.json");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
}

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
        for (int i = 0; i < addresses * per_address; i++) {
            std::string from = "127.0.0." + std::to_string(2 + i % addresses);
            int s = connect_port_from(from.c_str(), page.port, 5000);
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

        http_reply got;
        double took = timed_status(page.port, &got);
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find("\"total\":3,"), std::string::npos) << got.body;
        // Generous: before, such peers held it up for tens of seconds.
        EXPECT_LT(took, 5.0);

        // Every one of them is let go soon, however it keeps sending, and
        // its thread freed.
        for (int s : socks)
            EXPECT_TRUE(peer_closed(s, 8000)) << "a slow peer is kept";
        stop = true;
        feeder.join();
        for (int s : socks)
            close(s);
    }
}

// A peer that sends header lines as fast as they go, never ending its
// request, is cut at the request's deadline all the same.
TEST_F(SlowPeers, EndlessHeadersAreCut)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    int s = connect_port(page.port, 5000);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send_all(s, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 0);
    std::string lines;
    for (int i = 0; i < 512; i++)
        lines += "X-More: yes\r\n";
    auto start = std::chrono::steady_clock::now();
    double took = 0;
    bool cut = false;
    while (!cut && took < 8.0) {
        // The socket's buffer is kept full, so there is always more to read.
        ssize_t n;
        while ((n = send(s, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0) {
        }
        char byte;
        cut = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
              recv(s, &byte, 1, MSG_DONTWAIT) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_TRUE(cut) << "still taking headers after " << took << " s";
    close(s);
}

TEST_F(SlowPeers, OneAddressGetsItsShare)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    const int many = PAGE_PEER_CONNECTIONS + 20;
    std::vector<int> socks;
    for (int i = 0; i < many; i++) {
        int s = connect_port_from("127.0.0.20", page.port, 5000);
        ASSERT_GE(s, 0);
        socks.push_back(s);
    }
    // Those beyond the share are told so at once; the rest are waited for
    // as any connection is.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int told = 0;
    for (int s : socks) {
        std::string got = recv_for(s, 1);
        if (got.rfind("HTTP/1.1 503 ", 0) == 0 &&
            got.find("too many connections from this address\n") != std::string::npos)
            told++;
    }
    EXPECT_EQ(told, many - PAGE_PEER_CONNECTIONS);
    http_reply other;
    timed_status(page.port, &other);
    EXPECT_EQ(other.status, 200) << "another address is answered";
    for (int s : socks)
        close(s);
}

}  // namespace
