// The real server: its console output at start-up, the greeting and the full
// notice over loopback, the ledger it leaves, and every start-up failure.
#include "server_texts.h"
#include "support.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string banner = "\n"
                           "Zorvik Server January 9, 2005\n"
                           "Frame server for escape-time zoom animations\n"
                           "\n"
                           "Started on port: 5555\n";

class Server : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        out = dir + "/console.txt";
    }
    void TearDown() override
    {
        for (int s : clients)
            close(s);
        if (pid > 0)
            stop_child(pid, SIGKILL);
        remove_tree(dir);
    }
    void start(const std::vector<std::string> &args = {})
    {
        pid = spawn(ZORVIK_SERVER_BIN, args, dir, out);
        ASSERT_GT(pid, 0);
    }
    // Connects and waits until the server has taken the connection.
    int client(const std::string &console_line)
    {
        int s = connect_port(5555, 5000);
        EXPECT_GE(s, 0);
        clients.push_back(s);
        EXPECT_TRUE(wait_for_text(out, console_line, 5000)) << read_file(out);
        return s;
    }
    std::string console() { return read_file(out); }
    std::string dir, out;
    pid_t pid = -1;
    std::vector<int> clients;
};

} // namespace

TEST_F(Server, EmptyDirectoryPrintoutGreetingAndNewLedger)
{
    start();
    int s = client("Connected from location: 127.0.0.1\n");
    EXPECT_EQ(recv_n(s, greeting.size(), 2000), greeting);
    EXPECT_EQ(recv_for(s, 100), "");
    EXPECT_EQ(console(), "No config file found.  Going with defaults.\n" + default_plan +
                             "minconn: 10\n"
                             "maxconn: 100\n" +
                             banner +
                             "New socket accepted\n"
                             "searched for open User: found 0\n"
                             "Connected from location: 127.0.0.1\n");
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), std::string(200, '\xff'));
}

TEST_F(Server, SmallTableAllocatesAboveMinconnAndThenIsFull)
{
    ASSERT_EQ(write_file(dir + "/small.conf", "MAXCONN 2\nMINCONN 1\nFRAMES 3\n"), 0);
    start({"-f", "small.conf"});
    struct row {
        const char *console;  // what this connection adds to the console
        std::string received;
    };
    const row rows[] = {
        {"New socket accepted\n"
         "searched for open User: found 0\n"
         "Connected from location: 127.0.0.1\n",
         greeting},
        {"New socket accepted\n"
         "Allocing new user 1\n"
         "searched for open User: found 1\n"
         "Connected from location: 127.0.0.1\n",
         greeting},
        {"New socket accepted\n"
         "Chat server full\n",
         "Zorvik Server is full\r\n"},
    };
    ASSERT_TRUE(wait_for_text(out, "Started on port: 5555\n", 5000));
    std::string expected = console();
    for (const row &r : rows) {
        expected += r.console;
        int s = client(r.console);
        EXPECT_EQ(recv_n(s, r.received.size(), 2000), r.received);
        EXPECT_EQ(console(), expected);
    }
    EXPECT_TRUE(peer_closed(clients.back(), 2000));
    EXPECT_NE(console().find("minconn: 1\nmaxconn: 2\n"), std::string::npos);

    // The line freed by a disconnect is the lowest free one, and its record
    // is still there, so no allocation.
    close(clients[1]);
    clients.erase(clients.begin() + 1);
    ASSERT_TRUE(wait_for_text(out, "Connection dead: 1\n", 5000));
    expected = console();
    std::string again = "New socket accepted\n"
                        "searched for open User: found 1\n"
                        "Connected from location: 127.0.0.1\n";
    int s = client(again);
    EXPECT_EQ(recv_n(s, greeting.size(), 2000), greeting);
    EXPECT_EQ(console(), expected + again);
}

TEST_F(Server, HeldFramesOfAnEarlierRunAreOpenAgain)
{
    ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0777), 0);
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\x03\xff\x00\xfe", 5)), 0);
    start();
    int s = client("Connected from location: 127.0.0.1\n");
    EXPECT_EQ(recv_n(s, greeting.size(), 2000), greeting);
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), std::string("\xfe\xff\xff\xff\xfe", 5));
}

TEST_F(Server, StartUpFailuresPrintOneLineAndExitWithOne)
{
    struct row {
        const char *name;
        const char *prepare;  // b: bind the port, f: "frames" a plain file, d: ledger a directory
        std::vector<std::string> args;
        std::string last_line;
    };
    const row rows[] = {
        {"port in use", "b", {}, "server can't bind.\n"},
        {"port given in use", "b", {"-p", "5555"}, "server can't bind.\n"},
        {"frames is a file", "f", {}, "Error opening frames/frames.dat for writing\n"},
        {"ledger is a directory", "d", {}, "Error opening frames/frames.dat for appending\n"},
        {"config path too long", "", {"-f", std::string(256, 'x')},
         "Config file path longer than 255 characters: " + std::string(40, 'x') + "...\n"},
    };
    for (const row &r : rows) {
        std::string work = make_temp_dir();
        std::string log = work + "/console.txt";
        int held = -1;
        std::string prepare = r.prepare;
        if (prepare == "b") {
            // Earlier connections may linger in TIME_WAIT on this port; a
            // listening socket still keeps the server from binding it.
            held = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(5555);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(bind(held, (struct sockaddr *)&a, sizeof a), 0) << r.name;
            ASSERT_EQ(listen(held, 1), 0);
        } else if (prepare == "f") {
            ASSERT_EQ(write_file(work + "/frames", "not a directory"), 0);
        } else if (prepare == "d") {
            ASSERT_EQ(mkdir((work + "/frames").c_str(), 0777), 0);
            ASSERT_EQ(mkdir((work + "/frames/frames.dat").c_str(), 0777), 0);
        }
        pid_t p = spawn(ZORVIK_SERVER_BIN, r.args, work, log);
        EXPECT_EQ(wait_exit(p, 5000), 1) << r.name;
        std::string text = read_file(log);
        ASSERT_GE(text.size(), r.last_line.size()) << r.name;
        EXPECT_EQ(text.substr(text.size() - r.last_line.size()), r.last_line) << r.name << "\n" << text;
        if (held >= 0)
            close(held);
        remove_tree(work);
    }
}
