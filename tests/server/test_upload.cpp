// Uploads: the whole road of a frame through the running server, the ways
// an upload can go wrong, and receive_upload called directly to see the
// size of each receive.
#include "running_server.h"
#include "server_texts.h"
#include "zorvik_server.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

const char *CONFIG = "FRAMES 5\nWIDTH 16\nHEIGHT 12\n";
const std::string SEND = ">> Send\r\n";

std::string compute_for(int n)
{
    return ">> compute 16,12,-2.000000,1.000000,-1.000000,1.000000,100," + std::to_string(n) + "\r\n";
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(gen() & 0xFF);
    return s;
}

// Takes the next frame and asks to upload it; both replies as they came.
std::string next_then_upload(int s)
{
    std::string replies = exchange(s, "next\n", "\r\n");
    return replies + exchange(s, "upload\n", "\r\n");
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool ledger_becomes(const running_server &srv, const std::string &expected)
{
    for (int i = 0; i < REPLY_WAIT_MS / 10; i++) {
        if (srv.ledger() == expected)
            return true;
        pause_ms(10);
    }
    return false;
}

// Sends `bytes` in pieces of the given sizes, pausing between them so that
// each tends to be a receive of its own.
void send_pieces(int s, const std::string &bytes, std::initializer_list<size_t> sizes)
{
    size_t at = 0;
    for (size_t n : sizes) {
        ASSERT_EQ(send_all(s, bytes.substr(at, n)), 0);
        at += n;
        pause_ms(20);
    }
    ASSERT_EQ(send_all(s, bytes.substr(at)), 0);
}

TEST(Upload, WholeRoadOfTwoFrames)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);

    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    const std::string gif = random_bytes(2500, 1);
    send_pieces(s, size_bytes(2500), {1, 2});
    send_pieces(s, gif, {1, 700, 1023});
    // No reply to a finished upload.
    EXPECT_EQ(recv_for(s, 300), "");
    EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);
    EXPECT_TRUE(wait_for_text(srv.out, "Line 0 is uploading a file of size 2500\n", REPLY_WAIT_MS));

    // The next frame; this time size, data and the following command go
    // in one send, and the command is read as a line after the last byte.
    EXPECT_EQ(next_then_upload(s), compute_for(1) + SEND);
    const std::string gif2 = random_bytes(777, 2);
    EXPECT_EQ(exchange(s, size_bytes(777) + gif2 + "next\n", "\r\n"), compute_for(2));
    EXPECT_EQ(read_file(srv.path("frames/frame00001.gif")), gif2);
    EXPECT_EQ(srv.ledger(), ledger_bytes({254, 254, 0, 255, 255}));
    close(s);
}

TEST(Upload, DisconnectMidwayGivesTheFrameBack)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    const std::string gif = random_bytes(2500, 3);
    ASSERT_EQ(send_all(s, size_bytes(2500) + gif.substr(0, 1000)), 0);
    ASSERT_TRUE(wait_for_text(srv.out, "Line 0 is uploading a file of size 2500\n", REPLY_WAIT_MS));
    pause_ms(50);
    close(s);

    ASSERT_TRUE(ledger_becomes(srv, ledger_bytes({255, 255, 255, 255, 255})));
    // The partial file stays, closed with what had arrived.
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif.substr(0, 1000));

    // The frame goes to the next client that asks, and its upload replaces
    // the partial file.
    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    const std::string again = random_bytes(300, 4);
    ASSERT_EQ(send_all(s, size_bytes(300) + again), 0);
    EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), again);
    close(s);
}

// Each row ends its line with an error reply; the frame goes back to the
// ledger, nothing is marked done, and the file is left closed.
TEST(Upload, RefusedUploads)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    // Writes to the frame file fail as on a full disk.
    ASSERT_EQ(symlink("/dev/full", srv.path("frames/frame00000.gif").c_str()), 0);
    struct row {
        const char *what;
        std::string bytes;
        std::string reply;
        std::string console;
    } rows[] = {
        {"size 0", size_bytes(0), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 0, ending it\n"},
        {"size 2^31", size_bytes(0x80000000u), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 2147483648, ending it\n"},
        {"size 2^32 - 1", size_bytes(0xFFFFFFFFu), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 4294967295, ending it\n"},
        {"full disk, failing at the close", size_bytes(100) + random_bytes(100, 5),
         ">> Error: server file access error\r\n", "Problem writing file for line 0\n"},
        {"full disk, failing at a write", size_bytes(9000) + random_bytes(9000, 6),
         ">> Error: server file access error\r\n", "Problem writing file for line 0\n"},
    };
    for (const row &r : rows) {
        size_t from = srv.log().size();
        int s = connect_client();
        ASSERT_GE(s, 0) << r.what;
        EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND) << r.what;
        EXPECT_EQ(exchange(s, r.bytes, "\r\n"), r.reply) << r.what;
        EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS)) << r.what;
        close(s);
        EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({255, 255, 255, 255, 255}))) << r.what;
        EXPECT_TRUE(srv.log_shows(r.console, from)) << r.what;
        // The client sees the close before the server has freed the line;
        // the next row must find line 0 free again.
        EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
    }
    EXPECT_TRUE(srv.alive());
}

// The by-hand upload script plays the frame road against the real server.
TEST(Upload, ByHandScript)
{
    const std::string script =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/upload_frame.py";
    if (!file_exists("/usr/bin/python3"))
        GTEST_SKIP() << "no python3";
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    const std::string gif = random_bytes(3000, 8);
    ASSERT_EQ(write_file(srv.path("image.gif"), gif), 0);
    pid_t pid = spawn("/bin/sh",
                      {"-c", "printf 'next\\nupload image.gif\\nnext\\nquit\\n' | python3 " + script},
                      srv.dir, srv.path("script.out"));
    ASSERT_EQ(wait_exit(pid, 20000), 0);
    EXPECT_EQ(read_file(srv.path("script.out")),
              greeting + compute_for(0) + SEND + "upload_frame: sent 3000 bytes of image.gif\n" +
                  compute_for(1) + ">> Bye Bye\r\n");
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);
    EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({254, 255, 255, 255, 255})));
}

TEST(ReceiveUpload, SizeInPiecesThenReceivesOfAtMost1024)
{
    loopback_pair p;
    ASSERT_GE(p.server, 0);
    user_rec rec{};
    user_rec *table[1] = {&rec};
    users = table;
    maxconn = 1;
    rec.sock = p.server;
    rec.status = 1;
    rec.frame = 0;
    rec.upload_left = -1;
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/frame.gif";
    rec.upload_fp = fopen(path.c_str(), "wb");
    ASSERT_NE(rec.upload_fp, nullptr);
    // A ledger in which line 0 holds frame 0.
    fp = tmpfile();
    fwrite("\x00\xff", 1, 2, fp);
    fflush(fp);

    const std::string gif = random_bytes(2500, 7);
    const std::string size = size_bytes(2500);
    testing::internal::CaptureStdout();
    // Nothing waiting yet changes nothing.
    receive_upload(0);
    EXPECT_EQ(rec.upload_left, -1);
    for (int i = 0; i < 4; i++) {
        send_all(p.client, size.substr((size_t)i, 1));
        pause_ms(5);
        receive_upload(0);
        EXPECT_EQ(rec.size_have, i + 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Line 0 is uploading a file of size 2500\n");
    EXPECT_EQ(rec.upload_left, 2500);

    // Everything and a following command wait at once; each call takes at
    // most 1024 bytes and never more than the file.
    send_all(p.client, gif + "next\n");
    pause_ms(20);
    const int left_after[] = {1476, 452, 0};
    for (int left : left_after) {
        receive_upload(0);
        EXPECT_EQ(rec.upload_left, left);
    }
    EXPECT_EQ(rec.upload_fp, nullptr);
    EXPECT_EQ(rec.frame, -1);
    char ledger[2];
    rewind(fp);
    ASSERT_EQ(fread(ledger, 1, 2, fp), 2u);
    EXPECT_EQ((unsigned char)ledger[0], 254);
    EXPECT_EQ(read_file(path), gif);
    // The command behind the file is still on the socket.
    char rest[16] = {0};
    EXPECT_EQ(recv(p.server, rest, sizeof rest, 0), 5);
    EXPECT_STREQ(rest, "next\n");
    remove_tree(dir);
    fclose(fp);
    fp = nullptr;
    users = nullptr;
}

}  // namespace
