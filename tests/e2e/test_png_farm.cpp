// A farm of PNG frames: the real server and clients render a cycled,
// smooth, sampled zoom into frames/frameNNNNN.png, each byte for byte
// zorvik_render's; the server refuses a cut or foreign PNG upload and, at
// a restart, opens again a done frame whose file was cut short.
#include "farm.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

const std::string png_settings =
    "ZOOM GEOMETRIC\nCOUNT 400\nCOLOURING CYCLE\nPALETTE ember\nCYCLE_LENGTH 40\nSMOOTH ON\nSAMPLES 2\n"
    "FRAME_FORMAT PNG\n";

std::string frame_name(int n)
{
    char name[32];
    snprintf(name, sizeof name, "frame%05d.png", n);
    return name;
}

// Asks for a frame by hand and uploads `bytes` as it; the server's answer.
std::string upload_by_hand(const std::string &bytes)
{
    int sock = connect_port(5555, 2000);
    EXPECT_GE(sock, 0);
    recv_until(sock, "\n", 2000);
    recv_until(sock, "\n", 2000);
    send_all(sock, "next\n");
    std::string work = recv_until(sock, "\r\n", 5000);
    EXPECT_EQ(work.rfind(">> frame n=", 0), 0u) << work;
    send_all(sock, "upload\n");
    EXPECT_EQ(recv_until(sock, "\r\n", 2000), ">> Send\r\n");
    uint32_t n = (uint32_t)bytes.size();
    const char size[4] = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    send_all(sock, std::string(size, 4) + bytes);
    std::string answer = recv_until(sock, "\r\n", 5000);
    close(sock);
    return answer;
}

}  // namespace

TEST(PngFarm, FramesEqualZorvikRenderAndOnlyWholePngsAreTaken)
{
    const plan_rec shape = {48, 36, 400, 6, {-2.0, 1.0, -1.125, 1.125}, {-0.80, -0.70, 0.10, 0.175}};
    farm f(shape, png_settings);
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    EXPECT_TRUE(run_scalar_and_threaded(f)) << read_file(f.client_log(1)) << read_file(f.client_log(2));
    ASSERT_EQ(f.ledger(), std::string(6, '\xfe'));
    for (int n = 0; n < 6; n++) {
        std::string got = read_file(f.server_dir + "/frames/" + frame_name(n));
        EXPECT_FALSE(got.empty()) << n;
        std::string want = f.dir + "/want" + frame_name(n);
        ASSERT_TRUE(render_with_tool(f, n, want)) << read_file(f.dir + "/render.txt");
        EXPECT_TRUE(got == read_file(want)) << frame_name(n) << " differs from zorvik_render's";
    }
    EXPECT_FALSE(file_exists(f.server_dir + "/frames/frame00000.gif"));

    // A frame cut short on disk is open again after a restart, and uploads
    // that are no whole PNG of the plan's size are refused.
    f.kill_server();
    const std::string whole = read_file(f.server_dir + "/frames/" + frame_name(4));
    write_file(f.server_dir + "/frames/" + frame_name(4), whole.substr(0, whole.size() - 5));
    ASSERT_TRUE(f.start_server()) << read_file(f.server_log());
    EXPECT_NE(read_file(f.server_log()).find("1 done frames have no whole 48x36 file and are open again, the first frame 4."),
              std::string::npos)
        << read_file(f.server_log());
    EXPECT_EQ(upload_by_hand(whole.substr(0, whole.size() - 5)), ">> Error: upload is not a whole frame\r\n");
    std::string gif = filler_gif(48, 36, 3000, 1);
    EXPECT_EQ(upload_by_hand(gif), ">> Error: upload is not a whole frame\r\n");
    // The frame's own file, whole, is taken.
    EXPECT_EQ(upload_by_hand(whole), "");
    EXPECT_TRUE(wait_for_byte(f, 4, 0xfe, 5000));
    EXPECT_EQ(read_file(f.server_dir + "/frames/" + frame_name(4)), whole);
}
