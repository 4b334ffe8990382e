// Uploads: the whole road of a frame through the running server, the ways
// an upload can go wrong, and receive_upload called directly to see the
// size of each receive.
#include "running_server.h"
#include "server_texts.h"
#include "gif_frame.h"
#include "zorvik_server.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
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
    const std::string gif = frame_gif(1500, 1);
    send_pieces(s, size_bytes(1500), {1, 2});
    send_pieces(s, gif, {1, 700, 500});
    // No reply to a finished upload.
    EXPECT_EQ(recv_for(s, 300), "");
    EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);
    EXPECT_TRUE(wait_for_text(srv.out, "Line 0 is uploading a file of size 1500\n", REPLY_WAIT_MS));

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
    const std::string gif = frame_gif(1500, 3);
    ASSERT_EQ(send_all(s, size_bytes(1500) + gif.substr(0, 1000)), 0);
    ASSERT_TRUE(wait_for_text(srv.out, "Line 0 is uploading a file of size 1500\n", REPLY_WAIT_MS));
    pause_ms(50);
    EXPECT_EQ(files_in(srv.path("frames")),
              (std::set<std::string>{"frames.dat", "frames.plan", "frame00000.gif" UPLOAD_SUFFIX}));
    close(s);

    ASSERT_TRUE(srv.ledger_becomes(ledger_bytes({255, 255, 255, 255, 255})));
    ASSERT_TRUE(srv.log_shows("Connection dead: 0\n"));
    // What had arrived is gone: no part of an upload outlives its line.
    EXPECT_EQ(files_in(srv.path("frames")), (std::set<std::string>{"frames.dat", "frames.plan"}));

    // The frame goes to the next client that asks.
    s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    const std::string again = frame_gif(300, 4);
    ASSERT_EQ(send_all(s, size_bytes(300) + again), 0);
    EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({254, 255, 255, 255, 255})));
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
        // No sound 16x12 frame is longer than this.
        {"size 2^31 - 1", 0, false, size_bytes(0x7FFFFFFFu) + std::string(4096, '\0'),
         ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size 2147483647, ending it\n"},
        {"one byte more than a frame can need", 0, false,
         size_bytes((uint32_t)gif_size_max(16, 12) + 1), ">> Error: bad upload size\r\n",
         "Line 0 announced an upload of size " + std::to_string(gif_size_max(16, 12) + 1) +
             ", ending it\n"},
    };
    for (const row &r : rows) {
        char name[64];
        snprintf(name, sizeof name, "frames/" FRAME_NAME_FORMAT, r.frame);
        size_t from = srv.log().size();
        int s = connect_client();
        ASSERT_GE(s, 0) << r.what;
        EXPECT_EQ(next_then_upload(s), compute_for(r.frame) + SEND) << r.what;
        EXPECT_EQ(exchange(s, r.bytes, "\r\n"), r.reply) << r.what;
        EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS)) << r.what;
        close(s);
        EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({255, 255, 255, 255, 255}))) << r.what;
        EXPECT_TRUE(srv.log_shows(r.console, from)) << r.what;
        // The client sees the close before the server has freed the line;
        // the next row must find line 0 free again.
        EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
        // An empty file would pass for a frame that is being uploaded.
        EXPECT_EQ(files_in(srv.path("frames")), (std::set<std::string>{"frames.dat", "frames.plan"}))
            << r.what;
    }
    EXPECT_TRUE(srv.alive());
}

// frames/ full: an upload that can't be written, whether the disk refuses
// a write of its first buffer or only the last flush, ends the line with an
// error reply, leaves no part of it, and its frame waits behind the others.
TEST(Upload, FullDisk)
{
    running_server srv;
    if (!srv.start_on_small_disk("FRAMES 5\nWIDTH 128\nHEIGHT 96\n", 64))
        GTEST_SKIP() << "no file system of its own for frames/ here";
    // Fill what is left.
    std::string fill(4096, 'f');
    FILE *f = fopen(srv.path("frames/fill").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    while (fwrite(fill.data(), 1, fill.size(), f) == fill.size() && fflush(f) == 0)
        ;
    fclose(f);
    const struct row {
        const char *what;
        size_t size;
        int frame;
    } rows[] = {{"failing at the last flush", 200, 0}, {"failing at a write", 12000, 1}};
    for (const row &r : rows) {
        size_t from = srv.log().size();
        int s = connect_client();
        ASSERT_GE(s, 0) << r.what;
        EXPECT_EQ(exchange(s, "next\n", "\r\n").rfind(">> compute 128,96,", 0), 0u) << r.what;
        EXPECT_EQ(exchange(s, "upload\n", "\r\n"), SEND) << r.what;
        const std::string gif = filler_gif(128, 96, r.size, 6);
        EXPECT_EQ(exchange(s, size_bytes((uint32_t)gif.size()) + gif, "\r\n"),
                  ">> Error: server file access error\r\n")
            << r.what;
        EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS)) << r.what;
        close(s);
        EXPECT_TRUE(srv.log_shows("Problem writing file for line 0\nFrame " + std::to_string(r.frame) +
                                      " can't be written; every other open frame goes out before it again.\n",
                                  from))
            << r.what;
        EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
        EXPECT_EQ(files_in(srv.path("frames")),
                  (std::set<std::string>{"fill", "frames.dat", "frames.plan"}))
            << r.what;
    }
    EXPECT_EQ(srv.ledger(), ledger_bytes({255, 255, 255, 255, 255}));
}

// An upload that is not a sound frame of the plan is refused: at its first
// byte that can't belong to one, or once all of it has arrived and its
// codes are decoded. Nothing is marked done and no part of it stays. A
// line refused before the end of its upload is ended (what follows is
// neither frame nor command); one whose upload came whole stays in step.
TEST(Upload, NotAWholeFrame)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    // Longer than one receive of an upload (1024 bytes), so that a fault
    // in its first receive leaves some of it unread.
    const std::string whole = frame_gif(1200, 9);
    const std::string small = frame_gif(600, 9);
    // The right screen, but its one image only 8x6 of it.
    std::string quarter = whole;
    quarter[24] = 8;
    quarter[26] = 6;
    std::string gif89 = whole;
    gif89[4] = '9';
    // Header, table and descriptor (29 bytes), then codes that make one
    // pixel of the 192: clear, pixel 0, end.
    const std::string one_pixel = whole.substr(0, 29) + std::string("\x02\x02\x44\x01\x00;", 6);
    const std::string image = small.substr(19, small.size() - 20);  // descriptor to terminator
    const struct row {
        const char *what;
        std::string file;
        bool ends;  // refused before its end: the rest is never read, the line ends
    } rows[] = {
        {"random bytes", random_bytes(1200, 10), true},
        {"cut before the trailer", whole.substr(0, whole.size() - 1), false},
        {"cut in the header", whole.substr(0, 8), false},
        {"another plan's screen", filler_gif(16, 13, 1200, 9), true},
        {"a byte after the trailer", whole + "\x3B", false},
        {"an image of a quarter of the screen", quarter, true},
        {"GIF89a", gif89, true},
        {"two images", small.substr(0, small.size() - 1) + image + ";", true},
        {"codes that make one pixel", one_pixel, false},
    };
    for (const row &r : rows) {
        int s = connect_client();
        ASSERT_GE(s, 0);
        size_t from = srv.log().size();
        EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND) << r.what;
        EXPECT_EQ(exchange(s, size_bytes((uint32_t)r.file.size()) + r.file, "\r\n"),
                  ">> Error: upload is not a whole frame\r\n")
            << r.what;
        EXPECT_TRUE(srv.log_shows("Line 0 uploaded frame 0, but not as a whole 16x12 GIF; "
                                  "the frame is open again\n", from))
            << r.what;
        EXPECT_EQ(files_in(srv.path("frames")), (std::set<std::string>{"frames.dat", "frames.plan"}))
            << r.what;
        EXPECT_EQ(srv.ledger(), ledger_bytes({255, 255, 255, 255, 255})) << r.what;
        if (r.ends) {
            EXPECT_TRUE(peer_closed(s, REPLY_WAIT_MS)) << r.what;
            EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
            close(s);
            continue;
        }
        // Every byte it announced was read: the line is still in step.
        EXPECT_EQ(exchange(s, "hello\n", "\r\n"), ">> Unrecognized command\r\n") << r.what;
        close(s);
        // The next row must find line 0 free again.
        EXPECT_TRUE(srv.log_shows("Connection dead: 0\n", from)) << r.what;
    }
    int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_EQ(next_then_upload(s), compute_for(0) + SEND);
    ASSERT_EQ(send_all(s, size_bytes((uint32_t)whole.size()) + whole), 0);
    EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), whole);
    close(s);
}

// The bytes after "upload" and its line end are the size's: never taken as
// the second half of a line-end pair. A CR whose LF comes in a later piece
// has that LF as its pair; an LF has none, so a size whose first byte is
// 0x0A (an LF) keeps it.
TEST(Upload, LineEndPairsNeverEatTheSize)
{
    running_server srv;
    ASSERT_TRUE(srv.start(CONFIG));
    int s = connect_client();
    ASSERT_GE(s, 0);
    const std::string gif = frame_gif(300, 2);
    EXPECT_EQ(exchange(s, "next\n", "\r\n"), compute_for(0));
    EXPECT_EQ(exchange(s, "upload\r", "\r\n"), SEND);
    ASSERT_EQ(send_all(s, "\n" + size_bytes((uint32_t)gif.size()) + gif), 0);
    EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({254, 255, 255, 255, 255})));
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);

    EXPECT_EQ(exchange(s, "next\n", "\r\n"), compute_for(1));
    EXPECT_EQ(exchange(s, "upload\n" + size_bytes(0x0A00002Au), "size\r\n"),
              SEND + ">> Error: bad upload size\r\n");
    EXPECT_TRUE(srv.log_shows("Line 0 announced an upload of size 167772202, ending it\n"));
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
    const std::string gif = frame_gif(1600, 8);
    ASSERT_EQ(write_file(srv.path("image.gif"), gif), 0);
    pid_t pid = spawn("/bin/sh",
                      {"-c", "printf 'next\\nupload image.gif\\nnext\\nquit\\n' | python3 " + script},
                      srv.dir, srv.path("script.out"));
    ASSERT_EQ(wait_exit(pid, 20000), 0);
    EXPECT_EQ(read_file(srv.path("script.out")),
              greeting + compute_for(0) + SEND + "upload_frame: sent 1600 bytes of image.gif\n" +
                  compute_for(1) + ">> Bye Bye\r\n");
    EXPECT_EQ(read_file(srv.path("frames/frame00000.gif")), gif);
    EXPECT_TRUE(srv.ledger_becomes(ledger_bytes({254, 255, 255, 255, 255})));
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
    // In a directory of its own, where the frame's file goes to frames/
    // as the server's does.
    const std::string dir = make_temp_dir();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir(FRAME_DIR, 0755), 0);
    const std::string path = dir + "/" FRAME_DIR "/frame00000.gif";
    rec.upload_fp = fopen((path + UPLOAD_SUFFIX).c_str(), "w+b");
    ASSERT_NE(rec.upload_fp, nullptr);
    // A ledger in which line 0 holds frame 0, for a 32x24 plan (a sound
    // 2500-byte frame of 16x12 can't be).
    plan.width = 32;
    plan.height = 24;
    plan.frames = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ledger_open(&ledger, (dir + "/frames.dat").c_str(), &plan), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(claim_frame(&rec), 0);
    upload_check_start(&rec.check, FRAME_GIF, 32, 24);

    const std::string gif = filler_gif(32, 24, 2500, 7);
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
    ASSERT_EQ(chdir(cwd), 0);
    remove_tree(dir);
    users = nullptr;
}

}  // namespace
