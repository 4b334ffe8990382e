// The real server against what an outsider or an odd file system puts in
// its way: pipes and links where frames or the ledger belong, a ledger far
// longer than its plan.
#include "running_server.h"
#include "secret.h"
#include "zorvik_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *CONFIG = "FRAMES 3\nWIDTH 16\nHEIGHT 12\n";

std::string compute_for(int n)
{
    return ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,100," + std::to_string(n) + "\r\n";
}

// Resident memory of a process in kB, from /proc.
long resident_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// A pipe as a done frame's file holds no frame: the start-up check neither
// waits on it nor takes it, and the frame is open again.
TEST(Outsiders, PipeAsADoneFrameAtStartUp)
{
    running_server srv;
    srv.dir = make_temp_dir();
    ASSERT_EQ(mkdir(srv.path("frames").c_str(), 0755), 0);
    ASSERT_EQ(write_file(srv.path("frames/frames.dat"), ledger_bytes({254, 254, 255})), 0);
    ASSERT_EQ(mkfifo(srv.path("frames/frame00000.gif").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/etc/hostname", srv.path("frames/frame00001.gif").c_str()), 0);
    ASSERT_TRUE(srv.start(CONFIG));
    EXPECT_TRUE(srv.log_shows("2 done frames have no whole 16x12 file and are open again, the first frame 0.\n"));
    EXPECT_EQ(srv.ledger(), ledger_bytes({255, 255, 255}));
}

// Pipes and links in a frame's place, and at the name its upload is
// written under: the upload neither waits on them nor writes through them,
// and the frame ends a regular file with the uploaded bytes.
TEST(Outsiders, PipesAndLinksWhereAnUploadGoes)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    const std::string outside = srv.path("outside.txt");
    ASSERT_EQ(write_file(outside, "keep"), 0);
    ASSERT_EQ(mkfifo(srv.path("frames/frame00000.gif").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(srv.path("frames/frame00001.gif" UPLOAD_SUFFIX).c_str(), 0644), 0);
    ASSERT_EQ(symlink(outside.c_str(), srv.path("frames/frame00002.gif").c_str()), 0);
    int s = connect_client();
    ASSERT_GE(s, 0);
    // Another line, answered while line 0 uploads.
    int other = connect_client();
    ASSERT_GE(other, 0);
    for (int n = 0; n < 3; n++) {
        const std::string gif = filler_gif(16, 12, 300 + (size_t)n, (unsigned)n);
        ASSERT_EQ(exchange(s, "next\n", "\r\n"), compute_for(n)) << n;
        ASSERT_EQ(exchange(s, "upload\n", "\r\n"), ">> Send\r\n") << n;
        ASSERT_EQ(send_all(s, size_bytes((uint32_t)gif.size()) + gif), 0) << n;
        EXPECT_EQ(exchange(other, "hello\n", "\r\n"), ">> Unrecognized command\r\n") << n;
        char name[64];
        snprintf(name, sizeof name, "frames/" FRAME_NAME_FORMAT, n);
        EXPECT_TRUE(srv.ledger_becomes(n == 0 ? ledger_bytes({254, 255, 255})
                                           : n == 1 ? ledger_bytes({254, 254, 255})
                                                    : ledger_bytes({254, 254, 254})))
            << n;
        EXPECT_TRUE(is_regular(srv.path(name))) << n;
        EXPECT_EQ(read_file(srv.path(name)), gif) << n;
    }
    EXPECT_EQ(read_file(outside), "keep");
    close(s);
    close(other);
}

// A sparse ledger of 2^31 - 1 bytes under a plan of 20 frames: the server
// starts, keeps the plan's part in memory, and writes none of the rest.
TEST(Outsiders, SparseLedgerFarLongerThanItsPlan)
{
    running_server srv;
    srv.dir = make_temp_dir();
    ASSERT_EQ(mkdir(srv.path("frames").c_str(), 0755), 0);
    int fd = open(srv.path("frames/frames.dat").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x7FFFFFFF), 0);
    close(fd);
    ASSERT_TRUE(srv.start("FRAMES 20\nWIDTH 16\nHEIGHT 12\n"));
    EXPECT_TRUE(srv.log_shows("The ledger frames/frames.dat holds 2147483647 frames, the plan 20; "
                              "frames 20 and up are never handed out.\n"));
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(exchange(s, "next\n", "\r\n").rfind(">> compute 16,12,", 0), 0u);
    close(s);
    EXPECT_LT(resident_kb(srv.pid), 100 * 1024);
    struct stat st;
    ASSERT_EQ(stat(srv.path("frames/frames.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x7FFFFFFF);
    EXPECT_LT((long)st.st_blocks * 512, 1L << 20);
}

// The port takes connections only once the ledger is ready: what the
// start-up check finds is told before "Started on port", and a client never
// waits on a connection that nobody serves yet.
TEST(Outsiders, ListensOnlyOnceTheLedgerIsReady)
{
    running_server srv;
    srv.dir = make_temp_dir();
    ASSERT_EQ(mkdir(srv.path("frames").c_str(), 0755), 0);
    ASSERT_EQ(write_file(srv.path("frames/frames.dat"), ledger_bytes({254, 255, 255})), 0);
    ASSERT_TRUE(srv.start(CONFIG));
    const std::string log = srv.log();
    size_t check = log.find("1 done frames have no whole 16x12 file and are open again, the first frame 0.\n");
    ASSERT_NE(check, std::string::npos) << log;
    EXPECT_LT(check, log.find("Started on port: 5555\n")) << log;
}

// Squatters, with this build's second in place of 30: a connection that
// sends nothing after its greeting is ended, one that has sent a command
// is not; on a full table a newcomer takes the line that has been idle
// without a frame the longest, never one that holds a frame; and
// MAXCONN_PER_HOST bounds the lines of one peer address.
TEST(Outsiders, Squatters)
{
    {
        running_server srv;
        ASSERT_TRUE(srv.start(CONFIG, ZORVIK_SERVER_QUICKDRAIN_BIN));
        int silent = connect_client();
        int talker = connect_client();
        ASSERT_GE(silent, 0);
        ASSERT_GE(talker, 0);
        EXPECT_EQ(exchange(talker, "hello\n", "\r\n"), ">> Unrecognized command\r\n");
        EXPECT_TRUE(peer_closed(silent, REPLY_WAIT_MS));
        EXPECT_TRUE(srv.log_shows("Line 0 sent no command in 1 s after its greeting; ending it.\n"));
        usleep(1500000);
        EXPECT_EQ(exchange(talker, "hello\n", "\r\n"), ">> Unrecognized command\r\n");
        close(silent);
        close(talker);
    }
    {
        running_server srv;
        ASSERT_TRUE(srv.start(std::string(CONFIG) + "MAXCONN 2\nMINCONN 2\n", ZORVIK_SERVER_QUICKDRAIN_BIN));
        int holder = connect_client();
        int idle = connect_client();
        ASSERT_GE(holder, 0);
        ASSERT_GE(idle, 0);
        EXPECT_EQ(exchange(holder, "next\n", "\r\n"), compute_for(0));
        EXPECT_EQ(exchange(idle, "hello\n", "\r\n"), ">> Unrecognized command\r\n");
        usleep(1500000);
        int newcomer = connect_client();
        EXPECT_GE(newcomer, 0);
        EXPECT_TRUE(peer_closed(idle, REPLY_WAIT_MS));
        EXPECT_TRUE(srv.log_shows("Line 1, idle without a frame, is taken for a newcomer.\n"));
        EXPECT_EQ(exchange(holder, "hello\n", "\r\n"), ">> Unrecognized command\r\n");
        EXPECT_EQ(exchange(newcomer, "next\n", "\r\n"), compute_for(1));
        close(holder);
        close(idle);
        close(newcomer);
    }
    {
        running_server srv;
        ASSERT_TRUE(srv.start(std::string(CONFIG) + "MAXCONN_PER_HOST 2\n"));
        int a = connect_client(), b = connect_client();
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        int c = connect_port(5555, REPLY_WAIT_MS);
        ASSERT_GE(c, 0);
        EXPECT_EQ(recv_until(c, "\r\n", REPLY_WAIT_MS), "Zorvik Server is full\r\n");
        EXPECT_TRUE(srv.log_shows("127.0.0.1 holds 2 lines already; refusing another\n"));
        close(a);
        close(b);
        close(c);
    }
}

// A flood of junk lines: every one is answered, but the log tells the
// first fifty of each second in full and counts the rest in one line.
TEST(Outsiders, JunkFloodIsCondensedInTheLog)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    const int junk = 2000;
    std::string flood;
    for (int i = 0; i < junk; i++)
        flood += "x\n";
    ASSERT_EQ(send_all(s, flood), 0);
    const size_t reply = std::string(">> Unrecognized command\r\n").size();
    EXPECT_EQ(recv_n(s, junk * reply, REPLY_WAIT_MS).size(), junk * reply);
    close(s);
    ASSERT_TRUE(srv.log_shows("Connection dead: 0\n"));
    // Told in full, plus counted, makes every one.
    const std::string log = srv.log();
    long told = 0, counted = 0;
    for (size_t at = log.find("0 typed: x\n"); at != std::string::npos; at = log.find("0 typed: x\n", at + 1))
        told++;
    for (size_t at = log.find(" more unrecognized commands from line 0\n"); at != std::string::npos;
         at = log.find(" more unrecognized commands from line 0\n", at + 1)) {
        size_t start = log.rfind('\n', at) + 1;
        counted += atol(log.c_str() + start);
    }
    EXPECT_EQ(told + counted, junk) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_LE(told, 150);
    EXPECT_LT(log.size(), 4000u + 100u * (size_t)told);
}

// SECRET_FILE: the greeting carries a fresh challenge between its two
// lines; a line claims or
// uploads only after answering it with the HMAC under the secret; a wrong
// or replayed answer ends the line with one console line naming the peer.
// The client proves it with --secret-file and refuses a server that sends
// no challenge; a secret that others may read is refused at start-up.
TEST(Outsiders, SharedSecret)
{
    running_server srv;
    srv.dir = make_temp_dir();
    const std::string secret = "a farm's secret\n";
    ASSERT_EQ(write_file(srv.path("secret.key"), secret), 0);
    ASSERT_EQ(chmod(srv.path("secret.key").c_str(), 0600), 0);
    ASSERT_TRUE(srv.start(std::string(CONFIG) + "SECRET_FILE secret.key\n"));
    // Connects and reads the greeting up to the challenge's line end.
    auto connect_challenged = [](std::string *challenge) {
        int s = connect_port(5555, REPLY_WAIT_MS);
        std::string text = s < 0 ? "" : recv_until(s, GREETING_END, REPLY_WAIT_MS);
        size_t at = text.find("\n>> Challenge ");
        *challenge = at == std::string::npos ? "" : text.substr(at + 14, 64);
        return s;
    };
    std::string c1, c2, c3;
    int wrong = connect_challenged(&c1);
    ASSERT_GE(wrong, 0);
    ASSERT_EQ(c1.size(), 64u);
    EXPECT_EQ(exchange(wrong, "next\n", "\r\n"), ">> Error: answer the challenge first\r\n");
    ASSERT_EQ(send_all(wrong, std::string(64, '0') + "\n"), 0);
    EXPECT_TRUE(peer_closed(wrong, REPLY_WAIT_MS));
    EXPECT_TRUE(srv.log_shows("Line 0 from 127.0.0.1 gave a wrong answer to its challenge; ending it.\n"));
    close(wrong);

    int right = connect_challenged(&c2);
    ASSERT_GE(right, 0);
    EXPECT_NE(c2, c1);
    const std::string answer = secret_answer(secret, c2);
    ASSERT_EQ(send_all(right, answer + "\n"), 0);
    EXPECT_EQ(exchange(right, "next\n", "\r\n"), compute_for(0));

    int replay = connect_challenged(&c3);
    ASSERT_GE(replay, 0);
    EXPECT_EQ(c3.size(), 64u);
    ASSERT_EQ(send_all(replay, answer + "\n"), 0);
    EXPECT_TRUE(peer_closed(replay, REPLY_WAIT_MS));
    close(replay);

    // The real client renders the frames left, and ends on Done.
    const std::string work = srv.path("client");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    tool_result run = run_tool(ZORVIK_CLIENT_BIN, {"--secret-file", srv.path("secret.key"), "127.0.0.1"}, work);
    EXPECT_EQ(run.status, 0) << run.out;
    // Frame 0 stays held by the proven line, whose number depends on
    // whether the wrong line's worker had freed line 0 when it connected.
    const std::string ledger = srv.ledger();
    ASSERT_EQ(ledger.size(), 3u);
    EXPECT_LT((unsigned char)ledger[0], LEDGER_LINES);
    EXPECT_EQ(ledger.substr(1), ledger_bytes({254, 254}));
    close(right);
    stop_child(srv.pid, SIGKILL);
    srv.pid = -1;

    // A client that must prove a secret refuses a server that asks none.
    running_server open_farm;
    open_farm.dir = make_temp_dir();
    ASSERT_TRUE(open_farm.start(CONFIG));
    run = run_tool(ZORVIK_CLIENT_BIN, {"--secret-file", srv.path("secret.key"), "127.0.0.1"}, work);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("The server sent no challenge; refusing it.\n"), std::string::npos) << run.out;
    EXPECT_EQ(open_farm.ledger(), ledger_bytes({255, 255, 255}));
}

TEST(Outsiders, SecretOthersMayReadIsRefused)
{
    const std::string dir = make_temp_dir();
    ASSERT_EQ(write_file(dir + "/secret.key", "x"), 0);
    ASSERT_EQ(chmod((dir + "/secret.key").c_str(), 0644), 0);
    ASSERT_EQ(write_file(dir + "/zorvik_server.conf", std::string(CONFIG) + "SECRET_FILE secret.key\n"), 0);
    tool_result run = run_tool(ZORVIK_SERVER_BIN, {}, dir);
    EXPECT_EQ(run.status, 1);
    const std::string last = "SECRET_FILE secret.key refused: readable or writable by others than its owner "
                             "(it must be mode 0600).\n";
    ASSERT_GE(run.out.size(), last.size());
    EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last);
    remove_tree(dir);
}
