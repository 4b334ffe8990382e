// The whole farm: the real zorvik_server and real zorvik_clients on port
// 5555 of this test's own network namespace. Every stored frame is decoded
// by giflib and compared with the renderer's buffer for that frame's view,
// and the reference run's frames also with the literal escape-time loop's.
#include "farm.h"
#include "literal_loop.h"

namespace {

// The frames of the zoom as one client renders them alone: the reference
// that every other run must match byte for byte.
const std::vector<std::string> &reference_frames(void)
{
    static std::vector<std::string> files;
    if (files.empty()) {
        farm f(zoom);
        EXPECT_TRUE(f.start_server());
        EXPECT_TRUE(f.run_clients(1, 1));
        files = check_frames(f.server_dir, zoom);
        for (int n = 0; n < zoom.frames; n++) {
            char name[64];
            snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
            int w = 0, h = 0;
            EXPECT_TRUE(decode(f.server_dir + name, &w, &h) ==
                        literal_render<long double>(frame_params(zoom, n)))
                << name << " differs from the literal loop's frame";
        }
    }
    return files;
}

TEST(Farm, ClientWithThreadsRendersTheZoomAsOneThreadDoes)
{
    const std::vector<std::string> &one = reference_frames();
    farm f(zoom);
    ASSERT_TRUE(f.start_server());
    EXPECT_EQ(wait_exit(f.start_client(1, {"--threads", "3", "127.0.0.1"}), 120000), 0);
    EXPECT_TRUE(check_frames(f.server_dir, zoom) == one) << "frames byte-identical to one thread's";
}

TEST(Farm, ThreeClientsRenderTheZoomAsOneDoes)
{
    const std::vector<std::string> &one = reference_frames();
    farm f(zoom);
    ASSERT_TRUE(f.start_server());
    EXPECT_TRUE(f.run_clients(1, 3));
    EXPECT_TRUE(check_frames(f.server_dir, zoom) == one) << "frames byte-identical to one client's";

    int frames = 0;
    for (int i = 1; i <= 3; i++) {
        std::string out = read_file(f.client_log(i));
        EXPECT_NE(out.find("Finished.\n"), std::string::npos) << "client " << i;
        for (size_t at = 0; (at = out.find("Sent image size", at)) != std::string::npos; at++)
            frames++;
    }
    EXPECT_EQ(frames, zoom.frames) << "each frame rendered once";

    // The server says when the render is over, once.
    const std::string over = "All " + std::to_string(zoom.frames) + " frames are done.\n";
    ASSERT_TRUE(wait_for_text(f.server_log(), over, 5000));
    std::string log = read_file(f.server_log());
    EXPECT_EQ(log.find(over, log.find(over) + 1), std::string::npos) << log;
}

TEST(Farm, ClientKilledMidFrameLosesNothing)
{
    farm f(slow);
    ASSERT_TRUE(f.start_server());
    pid_t victim = f.start_client(1);
    ASSERT_TRUE(wait_for_text(f.client_log(1), "Server command compute", 10000));
    stop_child(victim, SIGKILL);
    ASSERT_EQ(read_file(f.client_log(1)).find("UPLOADING"), std::string::npos)
        << "the kill must land while the frame is rendered";

    // The server finds the line gone and gives frame 0 back.
    ASSERT_TRUE(wait_for_byte(f, 0, 255, 5000));
    EXPECT_TRUE(f.run_clients(2, 2));
    check_frames(f.server_dir, slow);
}

TEST(Farm, ServerKilledMidRunResumesFromItsLedger)
{
    const std::vector<std::string> &one = reference_frames();
    farm f(zoom);
    ASSERT_TRUE(f.start_server());
    pid_t client = f.start_client(1);
    ASSERT_TRUE(wait_for_byte(f, 2, 254, 20000));
    f.kill_server();
    EXPECT_EQ(wait_exit(client, 60000), 1) << "a lost server is a failed run";
    std::string out = read_file(f.client_log(1));
    EXPECT_NE(out.find("\nLost the connection to the server while "), std::string::npos) << out;

    std::string before = f.ledger();
    int done_before = count_of(before, '\xfe');
    ASSERT_LT(done_before, zoom.frames) << "the kill must land mid-run";
    std::vector<struct stat> stamps(zoom.frames);
    for (int n = 0; n < done_before; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        stat((f.server_dir + name).c_str(), &stamps[n]);
    }

    ASSERT_TRUE(f.start_server());
    EXPECT_TRUE(f.run_clients(2, 2));
    EXPECT_TRUE(check_frames(f.server_dir, zoom) == one) << "frames byte-identical to one client's";
    for (int n = 0; n < done_before; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        struct stat now;
        stat((f.server_dir + name).c_str(), &now);
        EXPECT_EQ(now.st_mtim.tv_nsec, stamps[n].st_mtim.tv_nsec) << name << " was done and stays untouched";
        EXPECT_EQ(now.st_mtim.tv_sec, stamps[n].st_mtim.tv_sec) << name;
    }
}

}  // namespace
