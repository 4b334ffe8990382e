// Verified frames through the real server and real clients, each peer on a
// loopback address of its own: a peer that uploads whole frames with wrong
// pixels is found out, named, barred and its frames redone; clients that
// render another way but the same bytes are never barred; frames waiting
// for their check outlive a SIGKILL of the server.
#include "farm.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

const plan_rec plan = {64, 48, 200, 24, {-2.5, 1.0, 1.3125, -1.3125}, {-0.7493, -0.7413, 0.1157, 0.1097}};

// Frame n's GIF as the renderer makes it, or with its first row's colours
// turned about: a whole frame of the right size with wrong pixels.
std::string frame_gif(int n, bool lie)
{
    calc_params p = frame_params(plan, n);
    std::vector<pixel> pixels((size_t)p.width * p.height);
    testing::internal::CaptureStdout();
    zorvik_calc(pixels.data(), &p);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    if (lie)
        for (int x = 0; x < p.width; x++)
            pixels[x] ^= 0xffffff;
    char *bytes = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&bytes, &len);
    lzw_compress(f, pixels.data(), p.width, p.height);
    fclose(f);
    std::string gif(bytes, len);
    free(bytes);
    return gif;
}

// A connection from `from`, past the greeting; -1 when either fails.
int connect_peer(const char *from)
{
    int sock = connect_port_from(from, 5555, 5000);
    const std::string end = ">> Commands: next, upload, info, quit\n";
    if (sock >= 0 && recv_until(sock, end, 5000).find(end) == std::string::npos) {
        close(sock);
        return -1;
    }
    return sock;
}

// A peer at `from` that asks for up to `frames` frames and uploads each,
// the liar's with wrong pixels; the replies it got to "next".
std::string peer(const char *from, int frames, bool lie)
{
    int sock = connect_peer(from);
    if (sock < 0)
        return "no connection";
    std::string replies;
    for (int i = 0; i < frames; i++) {
        send_all(sock, "next\n");
        std::string reply = recv_until(sock, "\r\n", 10000);
        replies += reply;
        int n = -1;
        size_t comma = reply.rfind(',');
        if (reply.rfind(">> compute ", 0) != 0 || comma == std::string::npos)
            break;
        n = atoi(reply.c_str() + comma + 1);
        std::string gif = frame_gif(n, lie);
        send_all(sock, "upload\n");
        if (recv_until(sock, ">> Send\r\n", 10000).find(">> Send") == std::string::npos)
            break;
        unsigned char size[4] = {(unsigned char)(gif.size() >> 24), (unsigned char)(gif.size() >> 16),
                                 (unsigned char)(gif.size() >> 8), (unsigned char)gif.size()};
        send_all(sock, std::string((const char *)size, 4) + gif);
    }
    send_all(sock, "quit\n");
    recv_for(sock, 200);
    close(sock);
    return replies;
}

// The client connects from the address the route to its server names; an
// address of lo's own is its own source.
void add_addresses(void)
{
    static bool added = false;
    for (int n = 2; n <= 4 && !added; n++) {
        std::string cmd = "ip addr add 127.0.0." + std::to_string(n) + "/32 dev lo";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    added = true;
}

// Honest clients that stay after Done, one of each way of rendering, at
// 127.0.0.2, .3 and .4.
std::vector<pid_t> start_honest(farm &f, int first)
{
    add_addresses();
    std::vector<pid_t> pids;
    pids.push_back(f.start_client(first, {"--stay", "127.0.0.2"}));
    pids.push_back(f.start_client(first + 1, {"--stay", "--threads", "7", "127.0.0.3"}));
    setenv("ZORVIK_ISA", "scalar", 1);
    pids.push_back(f.start_client(first + 2, {"--stay", "127.0.0.4"}));
    unsetenv("ZORVIK_ISA");
    return pids;
}

bool wait_all_done(const farm &f, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (f.ledger() == std::string((size_t)plan.frames, '\xfe'))
            return true;
        usleep(20000);
    }
    return false;
}

void stop_all(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        stop_child(pid, SIGTERM);
}

std::string verify_record(const farm &f)
{
    return read_file(f.server_dir + "/frames/frames.verify");
}

}  // namespace

// A peer at `from` that has asked for a frame and holds it: while it is
// there, no upload is checked on its uploader's own address.
int asking_peer(const char *from)
{
    int sock = connect_peer(from);
    send_all(sock, "next\n");
    recv_until(sock, "\r\n", 5000);
    return sock;
}

TEST(VerifyFarm, LiarIsNamedBarredAndItsFramesRedone)
{
    farm f(plan, "VERIFY 10\n");
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    // The liar goes first, beside a peer that holds frame 0: its first
    // frame waits for a check elsewhere, and the others it uploads are
    // taken as done until it is found out.
    int other = asking_peer("127.0.0.8");
    std::string liar = peer("127.0.0.9", 6, true);
    ASSERT_EQ(count_of(liar, ">> compute "), 6u) << liar;
    int accepted = count_of(f.ledger(), '\xfe');
    EXPECT_GT(accepted, 0) << "some of its frames passed at first";
    close(other);

    std::vector<pid_t> honest = start_honest(f, 1);
    bool done = wait_all_done(f, 60000);
    stop_all(honest);
    ASSERT_TRUE(done) << read_file(f.server_log());
    f.kill_server();

    std::string log = read_file(f.server_log());
    EXPECT_NE(log.find("Address 127.0.0.9 (line "), std::string::npos) << log;
    EXPECT_NE(log.find("unlike two other renders: it gets no more frames, and the 5 other frames it uploaded are open again.\n"),
              std::string::npos)
        << log;
    for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_EQ(log.find(std::string("Address ") + address), std::string::npos) << address << " was barred";
    std::string record = verify_record(f);
    EXPECT_NE(record.find("b 127.0.0.9\n"), std::string::npos) << record;
    EXPECT_EQ(count_of(record, "\nb "), 1u) << record;
    check_frames(f.server_dir, plan);
    tool_result status = run_tool(ZORVIK_STATUS_BIN, {}, f.server_dir);
    EXPECT_NE(status.out.find(" waiting for a check, barred: 127.0.0.9\n"), std::string::npos) << status.out;

    // The bar outlives a restart.
    ASSERT_TRUE(f.start_server());
    std::string again = peer("127.0.0.9", 1, false);
    EXPECT_EQ(again, ">> Error: This address uploaded a wrong frame and gets no more\r\n");
}

TEST(VerifyFarm, EveryFrameCheckedAcrossWaysOfRenderingAgrees)
{
    for (const char *format : {"GIF", "PNG"}) {
        farm f(plan, std::string("VERIFY 100\nFRAME_FORMAT ") + format + "\n");
        ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
        std::vector<pid_t> honest = start_honest(f, 1);
        bool done = wait_all_done(f, 60000);
        stop_all(honest);
        ASSERT_TRUE(done) << format << read_file(f.server_log());
        std::string record = verify_record(f);
        EXPECT_EQ(count_of(record, "\nv "), (size_t)plan.frames) << format << record;
        EXPECT_EQ(count_of(record, "\ns "), 0u) << format << ": no check differed\n" << record;
        EXPECT_EQ(read_file(f.server_log()).find("Address "), std::string::npos) << format;
        tool_result status = run_tool(ZORVIK_STATUS_BIN, {}, f.server_dir);
        EXPECT_NE(status.out.find("checks: 24 verified, 0 waiting for a check, barred: none\n"), std::string::npos)
            << status.out;
        if (std::string(format) == "GIF")
            check_frames(f.server_dir, plan);
    }
}

TEST(VerifyFarm, WaitingFramesOutliveSigkill)
{
    farm f(plan, "VERIFY 100\n");
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    // A peer elsewhere that has just asked keeps the uploader's frames from
    // being checked on its own address; it holds frame 0 until the kill.
    int other = asking_peer("127.0.0.8");
    std::string replies = peer("127.0.0.7", 5, false);
    ASSERT_EQ(count_of(replies, ">> compute "), 5u) << replies;
    // The last upload's round may still be running; every upload waits.
    for (int waited = 0; waited < 5000 && count_of(verify_record(f), "\nw ") < 5; waited += 20)
        usleep(20000);
    f.kill_server();
    close(other);
    std::string ledger = f.ledger();
    EXPECT_EQ(count_of(ledger, '\xfe'), 0) << "no frame counted done without its check";
    for (int n = 1; n <= 5; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        EXPECT_TRUE(file_exists(f.server_dir + name)) << name << ": the first file stays";
    }

    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    EXPECT_NE(read_file(f.server_log()).find("Verifying 100% of the frames: 0 verified, 5 waiting for a check, 0 addresses barred.\n"),
              std::string::npos)
        << read_file(f.server_log());
    std::vector<pid_t> honest = start_honest(f, 1);
    bool done = wait_all_done(f, 60000);
    stop_all(honest);
    ASSERT_TRUE(done) << read_file(f.server_log());
    std::string record = verify_record(f);
    for (int n = 1; n <= 5; n++)
        EXPECT_NE(record.find("\nv " + std::to_string(n) + "\n"), std::string::npos) << n << " checked\n" << record;
    check_frames(f.server_dir, plan);
}

TEST(VerifyFarm, ZeroWritesNoRecordAndSaysNothing)
{
    farm f(plan, "VERIFY 0\n");
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    std::string replies = peer("127.0.0.9", 3, true);
    EXPECT_EQ(count_of(replies, ">> compute "), 3u);
    f.kill_server();
    EXPECT_FALSE(file_exists(f.server_dir + "/frames/frames.verify"));
    EXPECT_EQ(read_file(f.server_log()).find("Verifying"), std::string::npos);
    EXPECT_EQ(f.ledger().substr(0, 3), std::string(3, '\xfe'));
}
