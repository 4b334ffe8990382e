// Finished frames made lasting in shared rounds: many uploads finished at
// about the same time share a few rounds, every one ends done on disk, and
// no done byte reaches the ledger before its round has synced the files;
// and the real server with many uploads in flight, whose rounds post their
// results back to the workers that own the lines.
#include "running_server.h"
#include "support.h"
#include "zorvik_server.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const int lines = 64;
const int waves = 4;

std::string frame_path(const std::string &dir, int n)
{
    char name[64];
    snprintf(name, sizeof name, FRAME_NAME_FORMAT, n);
    return dir + "/" + name;
}

// Every line finishes a frame at once, wave after wave. While the test
// holds the ledger lock a round that has synced its files cannot write
// their bytes, so every frame of a wave is handed over behind it: a wave
// takes at most two rounds, whatever the disk's speed, and until then its
// frames read as held on disk.
TEST(SyncRounds, ConcurrentUploadsShareRoundsAndAllEndDone)
{
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/frames.dat";
    maxconn = minconn = lines;
    ASSERT_EQ(build_table(), 0);
    for (int i = 0; i < lines; i++) {
        users[i]->frame = -1;
        workers[i % WORKERS].owned.push_back(users[i]);
    }
    plan = plan_rec{};
    plan.width = 16;
    plan.height = 12;
    plan.frames = lines * waves;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ledger_open(&ledger, path.c_str(), &plan), 0);

    const std::string gif = filler_gif(16, 12, 300, 9);
    std::string expected((size_t)plan.frames, (char)LEDGER_OPEN);
    long before = sync_rounds;
    for (int wave = 0; wave < waves; wave++) {
        std::vector<FILE *> files(lines, nullptr);
        for (int line = 0; line < lines; line++) {
            int n = claim_frame(users[line]);
            ASSERT_EQ(n, wave * lines + line);
            files[line] = fopen(frame_path(dir, n).c_str(), "wb");
            ASSERT_NE(files[line], nullptr);
            ASSERT_EQ(fwrite(gif.data(), 1, gif.size(), files[line]), gif.size());
            ASSERT_EQ(fflush(files[line]), 0);
            expected[(size_t)n] = (char)line;
        }
        {
            std::lock_guard<std::mutex> hold(ledger_lock);
            std::vector<std::thread> uploads;
            for (int line = 0; line < lines; line++)
                uploads.emplace_back([line, &files] { complete_frame(users[line], files[line]); });
            for (std::thread &t : uploads)
                t.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(read_file(path), expected) << "wave " << wave;
            for (int line = 0; line < lines; line++)
                EXPECT_EQ(users[line]->frame, wave * lines + line) << "a settling line keeps its frame";
        }
        wait_for_disk();
        // The workers apply what the rounds posted them.
        for (worker_rec &w : workers)
            take_posts(&w);
        for (int line = 0; line < lines; line++) {
            expected[(size_t)(wave * lines + line)] = (char)LEDGER_DONE;
            EXPECT_EQ(users[line]->frame, -1);
        }
        EXPECT_EQ(read_file(path), expected) << "wave " << wave;
    }
    // The last round announces the end, once, after its ledger sync.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "All 256 frames are done.\n");
    EXPECT_EQ(ledger.done, plan.frames);
    long rounds = sync_rounds - before;
    EXPECT_GE(rounds, waves);
    EXPECT_LE(rounds, 2 * waves);
    for (int n = 0; n < plan.frames; n++)
        ASSERT_EQ(read_file(frame_path(dir, n)), gif) << n;
    for (worker_rec &w : workers)
        w.owned.clear();
    remove_tree(dir);
}

// Forty clients upload at once, each sending "upload", the size, the file
// and its next "next" in one piece, so that frames settle while their
// workers serve other lines and read the next command as soon as the
// result is posted. Every frame ends done with exactly its bytes, every
// line was told "Done" at the end, and a sanitizer build of the server
// reports nothing (running_server checks its console).
TEST(SyncRounds, ManyUploadsInFlightOnTheRealServer)
{
    const int clients = 40, frames = 240;
    running_server srv;
    ASSERT_TRUE(srv.start("FRAMES " + std::to_string(frames) + "\nWIDTH 16\nHEIGHT 12\nMAXCONN 64\n"));
    std::vector<std::string> gifs;
    for (int n = 0; n < frames; n++)
        gifs.push_back(filler_gif(16, 12, 200 + (size_t)n, (unsigned)n));
    std::atomic<int> uploaded{0}, finished{0};
    std::vector<std::thread> farm;
    for (int c = 0; c < clients; c++) {
        farm.emplace_back([&] {
            int s = connect_client();
            if (s < 0)
                return;
            std::string reply = exchange(s, "next\n", "\r\n");
            for (;;) {
                int n = -1;
                if (sscanf(reply.c_str(), ">> compute %*d,%*d,%*f,%*f,%*f,%*f,%*d,%d", &n) != 1)
                    break;
                if (exchange(s, "upload\n", "\r\n") != ">> Send\r\n")
                    break;
                const std::string &gif = gifs[(size_t)n];
                reply = exchange(s, size_bytes((uint32_t)gif.size()) + gif + "next\n", "\r\n");
                uploaded++;
            }
            if (reply == ">> Done\r\n")
                finished++;
            close(s);
        });
    }
    for (std::thread &t : farm)
        t.join();
    EXPECT_EQ(uploaded, frames);
    EXPECT_EQ(finished, clients);
    EXPECT_EQ(srv.ledger(), std::string((size_t)frames, (char)LEDGER_DONE));
    for (int n = 0; n < frames; n++)
        ASSERT_EQ(read_file(frame_path(srv.dir + "/frames", n)), gifs[(size_t)n]) << n;
}

} // namespace
