// The real zorvik_client against a scripted fake server on port 5555 (the
// test runs in a network namespace of its own): the exact bytes it sends,
// how it reacts to each reply, what it prints and how it ends.
#include "deep.h"
#include "support.h"
#include "zorvik_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string greeting = ">> Zorvik Server January 9, 2005\n>> fake server for tests\n";
const std::string banner =
    "\nZorvik client routines - January 9, 2005\n"
    "Renders frames for a Zorvik frame server on port 5555.\n\n";

int listen_5555(int backlog = 5)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int accept_within(int lsock, int timeout_ms)
{
    pollfd p{lsock, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    return accept(lsock, nullptr, nullptr);
}

// Ends a connection with a reset, so the client's next send fails at once.
void reset_close(int sock)
{
    linger l{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sock);
}

// One step of the fake server: send bytes, expect these exact bytes from the
// client, take an upload (4-byte size and data), wait, or close. The last
// three are hostile and end the script: stop reading until the client ends,
// send the bytes one at a time every 50 ms, or answer every "next" with the
// bytes (each at most five seconds or 1000 answers).
enum step_kind { SEND, EXPECT, UPLOAD, PAUSE, CLOSE, RESET_AFTER_SIZE, STOP_READING, TRICKLE, ANSWER_EVERY };
struct step {
    step_kind kind;
    std::string bytes;
};
step send_(const std::string &b) { return {SEND, b}; }
step expect(const std::string &b) { return {EXPECT, b}; }
const step take_upload{UPLOAD, ""};
const step pause_{PAUSE, ""};
const step close_{CLOSE, ""};

struct session {
    std::string sent;                  // every byte the client sent
    std::vector<std::string> uploads;  // the file bytes of each upload
    std::string out;                   // the client's console output
    int status = -1;
    bool connected = false;
};

// The client's waits, shortened so that a test sees their bounds run out
// within a second; the real ones run the real program.
const client_waits real_waits = default_waits;
const client_waits short_waits{200, 300, 300, 1000};

// Starts a client with `args` in `dir` with its output to `out_path`: the
// real program, or with shortened waits the client's own code in a child of
// this test.
pid_t start_client(const std::string &dir, const std::vector<std::string> &args,
                   const std::string &out_path, client_waits w)
{
    if (memcmp(&w, &real_waits, sizeof w) == 0)
        return spawn(ZORVIK_CLIENT_BIN, args, dir, out_path);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen(out_path.c_str(), "w", stdout))
            _exit(99);
        std::vector<char *> argv = {(char *)"zorvik_client"};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        client_args parsed;
        std::string reason;
        if (client_command_line((int)argv.size(), argv.data(), &parsed, &reason) != CLI_RUN)
            _exit(98);
        int status = client_run(&parsed, &w);
        fflush(stdout);
        _exit(status);
    }
    return pid;
}

// Plays one script on the connection `c` (set to -1 when the script closes
// it) and adds what the client sent and uploaded to s. A client that a step
// waited for until it ended is reaped, with its status in s.
void play(int &c, const std::vector<step> &script, pid_t pid, session &s, bool &reaped)
{
    for (const step &st : script) {
        if (c < 0)
            break;
        if (st.kind == SEND) {
            send_all(c, st.bytes);
        } else if (st.kind == EXPECT) {
            std::string got = recv_n(c, st.bytes.size(), 10000);
            s.sent += got;
            if (got != st.bytes) {
                ADD_FAILURE() << "expected " << testing::PrintToString(st.bytes)
                              << ", got " << testing::PrintToString(got);
                break;
            }
        } else if (st.kind == UPLOAD || st.kind == RESET_AFTER_SIZE) {
            std::string size = recv_n(c, 4, 10000);
            s.sent += size;
            if (size.size() != 4) {
                ADD_FAILURE() << "no upload size";
                break;
            }
            if (st.kind == RESET_AFTER_SIZE) {
                reset_close(c);
                c = -1;
                break;
            }
            const unsigned char *b = (const unsigned char *)size.data();
            size_t n = (size_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
            std::string data = recv_n(c, n, 10000);
            s.sent += data;
            s.uploads.push_back(data);
        } else if (st.kind == PAUSE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (st.kind == CLOSE) {
            close(c);
            c = -1;
        } else if (st.kind == STOP_READING) {
            s.status = wait_exit(pid, 5000);
            reaped = true;
            break;
        } else if (st.kind == TRICKLE) {
            for (int i = 0; i < 100 && !peer_closed(c, 50); i++)
                send_all(c, st.bytes.substr((size_t)i % st.bytes.size(), 1));
            break;
        } else if (st.kind == ANSWER_EVERY) {
            for (int i = 0; i < 1000; i++) {
                std::string got = recv_n(c, 5, 5000);
                s.sent += got;
                if (got != "next\n" || send_all(c, st.bytes) != 0)
                    break;
            }
            break;
        }
    }
}

// Runs the client with `args` in `dir`, one script for each connection it
// makes in turn; afterwards collects what the client still sends on the
// last until it closes, and its exit status.
session run_sessions(const std::string &dir, const std::vector<std::string> &args,
                     const std::vector<std::vector<step>> &scripts, client_waits w = real_waits)
{
    session s;
    int lsock = listen_5555();
    EXPECT_GE(lsock, 0);
    // A small receive window, so that a client whose server stops reading
    // soon finds no room for its upload.
    int small = 4096;
    setsockopt(lsock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string out_path = dir + "/out.txt";
    pid_t pid = start_client(dir, args, out_path, w);
    bool reaped = false;
    int c = -1;
    for (size_t i = 0; i < scripts.size() && !reaped; i++) {
        if (c >= 0)
            close(c);
        c = accept_within(lsock, 5000);
        s.connected = c >= 0;
        EXPECT_GE(c, 0) << "connection " << i + 1;
        if (c < 0)
            break;
        play(c, scripts[i], pid, s, reaped);
    }
    close(lsock);
    if (c >= 0) {
        if (!reaped)
            s.sent += recv_for(c, 3000);
        close(c);
    }
    if (!reaped)
        s.status = wait_exit(pid, 10000);
    s.out = read_file(out_path);
    return s;
}

// One connection of a client for 127.0.0.1.
session run_session(const std::string &dir, const std::vector<step> &script, client_waits w = real_waits)
{
    return run_sessions(dir, {"127.0.0.1"}, {script}, w);
}

std::string compute_line(int w, int h, const char *view, int count, int n)
{
    char line[200];
    snprintf(line, sizeof line, ">> compute %d,%d,%s,%d,%d\r\n", w, h, view, count, n);
    return line;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ClientSession : public testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

// Replies to "next" that end the run or make the client ask again.
TEST_F(ClientSession, ReplyHandling)
{
    const struct {
        const char *name;
        std::vector<step> script;
        std::string sent;
        std::string printed;  // consecutive console lines that must appear
        bool finished;        // "Finished." printed
    } cases[] = {
        {"DONE", {send_(greeting), expect("next\n"), send_(">> DONE\r\n")},
         "next\n", ">> DONE\nServer command DONE\nFinished.\n", true},
        {"Done. is no done",
         {send_(greeting), expect("next\n"), send_(">> Done.\r\n"), expect("next\n"), send_(">> Done\r\n")},
         "next\nnext\n", "Server command Done.\n>> Done\nServer command Done\n", true},
        {"Unrecognized asks again",
         {send_(greeting), expect("next\n"), send_(">> Unrecognized command\r\n"), expect("next\n"),
          send_(">> done\r\n")},
         "next\nnext\n", ">> Unrecognized command\nServer command Unrecognized\n>> done\n", true},
        {"Error: ends", {send_(greeting), expect("next\n"), send_(">> Error: You already have a frame\r\n")},
         "next\n", ">> Error: You already have a frame\nServer command Error:\n"
                   "The server answered \">> Error: You already have a frame\" while asking for a frame.\n", false},
        {"ERROR ends", {send_(greeting), expect("next\n"), send_(">> ERROR\r\n")},
         "next\n", "Server command ERROR\nThe server answered \">> ERROR\" while asking for a frame.\n", false},
        {"split reply",
         {send_(greeting), expect("next\n"), send_(">> Do"), pause_, send_("ne\r"), pause_, send_("\n")},
         "next\n", ">> Done\nServer command Done\nFinished.\n", true},
        {"two replies in one receive",
         {send_(greeting), expect("next\n"), send_(">> Unrecognized command\r\n>> Done\r\n")},
         "next\nnext\n", "Server command Unrecognized\n>> Done\nServer command Done\nFinished.\n", true},
        {"editing bytes", {send_(greeting), expect("next\n"), send_(">> Dx\bo\x01ne\x7f\x7f" "ne\xff\r\n")},
         "next\n", ">> Done\nServer command Done\nFinished.\n", true},
        {"empty lines before the reply", {send_(greeting), expect("next\n"), send_("\r\n\n\r\n>> Done\r\n")},
         "next\n", greeting + ">> Done\nServer command Done\n", true},
        {"short reply", {send_(greeting), expect("next\n"), send_(">> \r\n")},
         "next\n", "Connected...\n" + greeting + ">> \nThe server answered \">> \" while asking for a frame.\n", false},
        {"shorter reply", {send_(greeting), expect("next\n"), send_(">>\r\n")},
         "next\n", "Connected...\n" + greeting + ">>\nThe server answered \">>\" while asking for a frame.\n", false},
        {"connection closed", {send_(greeting), close_},
         "", "Connected...\n" + greeting + "\nLost the connection to the server while asking for a frame.\n", false},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        session s = run_session(dir, c.script);
        EXPECT_EQ(s.sent, c.sent) << c.name;
        EXPECT_TRUE(contains(s.out, c.printed)) << c.name << "\n" << s.out;
        EXPECT_EQ(contains(s.out, "Finished.\n"), c.finished) << c.name;
        // Only Done is a success; every other end is a failure that says why.
        EXPECT_EQ(s.status, c.finished ? 0 : 1) << c.name;
    }
}

// With --retry, every connection reads only what its own server sent:
// replies left unread when one server's connection ends, or the half of a
// line it sent before closing, are never taken for the next server's
// greeting or answers.
TEST_F(ClientSession, EachConnectionReadsOnlyItsOwnServer)
{
    const std::string frame = compute_line(8, 6, "-2,1,-1,1", 20, 5);
    const std::vector<step> serves_a_frame = {send_(greeting), expect("next\n"), send_(frame),
                                              expect("upload\n"), send_(">> Send\r\n"), take_upload,
                                              expect("next\n"), send_(">> Done\r\n")};
    const struct {
        const char *name;
        std::vector<step> first;
        std::string first_out;  // what the client prints of the first connection
    } cases[] = {
        {"replies after an error",
         {send_(greeting), expect("next\n"), send_(">> Error: go away\r\n>> a\r\n>> b\r\n>> Done\r\n"),
          close_},
         ">> Error: go away\nServer command Error:\n"
         "The server answered \">> Error: go away\" while asking for a frame.\n"},
        {"half a line before the close", {send_(greeting), expect("next\n"), send_(">> Do"), close_},
         "\nLost the connection to the server while asking for a frame.\n"},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        session s = run_sessions(dir, {"--retry", "127.0.0.1"}, {c.first, serves_a_frame});
        EXPECT_EQ(s.uploads.size(), 1u) << c.name << "\n" << s.out;
        EXPECT_EQ(s.status, 0) << c.name;
        EXPECT_TRUE(contains(s.out, "Connected...\n" + greeting + c.first_out + "Connecting to 127.0.0.1:5555 again in "))
            << c.name << "\n" << s.out;
        EXPECT_TRUE(contains(s.out, ").\nConnected...\n" + greeting + ">> compute 8,6,-2,1,-1,1,20,5\n"))
            << c.name << "\n" << s.out;
    }
}

// --stay: after Done the client waits and asks again, a new connection each
// time. The first three tries that find no work are told in full, later
// ones say nothing, and a try that brings work again is told from its
// connect on.
TEST_F(ClientSession, StayAsksAgainAfterDoneAndQuietensDown)
{
    auto serves_frame = [](int n) {
        return std::vector<step>{send_(greeting), expect("next\n"), send_(compute_line(8, 6, "-2,1,-1,1", 20, n)),
                                 expect("upload\n"), send_(">> Send\r\n"), take_upload, expect("next\n"),
                                 send_(">> Done\r\n")};
    };
    const std::vector<step> no_work = {send_(greeting), expect("next\n"), send_(">> Done\r\n")};
    const std::vector<std::vector<step>> tries = {serves_frame(0), no_work, no_work, no_work, no_work,
                                                  serves_frame(1)};
    int lsock = listen_5555();
    ASSERT_GE(lsock, 0);
    std::string out = dir + "/out.txt";
    pid_t pid = start_client(dir, {"--stay", "127.0.0.1"}, out, {10000, 60000, 10000, 10});
    session s;
    bool reaped = false;
    for (const std::vector<step> &script : tries) {
        int c = accept_within(lsock, 5000);
        ASSERT_GE(c, 0) << read_file(out);
        play(c, script, pid, s, reaped);
        if (c >= 0)
            close(c);
    }
    const std::string staying = "Staying for the next render: asking 127.0.0.1:5555 again in ";
    for (int waited = 0; waited < 5000 && count_of(read_file(out), staying) < 2; waited += 10)
        usleep(10000);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 5000), 128 + SIGTERM);
    close(lsock);

    std::string text = read_file(out);
    // The pause after the second stay is short, so the client may connect
    // once more (the listening socket queues it) before SIGTERM arrives:
    // only the tries before that line are counted.
    const std::string played = text.substr(0, text.rfind(staying));
    EXPECT_EQ(s.uploads.size(), 2u) << text;
    EXPECT_EQ(count_of(text, staying), 2u) << text;
    EXPECT_EQ(count_of(played, "Connected...\n"), 5u) << text;
    EXPECT_EQ(count_of(played, "Connecting to 127.0.0.1:5555 again in "), 3u) << text;
    EXPECT_TRUE(contains(text, "Finished.\n" + staying)) << text;
    EXPECT_TRUE(contains(text, "(try 5).\nConnected...\n" + greeting + ">> compute 8,6,-2,1,-1,1,20,1\n")) << text;
}

TEST_F(ClientSession, FullTableNotice)
{
    session s = run_session(dir, {send_("Zorvik Server is full\r\n"), close_});
    EXPECT_EQ(s.out, banner + "Connected...\nZorvik Server is full\n\n\n"
                              "The server is full: it has no free line for this client.\n");
    EXPECT_EQ(s.status, 1);
}

// One frame, with the exact bytes on the wire and the console lines in order.
TEST_F(ClientSession, OneFrameUploadsImageGif)
{
    session s = run_session(dir, {send_(greeting), expect("next\n"),
                                  send_(compute_line(32, 24, "-2.000000,1.000000,-1.000000,1.000000", 50, 7)),
                                  expect("upload\n"), send_(">> Send\r\n"), take_upload, expect("next\n"),
                                  send_(">> Done\r\n")});
    ASSERT_EQ(s.uploads.size(), 1u);
    std::string file = read_file(dir + "/image.gif");
    EXPECT_EQ(s.uploads[0], file) << "the upload is the file the client kept";
    EXPECT_EQ(file.substr(0, 6), "GIF87a");
    uint32_t n = (uint32_t)file.size();
    std::string size = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    EXPECT_EQ(s.sent, "next\nupload\n" + size + file + "next\n");
    EXPECT_EQ(s.status, 0);

    std::string frame =
        ">> compute 32,24,-2.000000,1.000000,-1.000000,1.000000,50,7\n"
        "Server command compute\n"
        "     Real start: -2.000000\n"
        "       Real end: 1.000000\n"
        "Imaginary start: -1.000000\n"
        "  Imaginary end: 1.000000\n"
        "          Width: 32\n"
        "         Height: 24\n"
        "          Count: 50\n"
        "\n"
        "step = 0.093750 0.083333\n"
        "*** UPLOADING ***\n"
        ">> Send\n"
        "Server command Send\n"
        "Sent image size " + std::to_string(n) + "\n";
    EXPECT_EQ(s.out, banner + "Connected...\n" + greeting + frame +
                         ">> Done\nServer command Done\nFinished.\n");
}

// Replies to "upload": the go-ahead in any case, or the end of the run.
TEST_F(ClientSession, UploadReplies)
{
    const std::string frame = compute_line(8, 6, "-2.000000,1.000000,-1.000000,1.000000", 20, 0);
    const struct {
        const char *name;
        std::string reply;
        bool uploads;
        std::string last_line;
    } cases[] = {
        {"Send", ">> Send\r\n", true, "Finished.\n"},
        {"SEND", ">> SEND\r\n", true, "Finished.\n"},
        {"refused", ">> Error: server file access error\r\n", false,
         "The server answered \">> Error: server file access error\" while asking to upload frame 0.\n"},
        {"other word", ">> Unrecognized command\r\n", false,
         "The server answered \">> Unrecognized command\" while asking to upload frame 0.\n"},
        {"closed", "", false, "Lost the connection to the server while asking to upload frame 0.\n"},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        std::vector<step> script = {send_(greeting), expect("next\n"), send_(frame), expect("upload\n"),
                                    send_(c.reply)};
        if (c.uploads)
            script.insert(script.end(), {take_upload, expect("next\n"), send_(">> Done\r\n")});
        session s = run_session(dir, script);
        EXPECT_EQ(s.uploads.size(), c.uploads ? 1u : 0u) << c.name;
        if (!c.uploads) {
            EXPECT_EQ(s.sent, "next\nupload\n") << c.name;
        }
        EXPECT_EQ(s.out.substr(s.out.size() - std::min(s.out.size(), c.last_line.size())), c.last_line)
            << c.name;
        EXPECT_EQ(s.status, c.uploads ? 0 : 1) << c.name;
    }
}

// Compute lines that must never lead to an upload: an earlier frame's
// "image.gif" would be stored as this one.
TEST_F(ClientSession, UnrenderableFrameEndsTheRunWithoutUpload)
{
    const struct {
        const char *line;
    } cases[] = {
        {">> compute 0,0,-2,1,-1,1,50,0\r\n"},
        {">> compute -8,-6,-2,1,-1,1,50,0\r\n"},
        {">> compute 70000,1,-2,1,-1,1,50,0\r\n"},
        {">> compute 2147483647,2147483647,-2,1,-1,1,50,0\r\n"},
        {">> compute 99999999999,99999999999,-2,1,-1,1,50,0\r\n"},
        {">> compute 40000,40000,-2,1,-1,1,50,0\r\n"},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        write_file(dir + "/image.gif", "an earlier frame");
        session s = run_session(dir, {send_(greeting), expect("next\n"), send_(c.line)});
        EXPECT_EQ(s.sent, "next\n") << c.line;
        EXPECT_TRUE(contains(s.out, "can't be rendered; stopping.\n")) << c.line << s.out;
        EXPECT_FALSE(contains(s.out, "UPLOADING")) << c.line;
        EXPECT_EQ(s.status, 1) << c.line;
    }
}

// A frame that can't be written whole (a full disk) is never uploaded: the
// server would store the truncated file as done.
TEST_F(ClientSession, FrameThatCannotBeWrittenEndsTheRun)
{
    ASSERT_EQ(symlink("/dev/full", (dir + "/image.gif").c_str()), 0);
    session s = run_session(dir, {send_(greeting), expect("next\n"),
                                  send_(compute_line(16, 12, "-2,1,-1,1", 50, 0))});
    EXPECT_EQ(s.sent, "next\n");
    EXPECT_TRUE(contains(s.out, "Error writing image.gif.\n")) << s.out;
    EXPECT_FALSE(contains(s.out, "UPLOADING")) << s.out;
    EXPECT_EQ(s.status, 1);
}

// A compute line with a value missing, a bound that is no finite number, or
// a size, count or frame number that is no whole number ends the run
// before anything is rendered: the earlier frame's
// "image.gif" stays as it was and nothing is uploaded. A count of 0 or
// below is a frame like any other.
TEST_F(ClientSession, MalformedComputeLines)
{
    const std::string fewer = "Refused the compute line: it has fewer than seven values.\n";
    const struct {
        const char *fields;
        std::string refusal;  // empty: a valid frame, uploaded
    } cases[] = {
        {"", fewer},
        {" ", fewer},
        {"4,2", fewer},
        {"16,12,-2,1,-1,1", fewer},
        {"16,12,-2,1,-1,1,", fewer},
        {"16,12,-2,1,nan,1,50,0", "Refused the compute line: its imaginary start is not a finite number.\n"},
        {"16,12,-inf,1,-1,1,50,0", "Refused the compute line: its real start is not a finite number.\n"},
        {"16,12,-2,one,-1,1,50,0", "Refused the compute line: its real end is not a finite number.\n"},
        {"16,12,-2,1,-1,1e400,50,0", "Refused the compute line: its imaginary end is not a finite number.\n"},
        {"16junk,12,-2,1,-1,1,50,0", "Refused the compute line: its width is not a whole number.\n"},
        {"16,12,-2,1,-1,1,abc,0", "Refused the compute line: its count is not a whole number.\n"},
        {"16,12,-2,1,-1,1,50,-7",
         "Refused the compute line: its frame number is not a whole number from 0 to 2147483647.\n"},
        {"16,12,-2,1,-1,1,0,0", ""},
        {"16,12,-2,1,-1,1,-7", ""},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        write_file(dir + "/image.gif", "an earlier frame");
        std::string line = std::string(">> compute ") + c.fields + "\r\n";
        std::vector<step> script = {send_(greeting), expect("next\n"), send_(line)};
        bool valid = c.refusal.empty();
        if (valid)
            script.insert(script.end(), {expect("upload\n"), send_(">> Send\r\n"), take_upload,
                                         expect("next\n"), send_(">> Done\r\n")});
        session s = run_session(dir, script);
        if (valid) {
            EXPECT_EQ(s.uploads.size(), 1u) << c.fields;
            EXPECT_EQ(read_file(dir + "/image.gif").substr(0, 6), "GIF87a") << c.fields;
            EXPECT_EQ(s.status, 0) << c.fields;
            continue;
        }
        EXPECT_EQ(s.sent, "next\n") << c.fields;
        // The refusal is the run's last line: its reason, said once.
        EXPECT_TRUE(s.out.ends_with("Server command compute\n" + c.refusal)) << c.fields << "\n" << s.out;
        EXPECT_FALSE(contains(s.out, "Real start")) << c.fields;
        EXPECT_EQ(read_file(dir + "/image.gif"), "an earlier frame") << c.fields;
        EXPECT_EQ(s.status, 1) << c.fields;
    }
}

int gif_size(const std::string &bytes, int *width, int *height)
{
    std::string path = make_temp_dir();
    write_file(path + "/f.gif", bytes);
    int err = 0;
    GifFileType *g = DGifOpenFileName((path + "/f.gif").c_str(), &err);
    remove_tree(path);
    if (!g)
        return -1;
    *width = g->SWidth;
    *height = g->SHeight;
    DGifCloseFile(g, &err);
    return 0;
}

// A later, larger frame gets a buffer of its own size (ASan would report a
// render into the first one).
TEST_F(ClientSession, LargerLaterFrameGetsALargerBuffer)
{
    const char *view = "-2.000000,1.000000,-1.000000,1.000000";
    session s = run_session(
        dir, {send_(greeting), expect("next\n"), send_(compute_line(4, 2, view, 30, 0)), expect("upload\n"),
              send_(">> Send\r\n"), take_upload, expect("next\n"), send_(compute_line(64, 48, view, 30, 1)),
              expect("upload\n"), send_(">> Send\r\n"), take_upload, expect("next\n"),
              send_(compute_line(16, 12, view, 30, 2)), expect("upload\n"), send_(">> Send\r\n"), take_upload,
              expect("next\n"), send_(">> Done\r\n")});
    ASSERT_EQ(s.uploads.size(), 3u);
    const int sizes[3][2] = {{4, 2}, {64, 48}, {16, 12}};
    for (int i = 0; i < 3; i++) {
        int w = 0, h = 0;
        ASSERT_EQ(gif_size(s.uploads[i], &w, &h), 0) << i;
        EXPECT_EQ(w, sizes[i][0]) << i;
        EXPECT_EQ(h, sizes[i][1]) << i;
    }
    EXPECT_EQ(s.status, 0);
}

// The server refuses the upload only once all of it has arrived, so its
// answer comes to the next request: the reason names the frame uploaded.
TEST_F(ClientSession, RefusedUploadIsNamedInTheReason)
{
    session s = run_session(dir, {send_(greeting), expect("next\n"),
                                  send_(compute_line(16, 12, "-2,1,-1,1", 20, 0)), expect("upload\n"),
                                  send_(">> Send\r\n"), take_upload, expect("next\n"),
                                  send_(">> Error: upload is not a whole frame\r\n")});
    EXPECT_EQ(s.status, 1) << s.out;
    EXPECT_TRUE(s.out.ends_with("The server answered \">> Error: upload is not a whole frame\" while asking "
                                "for a frame after uploading frame 0.\n"))
        << s.out;
}

// The server resets the connection right after the size: the sends that
// follow (or, when they all went out first, the next request) fail, and the
// client ends at once with status 1 and why, not by SIGPIPE.
TEST_F(ClientSession, ConnectionLostDuringUpload)
{
    session s = run_session(dir, {send_(greeting), expect("next\n"),
                                  send_(compute_line(640, 480, "-2.000000,1.000000,-1.000000,1.000000", 60, 0)),
                                  expect("upload\n"), send_(">> Send\r\n"), {RESET_AFTER_SIZE, ""}});
    EXPECT_EQ(s.status, 1) << s.out;
    EXPECT_TRUE(contains(s.out, "Lost the connection to the server while uploading frame 0.\n") ||
                contains(s.out, "Lost the connection to the server while asking for a frame after "
                                "uploading frame 0.\n"))
        << s.out;
    EXPECT_FALSE(contains(s.out, "Upload stopped")) << "the reason comes once\n" << s.out;
    EXPECT_TRUE(contains(s.out, "Sent image size ")) << s.out;
}

// The lock belongs to the directory, not to a file in it: whatever becomes
// of "image.gif" while the first client works, and whichever path leads to
// the directory, a second client stops.
TEST_F(ClientSession, SecondClientInTheSameDirectoryStops)
{
    const struct {
        const char *name;
        void (*meddle)(const std::string &dir);
        bool through_link;
    } cases[] = {
        {"image.gif untouched", [](const std::string &) {}, false},
        {"image.gif deleted", [](const std::string &d) { remove((d + "/image.gif").c_str()); }, false},
        {"image.gif replaced",
         [](const std::string &d) {
             remove((d + "/image.gif").c_str());
             write_file(d + "/image.gif", "another file");
         },
         false},
        {"directory reached through a link", [](const std::string &) {}, true},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        std::string links = make_temp_dir();
        ASSERT_EQ(symlink(dir.c_str(), (links + "/work").c_str()), 0);

        int lsock = listen_5555();
        ASSERT_GE(lsock, 0);
        pid_t first = spawn(ZORVIK_CLIENT_BIN, {"127.0.0.1"}, dir, dir + "/out1.txt");
        int s = accept_within(lsock, 5000);
        ASSERT_GE(s, 0);
        send_all(s, greeting);
        EXPECT_EQ(recv_n(s, 5, 5000), "next\n") << c.name;
        c.meddle(dir);

        pid_t second = spawn(ZORVIK_CLIENT_BIN, {"127.0.0.1"}, c.through_link ? links + "/work" : dir,
                             dir + "/out2.txt");
        EXPECT_EQ(wait_exit(second, 5000), 1) << c.name;
        EXPECT_EQ(read_file(dir + "/out2.txt"),
                  banner + "Another zorvik_client is running in this directory.\n"
                           "Start each client in a directory of its own.\n")
            << c.name;
        EXPECT_EQ(accept_within(lsock, 200), -1) << c.name << ": the second client never connects";

        send_all(s, ">> Done\r\n");
        EXPECT_EQ(wait_exit(first, 5000), 0) << c.name;
        close(s);
        close(lsock);

        // Once the first has ended, a client may work in the directory again.
        session again = run_session(dir, {send_(greeting), expect("next\n"), send_(">> Done\r\n")});
        EXPECT_EQ(again.status, 0) << c.name;
        EXPECT_TRUE(contains(again.out, "Finished.\n")) << c.name;
        remove_tree(links);
    }
}

// With its output going to a file, the client's lines are there as soon as
// they are printed: a client killed while it waits leaves all of them.
TEST_F(ClientSession, LinesReachTheLogBeforeTheClientDies)
{
    int lsock = listen_5555();
    ASSERT_GE(lsock, 0);
    std::string out = dir + "/out.txt";
    pid_t pid = spawn(ZORVIK_CLIENT_BIN, {"127.0.0.1"}, dir, out);
    int s = accept_within(lsock, 5000);
    ASSERT_GE(s, 0);
    send_all(s, greeting);
    EXPECT_EQ(recv_n(s, 5, 5000), "next\n");
    send_all(s, compute_line(16, 12, "-2,1,-1,1", 20, 3));
    EXPECT_EQ(recv_n(s, 7, 5000), "upload\n");
    EXPECT_TRUE(wait_for_text(out, "*** UPLOADING ***\n", 3000)) << read_file(out);
    stop_child(pid, SIGKILL);
    EXPECT_TRUE(contains(read_file(out), "          Count: 20\n\n")) << read_file(out);
    close(s);
    close(lsock);
}

TEST_F(ClientSession, StartUpFailures)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, "zorvik_client: no server address given (try --help)\n", 2},
        {{"127.0.0.1", "extra"}, "zorvik_client: more than one server address: extra (try --help)\n", 2},
        {{"127.0.0.1"}, banner + "Could not connect to server.\n127.0.0.1:5555: Connection refused\n", 1},
        {{"no.such.host.invalid"}, banner + "Host lookup failed no.such.host.invalid.\n", 1},
        {{"999.1.1.1"}, banner + "Host lookup failed 999.1.1.1.\n", 1},
    };
    for (const auto &c : cases) {
        std::string out = dir + "/start.txt";
        remove(out.c_str());
        pid_t pid = spawn(ZORVIK_CLIENT_BIN, c.args, dir, out);
        EXPECT_EQ(wait_exit(pid, 20000), c.status) << c.out;
        EXPECT_EQ(read_file(out), c.out);
    }
}

// A server that never answers the connect (its packets dropped, here by a
// listener whose queue is full) holds the client only for the connect's
// bound, which names itself as the reason; --retry then tries again and
// gets in once there is room.
TEST_F(ClientSession, ConnectWithoutAnswerIsBounded)
{
    int lsock = listen_5555(0);
    ASSERT_GE(lsock, 0);
    int filler = connect_port(5555, 1000);
    ASSERT_GE(filler, 0);
    std::string out = dir + "/out.txt";
    long start = now_ms();
    pid_t pid = start_client(dir, {"--retry", "127.0.0.1"}, out, {10000, 60000, 300, 1000});
    ASSERT_TRUE(wait_for_text(out, "(try 2).\n", 3000)) << read_file(out);
    EXPECT_LT(now_ms() - start, 2500);
    EXPECT_TRUE(contains(read_file(out), banner + "Could not connect to server.\n"
                                                  "127.0.0.1:5555: no answer in 0.3 s\n"
                                                  "Connecting to 127.0.0.1:5555 again in "))
        << read_file(out);

    close(filler);
    close(accept_within(lsock, 1000));
    int c = accept_within(lsock, 5000);
    ASSERT_GE(c, 0);
    send_all(c, greeting);
    EXPECT_EQ(recv_n(c, 5, 5000), "next\n");
    send_all(c, ">> Done\r\n");
    EXPECT_EQ(wait_exit(pid, 5000), 0) << read_file(out);
    close(c);
    close(lsock);
}

// Fifty seconds of silence, shortened: the client's own code runs in a
// child process with a shorter wait.
TEST_F(ClientSession, SilenceAfterARequestEndsTheRun)
{
    session s = run_session(dir, {send_(greeting), expect("next\n")}, {20, 60000, 10000, 1000});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, banner + "Connected...\n" + greeting + "Problem reading from socket.\n\n");
}

// Sets this network namespace's TCP send buffers (the test has a namespace
// of its own) for as long as it lives, so that an upload overflows them
// whatever the machine's defaults.
struct tcp_send_buffers {
    const char *path = "/proc/sys/net/ipv4/tcp_wmem";
    std::string saved = read_file(path);
    explicit tcp_send_buffers(const char *sizes)
    {
        EXPECT_EQ(write_file(path, sizes), 0) << "needs its own network namespace";
    }
    ~tcp_send_buffers() { write_file(path, saved); }
};

// Servers that hold the client without ever serving a frame: each run ends
// soon after the bound, with the reason and status 1.
TEST_F(ClientSession, HostileServersCannotHoldTheClient)
{
    tcp_send_buffers small_buffers("4096 4096 4096");
    const std::string frame = compute_line(1024, 768, "-2.000000,1.000000,-1.000000,1.000000", 60, 0);
    const struct {
        const char *name;
        std::vector<step> script;
        std::string sent;  // empty: not compared (the upload's bytes)
        std::string printed;
    } cases[] = {
        {"stops reading the upload",
         {send_(greeting), expect("next\n"), send_(frame), expect("upload\n"), send_(">> Send\r\n"),
          {STOP_READING, ""}},
         "", "Upload stopped: the server took no data for 60 s.\n"},
        {"trickles a reply",
         {send_(greeting), expect("next\n"), {TRICKLE, ">> Done"}}, "next\n",
         "No complete reply line 60 s after its first byte; giving up the connection.\n\n"},
        {"trickles the go-ahead",
         {send_(greeting), expect("next\n"), send_(compute_line(16, 12, "-2,1,-1,1", 20, 0)),
          expect("upload\n"), {TRICKLE, ">> Send"}},
         "next\nupload\n", "No complete reply line 60 s after its first byte; giving up the connection.\n\n"},
        {"trickles the greeting", {{TRICKLE, ">> Zorvik"}}, "",
         "Connected...\nNo complete reply line 60 s after its first byte; giving up the connection.\n\n"},
        {"answers every request with an unknown word", {send_(greeting), {ANSWER_EVERY, ">> Huh\r\n"}},
         [] {
             std::string n;
             for (int i = 0; i < 100; i++)
                 n += "next\n";
             return n;
         }(),
         ">> Huh\nServer command Huh\n100 replies in a row were neither a compute line, Done nor an error; stopping.\n"},
        {"answers with endless lines of one letter",
         {send_(greeting), {ANSWER_EVERY, std::string(600, 'A')}}, "",
         "100 replies in a row were neither a compute line, Done nor an error; stopping.\n"},
    };
    for (const auto &c : cases) {
        remove_tree(dir);
        dir = make_temp_dir();
        long start = now_ms();
        session s = run_session(dir, c.script, short_waits);
        long ms = now_ms() - start;
        if (!c.sent.empty()) {
            EXPECT_EQ(s.sent, c.sent) << c.name;
        }
        // The reason is the run's last line, said once.
        EXPECT_TRUE(s.out.ends_with(c.printed)) << c.name << "\n" << s.out.substr(s.out.size() - std::min<size_t>(s.out.size(), 2000));
        EXPECT_EQ(s.status, 1) << c.name << "\n" << s.out.substr(0, 2000);
        EXPECT_LT(ms, 4000) << c.name;
        EXPECT_LT(s.out.size(), 200000u) << c.name;
    }
}

}  // namespace

// A named work line, longer than any classic one, is read whole and
// rendered by the deep renderer; the upload is that frame's GIF.
TEST_F(ClientSession, NamedFrameLineIsRenderedDeep)
{
    frame_work w{};
    w.form = WORK_NAMED;
    w.frame = 3;
    w.width = 24;
    w.height = 18;
    w.count = 800;
    w.precision = 300;
    w.orbit_length = 1000;
    // The Misiurewicz point near -0.1011 + 0.9563i, with digits to spare.
    w.centre_real = "-0.10109636384562216102578544573862256546380544282625348387693117766078" + std::string(600, '0');
    w.centre_imaginary = "0.956286510809141500771096057729977435809" + std::string(600, '0');
    w.x0 = {-1.5, -190};
    w.y0 = {-1.125, -190};
    w.dx = {1.0, -194};
    w.dy = {1.0, -194};
    std::string line;
    ASSERT_GT(write_work_line(&w, &line), REPLY_LINE_MAX);
    session s = run_session(dir, {send_(greeting), expect("next\n"), send_(line), expect("upload\n"),
                                  send_(">> Send\r\n"), take_upload, expect("next\n"), send_(">> Done\r\n")});
    ASSERT_EQ(s.uploads.size(), 1u) << s.out;
    std::vector<pixel> want((size_t)w.width * w.height);
    std::string reason;
    ASSERT_EQ(deep_render(want.data(), nullptr, &w, 1, DEEP_ISA_SCALAR, &reason), 0) << reason;
    std::string path = dir + "/want.gif";
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    lzw_compress(out, want.data(), w.width, w.height);
    fclose(out);
    EXPECT_EQ(s.uploads[0], read_file(path));
    EXPECT_TRUE(contains(s.out, "Server command frame\n")) << s.out;
    EXPECT_EQ(s.status, 0);
}
