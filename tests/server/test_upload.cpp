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

// A whole frame of CONFIG's 16x12 plan, `n` bytes long.
std::string frame_gif(size_t n, unsigned seed)
{
    return filler_gif(16, 12, n, seed);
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
    const std::string gif = frame_gif(2500, 1);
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
    const std::string gif2 = frame_gif(777, 2);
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
    const std::string gif = frame_gif(2500, 3);
    ASSERT_EQ(send_all(s, size_bytes(2500) + gif.substr(0, 1000)), 0);
    ASSERT_TRUE(wait_for_text(srv.out, "Line 0 is uploading a file of size 2500\n", REPLY_WAIT_MS));
    pause_ms(50);
    close(s);

    ASSERT_TRUE(ledger_becomes(srv, ledger_bytes({255, 255, 255, 255, 255})));
    // The frame is given back before the file is closed.
    ASSERT_TRUE(srv.log_shows("Connection dead: 0\n"));
    // The partial file stays, closed with what had arrived.
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif.substr(0, 1000));

    // The frame goes to the next client that asks, and its upload replaces
    // the partial file.
    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    const std::string again = frame_gif(300, 4);
    ASSERT_EQ(send_all(s, size_bytes(300) + again), 0);
    EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), again);
    close(s);
}

// Each row ends its line with an error reply; the frame goes back to the
// ledger and nothing is marked done. A bad size leaves no file behind; a
// frame whose file could not be written waits behind the others.
TEST(Upload, RefusedUploads)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    struct row {
        const char *what;
        int frame;
        bool full_disk;  // writes to the frame's file fail as on a full disk
        std::string bytes;
        std::string reply;
        std::string console;
    } rows[] = {
        {"size 0", 0, false, size_bytes(0), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 0, ending it\n"},
        {"size 2^31", 0, false, size_bytes(0x80000000u), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 2147483648, ending it\n"},
        {"size 2^32 - 1", 0, false, size_bytes(0xFFFFFFFFu), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 4294967295, ending it\n"},
        {"full disk, failing at the close", 0, true, size_bytes(100) + frame_gif(100, 5),
         ">> Error: server file access error\r\n",
         "Problem writing file for line 0\n"
         "Frame 0 can't be written; every other open frame goes out before it again.\n"},
        {"full disk, failing at a write", 1, true, size_bytes(9000) + frame_gif(9000, 6),
         ">> Error: server file access error\r\n",
         "Problem writing file for line 0\n"
         "Frame 1 can't be written; every other open frame goes out before it again.\n"},
    };
    for (const row &r : rows) {
        char name[64];
        snprintf(name, sizeof name, "frames/" FRAME_NAME_FORMAT, r.frame);
        if (r.full_disk) {
            ASSERT_EQ(symlink("/dev/full", srv.path(name).c_str()), 0) << r.what;
        }
        size_t from = srv.log().size();
        int s = connect_client();
        ASSERT_GE(s, 0) << r.what;
        EXPECT_EQ(next_then_upload(s), compute_for(r.frame) + SEND) << r.what;
        EXPECT_EQ(exchange(s, r.bytes, "\r\n"), r.reply) << r.what;
        EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS)) << r.what;
        close(s);
        EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({255, 255, 255, 255, 255}))) << r.what;
        EXPECT_TRUE(srv.log_shows(r.console, from)) << r.what;
        // The client sees the close before the server has freed the line;
        // the next row must find line 0 free again.
        EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
        // An empty file would pass for a frame that is being uploaded.
        EXPECT_EQ(file_exists(srv.path(name)), r.full_disk) << r.what;
    }
    EXPECT_TRUE(srv.alive());
}

// An upload that is not a whole frame of the plan is refused once all of
// it has arrived: nothing is marked done, its file is gone, and the line,
// still in step with its client, can take the frame again.
TEST(Upload, NotAWholeFrame)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    const std::string whole = frame_gif(600, 9);
    // The right screen, but its one image only 8x6 of it.
    std::string quarter = whole;
    quarter[24] = 8;
    quarter[26] = 6;
    const struct row {
        const char *what;
        std::string file;
    } rows[] = {
        {"random bytes", random_bytes(600, 10)},
        {"cut before the trailer", whole.substr(0, whole.size() - 1)},
        {"cut in the header", whole.substr(0, 8)},
        {"another plan's screen", filler_gif(16, 13, 600, 9)},
        {"a byte after the trailer", whole + "\x3B"},
        {"an image of a quarter of the screen", quarter},
    };
    for (const row &r : rows) {
        size_t from = srv.log().size();
        EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND) << r.what;
        EXPECT_EQ(exchange(s, size_bytes((uint32_t)r.file.size()) + r.file, "\r\n"),
                  ">> Error: upload is not a whole frame\r\n")
            << r.what;
        EXPECT_TRUE(srv.log_shows("Line 0 uploaded frame 0, but not as a whole 16x12 GIF; "
                                  "the frame is open again\n", from))
            << r.what;
        EXPECT_FALSE(file_exists(srv.path("frames/frame00000.gif"))) << r.what;
        EXPECT_EQ(srv.ledger(), ledger_bytes({255, 255, 255, 255, 255})) << r.what;
    }
    // The same line then uploads it whole.
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    ASSERT_EQ(send_all(s, size_bytes((uint32_t)whole.size()) + whole), 0);
    EXPECT_TRUE(ledger_becomes(srv, ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), whole);
    close(s);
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
    const std::string gif = frame_gif(3000, 8);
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
    rec.line = 0;
    rec.sock = p.server;
    rec.status = 1;
    rec.frame = 0;
    rec.upload_left = -1;
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/frame.gif";
    rec.upload_fp = fopen(path.c_str(), "wb");
    ASSERT_NE(rec.upload_fp, nullptr);
    // A ledger in which line 0 holds frame 0, for a 16x12 plan.
    plan.width = 16;
    plan.height = 12;
    plan.frames = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ledger_open(&ledger, (dir + "/frames.dat").c_str(), &plan), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(claim_frame(&rec), 0);
    gif_check_start(&rec.check, 16, 12);

    const std::string gif = frame_gif(2500, 7);
    const std::string size = size_bytes(2500);
    testing::internal::CaptureStdout();
    // Nothing waiting yet changes nothing.
    receive_upload(&rec);
    EXPECT_EQ(rec.upload_left, -1);
    for (int i = 0; i < 4; i++) {
        send_all(p.client, size.substr((size_t)i, 1));
        pause_ms(5);
        receive_upload(&rec);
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
        receive_upload(&rec);
        EXPECT_EQ(rec.upload_left, left);
    }
    EXPECT_EQ(rec.upload_fp, nullptr);
    wait_for_disk();
    // Worker 0, which owns the line, applies the round's result.
    workers[0].owned.push_back(&rec);
    take_posts(&workers[0]);
    workers[0].owned.clear();
    EXPECT_EQ(rec.frame, -1);
    EXPECT_EQ(read_file(dir + "/frames.dat"), ledger_bytes({254, 255}));
    EXPECT_EQ(read_file(path), gif);
    // The command behind the file is still on the socket.
    char rest[16] = {0};
    EXPECT_EQ(recv(p.server, rest, sizeof rest, 0), 5);
    EXPECT_STREQ(rest, "next\n");
    ledger_close(&ledger);
    remove_tree(dir);
    users = nullptr;
}

}  // namespace
