// The connection table in-process: init over loopback pairs, kill_user's
// release of a held frame and of an upload, and message.
#include "server_texts.h"
#include "support.h"
#include "zorvik_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How often init has woken worker k since the last look.
uint64_t wakes(int k)
{
    uint64_t n = 0;
    return read(workers[k].wake_fd, &n, sizeof n) == (ssize_t)sizeof n ? n : 0;
}

class Table : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(open_wake_fds(), 0); }
    static void TearDownTestSuite()
    {
        for (worker_rec &w : workers) {
            close(w.wake_fd);
            w.wake_fd = -1;
        }
    }
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        maxconn = 3;
        minconn = 1;
        ASSERT_EQ(build_table(), 0);
        build_welcome();
        for (int k = 0; k < WORKERS; k++)
            wakes(k);
        testing::internal::CaptureStdout();
        plan.frames = 4;
        int opened = ledger_open(&ledger, (dir + "/frames.dat").c_str(), &plan);
        ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override
    {
        // The lines init posted to workers that this test doesn't run.
        for (worker_rec &w : workers) {
            w.arrived.clear();
            w.owned.clear();
        }
        for (int s : clients)
            close(s);
        for (int i = 0; i < maxconn; i++) {
            if (users[i] == &nulluser)
                continue;
            if (users[i]->status != 0)
                close(users[i]->sock);
            delete users[i];
        }
        delete[] users;
        users = nullptr;
        ledger_close(&ledger);
        remove_tree(dir);
    }
    // A new connection from `addr`, given to init; returns init's result and
    // what it printed, and keeps the client's end in `client`.
    std::string connect(const char *addr, int *result, int *client)
    {
        loopback_pair pair;
        EXPECT_GE(pair.server, 0);
        struct sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = inet_addr(addr);
        testing::internal::CaptureStdout();
        *result = init(pair.server, &peer);
        *client = pair.client;
        clients.push_back(pair.client);
        // init owns its end now, and the test the other.
        pair.server = pair.client = -1;
        return testing::internal::GetCapturedStdout();
    }
    std::string kill(int line)
    {
        testing::internal::CaptureStdout();
        kill_user(users[line]);
        return testing::internal::GetCapturedStdout();
    }
    std::string dir;
    std::vector<int> clients;
};

int option(int sock, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(sock, level, name, &value, &len);
    return value;
}

// True once the peer's close has reached `sock`.
bool wait_for_peer_close(int sock)
{
    struct pollfd p = {sock, POLLRDHUP, 0};
    return poll(&p, 1, 1000) > 0 && (p.revents & POLLRDHUP);
}

// True once a reset from the peer has reached `sock`.
bool wait_for_reset(int sock)
{
    struct pollfd p = {sock, POLLRDHUP, 0};
    return poll(&p, 1, 1000) > 0 && (p.revents & (POLLERR | POLLHUP));
}

// A socket whose peer has reset it is no longer connected, so its
// shutdown reports -1.
std::string ended(int line, int shutdown_result = 0)
{
    return "Getting ready to close socket.\n"
           "Socket Close Return value: " + std::to_string(shutdown_result) + ":\n"
           "Connection dead: " + std::to_string(line) + "\n";
}

} // namespace

TEST_F(Table, InitTakesTheLowestFreeLineAndRefusesWhenFull)
{
    struct row {
        const char *addr;
        int result;
        const char *console;
        std::string received;
    };
    const row rows[] = {
        {"10.1.2.3", 0,
         "searched for open User: found 0\n"
         "Connected from location: 10.1.2.3\n",
         greeting},
        {"192.168.0.254", 0,
         "Allocing new user 1\n"
         "searched for open User: found 1\n"
         "Connected from location: 192.168.0.254\n",
         greeting},
        {"127.0.0.1", 0,
         "Allocing new user 2\n"
         "searched for open User: found 2\n"
         "Connected from location: 127.0.0.1\n",
         greeting},
        {"127.0.0.1", -1, "Chat server full\n", "Zorvik Server is full\r\n"},
    };
    int line = 0;
    for (const row &r : rows) {
        int result, client;
        EXPECT_EQ(connect(r.addr, &result, &client), r.console) << r.addr;
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(recv_n(client, r.received.size(), 1000), r.received);
        if (result == 0) {
            user_rec *u = users[line];
            EXPECT_EQ(u->status, 1);
            EXPECT_EQ(u->frame, -1);
            EXPECT_EQ(u->upload_left, 0);
            EXPECT_EQ(u->llen + u->rlen + u->rpos, 0);
            EXPECT_STREQ(u->location, r.addr);
            // A peer that vanishes is found by keepalive within about two
            // minutes; replies go out without waiting for acknowledgements.
            EXPECT_EQ(option(u->sock, SOL_SOCKET, SO_KEEPALIVE), 1);
            EXPECT_EQ(option(u->sock, IPPROTO_TCP, TCP_NODELAY), 1);
            int idle = option(u->sock, IPPROTO_TCP, TCP_KEEPIDLE);
            int found = idle + option(u->sock, IPPROTO_TCP, TCP_KEEPINTVL) *
                                   option(u->sock, IPPROTO_TCP, TCP_KEEPCNT);
            EXPECT_GE(idle, 30);
            EXPECT_LE(found, 130);
            EXPECT_EQ(option(u->sock, IPPROTO_TCP, TCP_USER_TIMEOUT), found * 1000);
            // Its worker is woken for it, once, and no other.
            for (int k = 0; k < WORKERS; k++)
                EXPECT_EQ(wakes(k), k == line % WORKERS ? 1u : 0u) << line;
            // Nothing follows the greeting, not even its terminating zero.
            EXPECT_EQ(recv_for(client, 50), "");
            line++;
        } else {
            EXPECT_TRUE(peer_closed(client, 1000));
        }
    }
}

// A full table where one client has just closed its end: the newcomer
// waits for that line's worker to free it and takes it, instead of being
// told the table is full.
TEST_F(Table, NewcomerToAFullTableWaitsForALineItsClientClosed)
{
    int result, c0, c1, c2;
    connect("10.0.0.1", &result, &c0);
    connect("10.0.0.2", &result, &c1);
    connect("10.0.0.3", &result, &c2);
    close(c1);
    clients.erase(std::find(clients.begin(), clients.end(), c1));
    ASSERT_TRUE(wait_for_peer_close(users[1]->sock));
    // The worker that serves line 1 finds the close a little later.
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testing::internal::CaptureStdout();
        kill_user(users[1]);
        testing::internal::GetCapturedStdout();
    });
    loopback_pair pair;
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr("10.0.0.4");
    result = init(pair.server, &peer);
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(users[1]->location, "10.0.0.4");
    EXPECT_EQ(recv_n(pair.client, greeting.size(), 1000), greeting);
    clients.push_back(pair.client);
    pair.server = pair.client = -1;
}

TEST_F(Table, EndedLineGivesItsFrameBackAndIsReusedWithItsRecord)
{
    int result, c0, c1, c2;
    connect("10.0.0.1", &result, &c0);
    connect("10.0.0.2", &result, &c1);
    connect("10.0.0.3", &result, &c2);
    ASSERT_EQ(claim_frame(users[0]), 0);
    ASSERT_EQ(claim_frame(users[1]), 1);
    user_rec *record = users[1];

    EXPECT_EQ(kill(1), ended(1));
    EXPECT_EQ(read_file(dir + "/frames.dat"), std::string("\x00\xff\xff\xff", 4));
    EXPECT_EQ(record->status, 0);
    EXPECT_EQ(record->frame, -1);
    EXPECT_TRUE(peer_closed(c1, 1000));
    // A second end of the same line prints nothing and changes nothing.
    EXPECT_EQ(kill(1), "");

    int c3;
    EXPECT_EQ(connect("10.0.0.4", &result, &c3),
              "searched for open User: found 1\n"
              "Connected from location: 10.0.0.4\n");
    EXPECT_EQ(users[1], record);
    EXPECT_EQ(claim_frame(users[1]), 1);
}

TEST_F(Table, LineEndedMidUploadKeepsWhatArrivedAndReleasesTheFrame)
{
    int result, c0;
    connect("10.0.0.1", &result, &c0);
    ASSERT_EQ(claim_frame(users[0]), 0);
    std::string part = dir + "/frame00000.gif";
    user_rec *u = users[0];
    u->upload_fp = fopen(part.c_str(), "wb");
    ASSERT_NE(u->upload_fp, nullptr);
    fwrite("GIF87a", 1, 6, u->upload_fp);
    u->upload_left = 100;

    EXPECT_EQ(kill(0), ended(0));
    EXPECT_EQ(u->upload_left, 0);
    EXPECT_EQ(u->upload_fp, nullptr);
    EXPECT_EQ(read_file(part), "GIF87a");
    EXPECT_EQ(read_file(dir + "/frames.dat"), std::string(4, '\xff'));
}

TEST_F(Table, MessageSendsOnlyToAConnectedLineAndReportsAFailedSend)
{
    int result, c0;
    connect("10.0.0.1", &result, &c0);
    recv_n(c0, greeting.size(), 1000);
    user_rec *u = users[0];
    ASSERT_EQ(claim_frame(u), 0);

    EXPECT_EQ(message(u, ">> Done\r\n"), 0);
    EXPECT_EQ(recv_n(c0, 9, 1000), ">> Done\r\n");
    EXPECT_EQ(u->outbox, "");

    // The peer is gone, its reset already here: the send fails without a
    // signal, and the line is marked for its worker to end, which gives
    // the frame back.
    struct linger reset = {1, 0};
    setsockopt(c0, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(c0);
    ASSERT_TRUE(wait_for_reset(u->sock));
    clients.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(message(u, ">> Bye Bye\r\n"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(u->status, LINE_SEND_FAILED);
    EXPECT_EQ(message(u, ">> Done\r\n"), -1);
    EXPECT_EQ(kill(0), ended(0, -1));
    EXPECT_EQ(u->status, 0);
    EXPECT_EQ(read_file(dir + "/frames.dat"), std::string(4, '\xff'));

    testing::internal::CaptureStdout();
    EXPECT_EQ(message(u, ">> Bye Bye\r\n"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A reply the socket can't take at once waits in the line's outbox, in
// order behind what is already there, and goes out as the reader makes room.
TEST_F(Table, RepliesTheSocketCannotTakeWaitInTheOutbox)
{
    int result, c0;
    connect("10.0.0.1", &result, &c0);
    recv_n(c0, greeting.size(), 1000);
    user_rec *u = users[0];
    int small = 4096;
    setsockopt(u->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c0, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string sent;
    for (int i = 0; u->outbox.empty() && i < 100000; i++) {
        std::string reply = ">> Up for " + std::to_string(i) + "sec\r\n";
        ASSERT_EQ(message(u, reply.c_str()), 0);
        sent += reply;
    }
    ASSERT_FALSE(u->outbox.empty());
    ASSERT_EQ(message(u, ">> Done\r\n"), 0);
    sent += ">> Done\r\n";
    std::string heard;
    std::thread reader([&] { heard = recv_n(c0, sent.size(), 5000); });
    for (int i = 0; i < 500 && !u->outbox.empty(); i++) {
        ASSERT_EQ(flush_outbox(u), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(u->outbox, "");
    EXPECT_TRUE(heard == sent) << heard.size() << " of " << sent.size();
}

// A round that could not make the line's frame lasting is told to the line:
// the reply to its next command is one error line, the command is not run,
// and the command after it is served as ever.
TEST_F(Table, AFailedRoundIsTheNextCommandsOnlyReply)
{
    int result, c0;
    connect("10.0.0.1", &result, &c0);
    recv_n(c0, greeting.size(), 1000);
    user_rec *u = users[0];
    ASSERT_EQ(claim_frame(u), 0);
    // No directory to sync: the round fails.
    int kept = ledger.dirfd;
    ledger.dirfd = -1;
    testing::internal::CaptureStdout();
    complete_frame(u, nullptr);
    wait_for_disk();
    testing::internal::GetCapturedStdout();
    ledger.dirfd = kept;
    take_posts(&workers[0]);
    EXPECT_EQ(u->frame, -1);
    EXPECT_EQ(read_file(dir + "/frames.dat"), std::string(4, '\xff'));

    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_command(u, "info"), 0);
    EXPECT_EQ(dispatch_command(u, "hello"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recv_until(c0, "command\r\n", 1000),
              ">> Error: the last frame could not be stored\r\n"
              ">> Unrecognized command\r\n");
}
