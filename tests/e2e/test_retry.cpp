// Clients that come back: --retry clients wait for a server that is not up
// yet, outlive a server that is killed and started again, and stop at once
// on SIGINT or SIGTERM; a --stay client waits after Done for the next
// render; a client reaches a server on another port.
#include "farm.h"

namespace {

// Long enough that two kills of the server land before the last frame.
const plan_rec long_zoom = {160, 120, 1000, 30, {-2.5, 1.0, 1.3125, -1.3125},
                            {-0.7493, -0.7413, 0.1157, 0.1097}};
// Quick frames for what is not about rendering.
const plan_rec tiny = {16, 12, 50, 4, {-2.5, 1.0, 1.3125, -1.3125}, {-2.5, 1.0, 1.3125, -1.3125}};

int done_frames(const farm &f)
{
    return count_of(f.ledger(), '\xfe');
}

bool wait_for_done(const farm &f, int frames, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (done_frames(f) >= frames)
            return true;
        usleep(10000);
    }
    return false;
}

TEST(Retry, ClientStartedBeforeItsServerJoinsWhenItComesUp)
{
    farm f(tiny);
    pid_t client = f.start_client(1, {"--retry", "127.0.0.1"});
    ASSERT_TRUE(wait_for_text(f.client_log(1), "(try 2).\n", 5000)) << read_file(f.client_log(1));
    ASSERT_TRUE(f.start_server());
    EXPECT_EQ(wait_exit(client, 60000), 0);
    std::string out = read_file(f.client_log(1));
    EXPECT_NE(out.find("Could not connect to server.\n127.0.0.1:5555: Connection refused\n"
                       "Connecting to 127.0.0.1:5555 again in "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Finished.\n"), std::string::npos) << out;
    check_frames(f.server_dir, tiny);
}

TEST(Retry, FarmOutlivesTheServerKilledAndStartedTwice)
{
    farm f(long_zoom);
    ASSERT_TRUE(f.start_server());
    std::vector<pid_t> clients;
    for (int i = 1; i <= 3; i++)
        clients.push_back(f.start_client(i, {"--retry", "127.0.0.1"}));

    int done = 0;
    for (int kill = 0; kill < 2; kill++) {
        ASSERT_TRUE(wait_for_done(f, done + 3, 60000));
        f.kill_server();
        done = done_frames(f);
        ASSERT_LT(done, long_zoom.frames) << "the kill must land mid-run";
        usleep(300000);
        ASSERT_TRUE(f.start_server());
    }
    for (size_t i = 0; i < clients.size(); i++)
        EXPECT_EQ(wait_exit(clients[i], 120000), 0) << read_file(f.client_log((int)i + 1));
    check_frames(f.server_dir, long_zoom);

    int lost = 0;
    for (int i = 1; i <= 3; i++) {
        std::string out = read_file(f.client_log(i));
        lost += out.find("Lost the connection to the server while ") != std::string::npos;
        EXPECT_NE(out.find("Finished.\n"), std::string::npos) << out;
    }
    EXPECT_GT(lost, 0) << "the clients saw the server go";
}

// A full table is one more reason to come back later.
TEST(Retry, FullServerIsTriedAgain)
{
    farm f(tiny);
    write_file(f.server_dir + "/zorvik_server.conf", config_text(tiny) + "MAXCONN 1\n");
    ASSERT_TRUE(f.start_server());
    int holder = connect_port(5555, 5000);
    ASSERT_GE(holder, 0);
    ASSERT_NE(recv_until(holder, "next, upload", 5000).find("Commands"), std::string::npos);

    pid_t client = f.start_client(1, {"--retry", "127.0.0.1"});
    ASSERT_TRUE(wait_for_text(f.client_log(1), "The server is full: it has no free line for this client.\n"
                                               "Connecting to 127.0.0.1:5555 again in ",
                              5000))
        << read_file(f.client_log(1));
    close(holder);
    EXPECT_EQ(wait_exit(client, 30000), 0) << read_file(f.client_log(1));
    check_frames(f.server_dir, tiny);
}

// SIGINT and SIGTERM end a --retry client at once, in its pause or in the
// middle of a frame, with the status a shell reports for them; the frame it
// held goes back to the open frames.
TEST(Retry, StopSignalsEndItAtOnce)
{
    {
        farm f(tiny);
        pid_t client = f.start_client(1, {"--retry", "127.0.0.1"});
        ASSERT_TRUE(wait_for_text(f.client_log(1), "(try 2).\n", 5000));
        kill(client, SIGTERM);
        EXPECT_EQ(wait_exit(client, 2000), 128 + SIGTERM);
        std::string out = read_file(f.client_log(1));
        EXPECT_EQ(out.substr(out.size() - 20), "Stopped by SIGTERM.\n") << out;
    }
    {
        farm f(slow);
        ASSERT_TRUE(f.start_server());
        pid_t client = f.start_client(1, {"--retry", "127.0.0.1"});
        ASSERT_TRUE(wait_for_text(f.client_log(1), "Server command compute", 10000));
        kill(client, SIGINT);
        EXPECT_EQ(wait_exit(client, 2000), 128 + SIGINT);
        EXPECT_NE(read_file(f.client_log(1)).find("Stopped by SIGINT.\n"), std::string::npos);
        EXPECT_EQ(read_file(f.client_log(1)).find("UPLOADING"), std::string::npos)
            << "the signal must land while the frame is rendered";
        EXPECT_TRUE(wait_for_byte(f, 0, 255, 5000)) << "frame 0 is open again";
    }
    {
        // As the first process of a PID namespace, as in a container.
        farm f(tiny);
        std::string log = f.client_log(1);
        mkdir(f.client_dir(1).c_str(), 0755);
        pid_t outer = spawn("/usr/bin/unshare", {"-p", "-f", ZORVIK_CLIENT_BIN, "--retry", "127.0.0.1"},
                            f.client_dir(1), log);
        ASSERT_TRUE(wait_for_text(log, "(try 2).\n", 5000)) << read_file(log);
        std::string children = read_file("/proc/" + std::to_string(outer) + "/task/" +
                                         std::to_string(outer) + "/children");
        pid_t client = atoi(children.c_str());
        ASSERT_GT(client, 0) << children;
        kill(client, SIGTERM);
        EXPECT_EQ(wait_exit(outer, 2000), 128 + SIGTERM) << read_file(log);
    }
}

// A client that stays outlives the render it worked on: it waits after
// Done, and when a new server with a new plan takes the port, it renders
// that one too, without being started again.
TEST(Retry, StayingClientRendersTheNextServersPlan)
{
    const plan_rec next = {24, 18, 80, 3, {-0.8, -0.7, 0.2, 0.1}, {-0.76, -0.74, 0.15, 0.13}};
    farm first(tiny), second(next);
    ASSERT_TRUE(first.start_server());
    pid_t client = first.start_client(1, {"--stay", "127.0.0.1"});
    ASSERT_TRUE(wait_for_text(first.client_log(1), "Finished.\nStaying for the next render: ", 30000))
        << read_file(first.client_log(1));
    check_frames(first.server_dir, tiny);
    first.kill_server();

    ASSERT_TRUE(second.start_server());
    EXPECT_TRUE(wait_for_done(second, next.frames, 30000)) << read_file(first.client_log(1));
    check_frames(second.server_dir, next);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 5000), 128 + SIGTERM) << "a staying client stays";
}

TEST(Retry, HostAndPortReachAServerOnAnotherPort)
{
    farm f(tiny);
    write_file(f.server_dir + "/zorvik_server.conf", config_text(tiny) + "PORT 6123\n");
    f.runs++;
    f.server = spawn(ZORVIK_SERVER_BIN, {}, f.server_dir, f.server_log());
    ASSERT_TRUE(wait_for_text(f.server_log(), "Started on port: 6123", 5000));
    pid_t client = f.start_client(1, {"127.0.0.1:6123"});
    EXPECT_EQ(wait_exit(client, 30000), 0) << read_file(f.client_log(1));
    EXPECT_NE(read_file(f.client_log(1)).find("on port 6123.\n"), std::string::npos);
    check_frames(f.server_dir, tiny);
}

}  // namespace
