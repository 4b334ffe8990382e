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

// Ends with the default port, so it only fits servers started without -p. Tests wait for its last
// line before they connect or take a copy of the console.
const std::string banner = "\n"
                           "Zorvik Server January 9, 2005\n"
                           "Frame server for escape-time zoom animations\n"
                           "\n"
                           "Started on port: 5555\n";

// Runs the server as a child process in a temporary directory of its own, with its console sent to
// a file there that the tests poll and compare. The servers started through this fixture listen on
// port 5555, so a test must stop one before it starts the next.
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
        // A test that has stopped its server sets pid back to -1, so that a process number already
        // given up is not signalled here. The server has to be gone before its directory is
        // removed, since it writes there.
        if (pid > 0)
            stop_child(pid, SIGKILL);
        remove_tree(dir);
    }
    void start(const std::vector<std::string> &args = {})
    {
        pid = spawn(ZORVIK_SERVER_BIN, args, dir, out);
        // A fatal assertion leaves only this function, not the test that called it. The pid is
        // overwritten on each call, so a server still running from an earlier call would be lost
        // to TearDown.
        ASSERT_GT(pid, 0);
    }
    // Connects and waits until the server has taken the connection.
    int client(const std::string &console_line)
    {
        int s = connect_port(5555, 5000);
        EXPECT_GE(s, 0);
        clients.push_back(s);
        // The wait looks through the whole console, so text printed for an earlier connection
        // would satisfy it at once. A test with several connections must pass text that only the
        // new one produces.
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
    // Listens a little longer to show that nothing follows the greeting.
    EXPECT_EQ(recv_for(s, 100), "");
    EXPECT_EQ(console(), "No config file found.  Going with defaults.\n" + default_plan +
                             "minconn: 10\n"
                             "maxconn: 100\n" +
                             banner +
                             "New socket accepted\n"
                             "searched for open User: found 0\n"
                             "Connected from location: 127.0.0.1\n");
    // The ledger has one byte for each frame, 0xff for an open one; the default plan has 200
    // frames.
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), std::string(200, '\xff'));
}

TEST_F(Server, SmallTableAllocatesAboveMinconnAndThenIsFull)
{
    // With MINCONN 1 the first line's record exists from the start, the second connection has to
    // allocate one, and MAXCONN 2 turns the third away.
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
    // The start-up text must be complete before it is copied into `expected`, or its later lines
    // would look like output of the first connection.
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
    // Forgets the closed descriptor. The next connection may be given the same number, and
    // TearDown would then close it twice.
    clients.erase(clients.begin() + 1);
    ASSERT_TRUE(wait_for_text(out, "Connection dead: 1\n", 5000));
    // "Connection dead" is the last line printed for an ended connection, so the copy taken now
    // holds all of them.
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
    ASSERT_EQ(write_file(dir + "/zorvik_server.conf", "FRAMES 5\nWIDTH 16\nHEIGHT 12\n"), 0);
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\x03\xff\x00\xfe", 5)), 0);
    for (const char *done : {"/frames/frame00000.gif", "/frames/frame00004.gif"})
        ASSERT_EQ(write_file(dir + done, filler_gif(16, 12, 100, 1)), 0);
    start();
    int s = client("Connected from location: 127.0.0.1\n");
    EXPECT_EQ(recv_n(s, greeting.size(), 2000), greeting);
    // The lines that held frames 1 and 3 ended with the earlier run, so both bytes turn to 0xff,
    // while the done ones stay.
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), std::string("\xfe\xff\xff\xff\xfe", 5));
}

// Kills during the creation of a large ledger: whatever moment the kill
// hits, there is no ledger or a whole one, never a short one that a later
// start would take for the animation.
TEST_F(Server, KillDuringLedgerCreationLeavesNoShortLedger)
{
    // Ten million bytes take long enough to write for some of the kills to land in the middle.
    const int frames = 10000000;
    ASSERT_EQ(write_file(dir + "/zorvik_server.conf", "FRAMES " + std::to_string(frames) + "\n"), 0);
    const std::string ledger = dir + "/frames/frames.dat";
    for (int delay_us : {0, 500, 2000, 5000, 10000}) {
        start();
        // Wait until the ledger is being made, then kill.
        for (int i = 0; i < 5000 && !file_exists(ledger) && !file_exists(ledger + ".new"); i++)
            usleep(200);
        // The delay runs from the first sight of either file. What one round leaves behind is
        // there for the next, so a ledger or a ".new" file from an earlier kill ends the wait
        // above at once.
        usleep((useconds_t)delay_us);
        stop_child(pid, SIGKILL);
        pid = -1;
        if (file_exists(ledger)) {
            EXPECT_EQ(read_file(ledger).size(), (size_t)frames) << "killed after " << delay_us << " us";
        }
    }
    // The last start has to cope with whatever the five kills left and still end with a ledger of
    // full length, every frame open.
    start();
    int s = client("Connected from location: 127.0.0.1\n");
    EXPECT_EQ(recv_n(s, greeting.size(), 2000), greeting);
    EXPECT_EQ(read_file(ledger), std::string(frames, '\xff'));
}

TEST_F(Server, StartUpFailuresPrintOneLineAndExitWithOne)
{
    // An empty `config` means that no file is written for the row. Only the end of the console is
    // compared with `last_line`, so what is printed before the failure doesn't matter.
    struct row {
        const char *name;
        // b: bind the port, f: "frames" a plain file, d: ledger a directory,
        // s: another server on frames/, p: frames/ made by another plan,
        // t: frames/ on a tiny file system that fills up, r: a ledger beside
        // a damaged plan record, n: no plan record can be written
        const char *prepare;
        std::vector<std::string> args;
        std::string last_line;
        std::string config = "";
    };
    // Several values sit just where a looser check would let them through: 70001 cut to 16 bits
    // would be port 4465, 256 characters are one past the limit, 1e999 overflows a double to
    // infinity, and some address parsers read 10.1.2 as 10.1.0.2. The second server on frames/
    // gets port 5557, so that the shared directory and not the port is what stops it.
    const row rows[] = {
        {"port in use", "b", {}, "server can't bind.\n"},
        {"port given in use", "b", {"-p", "5555"}, "server can't bind.\n"},
        {"frames is a file", "f", {}, "Error opening frames/frames.dat for writing\n"},
        {"ledger is a directory", "d", {}, "Error opening frames/frames.dat for appending\n"},
        {"port not a number", "", {"-p", "http"}, "Port http is not a number from 1 to 65535.\n"},
        {"port past 16 bits", "", {"-p", "70001"}, "Port 70001 is not a number from 1 to 65535.\n"},
        {"port 0", "", {"-p", "0"}, "Port 0 is not a number from 1 to 65535.\n"},
        {"port with a tail", "", {"-p", "5555x"}, "Port 5555x is not a number from 1 to 65535.\n"},
        {"port in the file", "", {}, "Port 70001 is not a number from 1 to 65535.\n", "PORT 70001\n"},
        {"listen address a name", "", {"-b", "localhost"},
         "Listen address localhost is not a dotted IPv4 address.\n"},
        {"listen address in the file", "", {}, "Listen address 10.1.2 is not a dotted IPv4 address.\n",
         "LISTEN_ADDRESS 10.1.2\n"},
        {"listen address not of this machine", "", {"-b", "192.0.2.1"}, "server can't bind.\n"},
        {"config path too long", "", {"-f", std::string(256, 'x')},
         "Config file path longer than 255 characters: " + std::string(40, 'x') + "...\n"},
        {"another server on frames/", "s", {"-p", "5557"},
         "Another server is using frames/ (its ledger frames/frames.dat): stop it, or start "
         "this one in another directory.\n"},
        {"frames/ made by another plan", "p", {},
         "The frames in frames/ were made with HEIGHT 12, but this plan has HEIGHT 13: move "
         "frames/ away to start afresh, or set HEIGHT back to 12.\n",
         "FRAMES 5\nWIDTH 16\nHEIGHT 13\n"},
        {"plan record damaged", "r", {},
         "The plan record frames/frames.plan can't be read in full (a line \"garbage\" that is no "
         "setting): restore it, remove it to take the frames in frames/ as made with this plan, "
         "or move frames/ away to start afresh.\n",
         "FRAMES 5\nWIDTH 16\nHEIGHT 12\n"},
        {"side too wide", "", {}, "Plan refused: WIDTH 100000 is outside 1 to 65535.\n", "WIDTH 100000\n"},
        {"side negative", "", {}, "Plan refused: HEIGHT -5 is outside 1 to 65535.\n", "HEIGHT -5\n"},
        {"bound not finite", "", {}, "Plan refused: REAL_START is not a finite number.\n", "REAL_START 1e999\n"},
        {"zoom misspelt", "", {}, "Plan refused: ZOOM must be LINEAR or GEOMETRIC.\n", "ZOOM GEOMETRICAL\n"},
        {"disk full while the ledger is made", "t", {},
         "Error opening frames/frames.dat for writing\n", "FRAMES 1000000\n"},
        {"plan record can't be written", "n", {}, "Error opening frames/frames.plan for writing\n"},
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
            // Listening matters: on Linux two sockets that both set SO_REUSEADDR can bind the same
            // port as long as neither listens.
            ASSERT_EQ(listen(held, 1), 0);
        } else if (prepare == "f") {
            ASSERT_EQ(write_file(work + "/frames", "not a directory"), 0);
        } else if (prepare == "d") {
            ASSERT_EQ(mkdir((work + "/frames").c_str(), 0777), 0);
            // A directory in the ledger's place makes opening it for writing fail even for root,
            // whom permission bits would not stop. The "n" row blocks frames.plan.new in the same
            // way.
            ASSERT_EQ(mkdir((work + "/frames/frames.dat").c_str(), 0777), 0);
        } else if (prepare == "n") {
            ASSERT_EQ(mkdir((work + "/frames").c_str(), 0777), 0);
            ASSERT_EQ(mkdir((work + "/frames/frames.plan.new").c_str(), 0777), 0);
        } else if (prepare == "r") {
            ASSERT_EQ(mkdir((work + "/frames").c_str(), 0777), 0);
            ASSERT_EQ(write_file(work + "/frames/frames.dat", std::string(5, '\xfe')), 0);
            ASSERT_EQ(write_file(work + "/frames/frames.plan", "garbage\n"), 0);
        } else if (prepare == "p") {
            // A real first run with HEIGHT 12 makes the plan record; the row's own config, written
            // further down, then replaces this file with HEIGHT 13.
            ASSERT_EQ(write_file(work + "/zorvik_server.conf", "FRAMES 5\nWIDTH 16\nHEIGHT 12\n"), 0);
            pid_t first = spawn(ZORVIK_SERVER_BIN, {"-p", "5556"}, work, log);
            ASSERT_TRUE(wait_for_text(log, "Started on port: 5556", 5000));
            for (int i = 0; i < 500 && !file_exists(work + "/frames/frames.dat"); i++)
                usleep(10000);
            // The first server must be gone before the second starts, or the row would meet the
            // refusal for a directory in use instead of the one for a different plan.
            stop_child(first, SIGKILL);
        }
        if (!r.config.empty()) {
            ASSERT_EQ(write_file(work + "/zorvik_server.conf", r.config), 0);
        }
        pid_t other = -1;
        if (prepare == "s") {
            // Uses a port and console file of its own. Once the ledger exists, this server has got
            // as far as using frames/, and the one under test can be started against it.
            other = spawn(ZORVIK_SERVER_BIN, {"-p", "5556"}, work, work + "/other.txt");
            for (int i = 0; i < 500 && !file_exists(work + "/frames/frames.dat"); i++)
                usleep(10000);
        }
        // Taken after all preparation and just before the start under test. In the "t" row the
        // ledger would live inside the private mount, out of sight here, so listing.txt is checked
        // instead.
        const std::string ledger_before = read_file(work + "/frames/frames.dat");
        pid_t p;
        if (prepare == "t") {
            // A mount of its own, seen only by this server, and a listing of
            // what it left there, taken before the mount goes with it.
            ASSERT_EQ(mkdir((work + "/frames").c_str(), 0777), 0);
            // The argument after the script becomes the shell's $0, which is how the server's path
            // gets in. A million frames need a million bytes, some 15 times the 64k mount. Exit
            // code 99 tells a failed mount from the server's own 1, and rc keeps the server's
            // code, which ls would replace. The listing is written outside the mount, so it
            // outlives it.
            p = spawn("/usr/bin/unshare",
                      {"-m", "sh", "-c",
                       "mount -t tmpfs -o size=64k tmpfs frames || exit 99; \"$0\"; rc=$?; "
                       "ls frames > listing.txt; exit $rc",
                       ZORVIK_SERVER_BIN},
                      work, log);
        } else {
            p = spawn(ZORVIK_SERVER_BIN, r.args, work, log);
        }
        EXPECT_EQ(wait_exit(p, 5000), 1) << r.name;
        std::string text = read_file(log);
        // Guards the subtraction below: with a shorter text the unsigned result would wrap round
        // and substr would throw.
        ASSERT_GE(text.size(), r.last_line.size()) << r.name;
        EXPECT_EQ(text.substr(text.size() - r.last_line.size()), r.last_line) << r.name << "\n" << text;
        // A refused start leaves the ledger it found as it was, and a
        // failed creation leaves no ledger at all.
        EXPECT_EQ(read_file(work + "/frames/frames.dat"), ledger_before) << r.name;
        // The plan record is written before the ledger: a ledger is never
        // left without the plan that made it.
        if (prepare == "t") {
            // The exact listing rules out a partly written ledger under either its final or a
            // temporary name.
            EXPECT_EQ(read_file(work + "/listing.txt"), "frames.plan\n") << r.name;
        }
        if (prepare == "n") {
            EXPECT_FALSE(file_exists(work + "/frames/frames.dat")) << r.name;
        }
        if (other > 0) {
            // Signal 0 delivers nothing and only asks whether the process exists: the refused
            // start must not have brought down the server already running.
            EXPECT_EQ(kill(other, 0), 0) << r.name;
            stop_child(other, SIGKILL);
        }
        // Frees port 5555 for the rows that follow.
        if (held >= 0)
            close(held);
        remove_tree(work);
    }
}

// One try at the server's port on `address`: the connection, or -1.
static int connect_to(const char *address)
{
    // Makes no second attempt, so a silent address gives its -1 without a waiting period. The
    // caller must therefore have seen the server start first.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(s, (sockaddr *)&a, sizeof a) == 0)
        return s;
    close(s);
    return -1;
}

TEST_F(Server, ListensOnTheAddressGivenOnly)
{
    // Every address of 127.0.0.0/8 is this machine's loopback.
    struct row {
        std::string config;
        std::vector<std::string> args;
        std::vector<const char *> answering, silent;
    };
    const row rows[] = {
        {"", {}, {"127.0.0.1", "127.0.0.2"}, {}},
        {"LISTEN_ADDRESS 127.0.0.3\n", {}, {"127.0.0.3"}, {"127.0.0.1", "127.0.0.2"}},
        {"LISTEN_ADDRESS 127.0.0.3\n", {"-b", "127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
    };
    for (const row &r : rows) {
        // Written even when empty, so that no row inherits the config of the one before.
        ASSERT_EQ(write_file(dir + "/zorvik_server.conf", r.config), 0);
        // Removes the previous server's console, whose banner would otherwise end the wait below
        // before the new server is up.
        unlink(out.c_str());
        start(r.args);
        ASSERT_TRUE(wait_for_text(out, banner, 5000)) << console();
        for (const char *address : r.answering) {
            int s = connect_to(address);
            EXPECT_GE(s, 0) << address << " for " << r.config;
            if (s >= 0) {
                // The start of the greeting shows that the server itself took the connection and
                // answers on it.
                EXPECT_EQ(recv_until(s, "\n", 2000).substr(0, 3), ">> ") << address;
                close(s);
            }
        }
        for (const char *address : r.silent) {
            int s = connect_to(address);
            EXPECT_LT(s, 0) << address << " for " << r.config;
            if (s >= 0)
                close(s);
        }
        // The next row's server needs the same port, so this one has to end first.
        stop_child(pid, SIGKILL);
        pid = -1;
    }
}
