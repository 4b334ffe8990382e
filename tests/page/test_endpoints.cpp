// The page's endpoints over a small ledger and frames/: what each answers,
// and that no request reaches a file that is not a done frame.
#include "image_compare.h"
#include "page_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The ledger has one byte per frame: 254 is done, 255 is open, and a lower value is the number of
// the line that holds the frame, as long as that number is within the server's --maxconn.
const int done = 254, open_ = 255;

// Each test gets a fresh directory from SetUp and starts its own page_server inside the test body,
// so a test can rewrite the ledger or the frame files before the server first reads them. The
// server object is a local of the body and is destroyed before TearDown removes the directory.
struct Endpoints : testing::Test {
    std::string dir;
    // The exact bytes written to frames.dat, kept so that replies from /ledger can be compared
    // with them.
    std::string ledger;
    // images[n] and files[n] are the picture and the GIF bytes of frame n, for 0 to 3. Frame 4 has
    // neither, so an index of 4 is out of range.
    std::vector<test_image> images;
    std::vector<std::string> files;

    void SetUp() override
    {
        dir = make_temp_dir();
        // With an empty name the paths below would start at the root, such as /frames. A fatal
        // failure in SetUp makes gtest skip the test body.
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/frames").c_str(), 0755), 0);
        // Frame 0 and 3 are done with their files, 1 is held by line 3, 2 is
        // open though a file of an earlier run lies there, 4 is done but its
        // file has gone.
        const int bytes[] = {done, 3, open_, done, done};
        // The cast keeps the low eight bits, so 254 is stored as 0xfe even where char is signed.
        // The ledger becomes fe 03 ff fe fe.
        for (int b : bytes)
            ledger += (char)b;
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
        for (int n = 0; n < 4; n++) {
            // The 8 by 6 size comes back in the video test, which expects ffprobe to report it.
            // The last two arguments change with n, to tell the frames apart when replies are
            // compared.
            images.push_back(pattern_image(8, 6, 5 + n, n));
            files.push_back(giflib_frame(images.back()));
            char name[64];
            snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
            ASSERT_EQ(write_file(dir + name, files.back()), 0);
        }
        // Two planted files with a marker word, one beside frames/ and one inside it. The path
        // test searches every reply for that word.
        ASSERT_EQ(write_file(dir + "/secret.txt", "SECRET\n"), 0);
        ASSERT_EQ(write_file(dir + "/frames/notes.txt", "SECRET\n"), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

TEST_F(Endpoints, AnswerFromTheLedgerAndTheDoneFrames)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    // Ledger and disk are both consulted: frame 2 has a file but its byte says open, so it is "not
    // done", while frame 4 is done but has "no file". Frame 5 is the first number past the five
    // ledger bytes. Numbers are decimal, so 00003 is frame 3 and 0x1 is no frame.
    struct row {
        std::string target;
        int status;
        // An empty type is not checked; the malformed frame numbers below fix only the status.
        std::string type;
        std::string body;   // exact, unless empty
    } rows[] = {
        {"/ledger", 200, "application/octet-stream", ledger},
        {"/frame/0", 200, "image/gif", files[0]},
        {"/frame/3", 200, "image/gif", files[3]},
        {"/frame/00003", 200, "image/gif", files[3]},
        {"/frame/3?size=big", 200, "image/gif", files[3]},
        {"/frame/1", 404, "text/plain; charset=utf-8", "frame 1 is not done\n"},
        {"/frame/2", 404, "text/plain; charset=utf-8", "frame 2 is not done\n"},
        {"/frame/4", 404, "text/plain; charset=utf-8", "frame 4 has no file\n"},
        {"/frame/5", 404, "text/plain; charset=utf-8", "no such frame\n"},
        {"/frame/99999999999", 404, "", ""},
        {"/frame/-1", 404, "", ""},
        {"/frame/0x1", 404, "", ""},
        {"/frame/", 404, "", ""},
        {"/nothing", 404, "text/plain; charset=utf-8", "not found\n"},
        {"/", 200, "text/html; charset=utf-8", ""},
    };
    for (const row &r : rows) {
        http_reply got = http_get(page.port, r.target);
        EXPECT_EQ(got.status, r.status) << r.target;
        if (!r.type.empty()) {
            EXPECT_EQ(header_of(got, "Content-Type"), r.type) << r.target;
        }
        if (!r.body.empty()) {
            // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not the
            // binary bodies.
            EXPECT_TRUE(got.body == r.body) << r.target << ": " << got.body.size() << " bytes";
        }
    }
    std::string html = http_get(page.port, "/").body;
    EXPECT_NE(html.find("<canvas id=\"grid\""), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
    EXPECT_EQ(html.find("https://"), std::string::npos);
}

TEST_F(Endpoints, PathsThatTryToLeaveTheFrames)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    // The same escapes are tried plainly and percent-encoded (%2F is a slash, %2e a dot, %00 a NUL
    // byte), then as absolute paths and as a full URL. Even a done frame is refused under its file
    // name: only /frame/N serves it.
    const std::string targets[] = {
        "/frame/../secret.txt",
        "/frame/0/../../secret.txt",
        "/frame/..%2F..%2Fsecret.txt",
        "/frame/%2e%2e/%2e%2e/secret.txt",
        "/frame/0%2F..%2F..%2Fsecret.txt",
        "/frame/0%00",
        "/frames/frame00000.gif",
        "/frames%2Fframe00000.gif",
        "/frames/notes.txt",
        "/frames/frames.dat",
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/secret.txt",
        "//etc/passwd",
        "/etc/passwd",
        "/%2Fetc%2Fpasswd",
        dir,
        dir + "/secret.txt",
        "/" + dir + "/frames/frame00000.gif",
        "http://127.0.0.1/secret.txt",
        "/status.json/../secret.txt",
        "/animation.gif/..%2F..%2Fsecret.txt",
    };
    for (const std::string &target : targets) {
        http_reply got = http_get(page.port, target);
        // Either refusal will do, because some targets are malformed requests and others are just
        // unknown paths.
        EXPECT_TRUE(got.status == 404 || got.status == 400) << target << ": " << got.status;
        // Each marker stands for a kind of leak: SECRET is in the planted files, GIF8 begins every
        // GIF file, and root: is found in /etc/passwd.
        EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << target;
        EXPECT_EQ(got.body.find("GIF8"), std::string::npos) << target;
        EXPECT_EQ(got.body.find("root:"), std::string::npos) << target;
    }
}

TEST_F(Endpoints, StatusCountsTheLedger)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    http_reply got = http_get(page.port, "/status.json");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(header_of(got, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(got, "Cache-Control"), "no-store");
    // The reply is matched in pieces because the rate, which stands between percent and time_left,
    // is not fixed. Three done of five gives 60.0. Frame 4 counts as done and leads the latest
    // list although its file is missing, since these figures come from the ledger alone.
    const char *parts[] = {
        "{\"ledger\":\"frames/frames.dat\",\"generation\":1,",
        "\"total\":5,\"done\":3,\"held\":1,\"open\":1,\"invalid\":0,\"maxconn\":254,\"percent\":60.0,",
        // Nothing moves while the test runs: the rate is unknown or nil.
        "\"time_left\":\"--:--:--\",\"latest\":[4,3,0]}\n",
    };
    for (const char *part : parts)
        EXPECT_NE(got.body.find(part), std::string::npos) << part << " in " << got.body;

    // With --maxconn 2, the byte 3 names a line beyond the limit, so frame 1 moves from held to
    // invalid: 3 done, 0 held, 1 open and 1 invalid still add up to 5.
    page_server narrow(dir, {"--maxconn", "2"});
    ASSERT_GT(narrow.port, 0) << read_file(narrow.log);
    std::string body = http_get(narrow.port, "/status.json").body;
    EXPECT_NE(body.find("\"held\":0,\"open\":1,\"invalid\":1,\"maxconn\":2,"), std::string::npos) << body;
}

TEST_F(Endpoints, AnimationOfTheDoneFrames)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    http_reply got = http_get(page.port, "/animation.gif");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(header_of(got, "Content-Type"), "image/gif");
    decoded_gif gif = giflib_decode(got.body);
    ASSERT_TRUE(gif.ok);
    EXPECT_STREQ(gif.version, "GIF89a");
    EXPECT_EQ(gif.loop_count, 0);
    // Frames 0 and 3; 4 is done but has no file, and is left out.
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_TRUE(gif.frames[0].image.rgb == images[0].rgb);
    EXPECT_TRUE(gif.frames[1].image.rgb == images[3].rgb);
    // GIF counts delays in hundredths of a second, so 4 is 40 ms.
    EXPECT_EQ(gif.frames[1].delay, 4);

    // Only the last done frames: 3 and 4, of which only 3 has its file.
    decoded_gif last = giflib_decode(http_get(page.port, "/animation.gif?last=2").body);
    ASSERT_TRUE(last.ok);
    // The last two are picked by the ledger before missing files are dropped. Were it the other
    // way round, frames 0 and 3 would both come back.
    ASSERT_EQ(last.frames.size(), 1u);
    EXPECT_TRUE(last.frames[0].image.rgb == images[3].rgb);
    // Asking for more frames than are done is no error: it gives them all, here the two that have
    // files.
    EXPECT_EQ(giflib_decode(http_get(page.port, "/animation.gif?last=9").body).frames.size(), 2u);
    for (const char *bad : {"/animation.gif?last=0", "/animation.gif?last=x", "/animation.gif?last=-1"})
        EXPECT_EQ(http_get(page.port, bad).status, 400) << bad;

    // The same bytes as zorvik_animate makes of the same frames.
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\xff\xff\xfe", 4)), 0);
    tool_result made = run_tool(ZORVIK_ANIMATE_BIN, {"--skip", "out.gif"}, dir);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(read_file(dir + "/out.gif") == got.body);
}

// The video of the done frames so far, made when asked: an MP4 that ffprobe
// reads, of frames 0 and 3 (4 has no file); none while no frame is done.
TEST_F(Endpoints, VideoOfTheDoneFrames)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    http_reply got = http_get(page.port, "/animation.mp4");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(header_of(got, "Content-Type"), "video/mp4");
    // Saved to disk because ffprobe is given a file, and outside frames/ so that the count of
    // files there is not disturbed.
    ASSERT_EQ(write_file(dir + "/got.mp4", got.body), 0);
    EXPECT_EQ(ffprobe_stream(dir + "/got.mp4", "codec_name,width,height,nb_read_frames"),
              "codec_name=h264\nwidth=8\nheight=6\nnb_read_frames=2\n");
    // Six are the fixture's own: frames.dat, four GIFs and notes.txt. A video or temporary file
    // left in frames/ would raise the count.
    EXPECT_EQ(files_in(dir + "/frames").size(), 6u) << "the video is made elsewhere";

    ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xff\x03", 2)), 0);
    page_server idle(dir);
    ASSERT_GT(idle.port, 0) << read_file(idle.log);
    got = http_get(idle.port, "/animation.mp4");
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "no frame is done yet\n");
}

// A video is made for one request at a time: one asked for while another
// is being made is answered at once with 503 and when to come back.
TEST_F(Endpoints, OneVideoAtATime)
{
    // The 300 larger frames make the first video take long enough for the second request to arrive
    // while it is still being made. They overwrite the fixture's four GIFs.
    std::string many;
    for (int n = 0; n < 300; n++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        ASSERT_EQ(write_file(dir + name, giflib_frame(pattern_image(160, 120, 13, n))), 0);
        many += (char)done;
    }
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", many), 0);
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    http_reply first;
    // The thread writes first by reference, so first may be read only after the join. Don't put an
    // ASSERT between here and the join: it would return early, and destroying a joinable thread
    // ends the program.
    std::thread asker([&] { first = http_get(page.port, "/animation.mp4"); });
    // Gives the first request time to reach the server and start its video. Shorter, and the
    // second might get in first; with too little work to do, the first would be finished and both
    // would get 200.
    usleep(200000);
    http_reply second = http_get(page.port, "/animation.mp4");
    asker.join();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(header_of(second, "Retry-After"), "5");
    EXPECT_EQ(second.body, "another video is being made; try again in a few seconds\n");
    // A third request shows that the 503 lasts only as long as the video is being made.
    EXPECT_EQ(http_get(page.port, "/animation.mp4").status, 200) << "free again once made";
}

// Done frames whose files are all junk make no animation: the answer is
// the one for no done frame, not an empty image.
TEST_F(Endpoints, AnimationOfJunkFramesIsNone)
{
    // Frames 0 and 1 are done and both have files, unlike the missing file of frame 4 elsewhere.
    // File 0 has a GIF signature and no image; file 1 is the first half of a real GIF.
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", std::string("\xfe\xfe\xff", 3)), 0);
    ASSERT_EQ(write_file(dir + "/frames/frame00000.gif", "GIF87a, then nothing"), 0);
    ASSERT_EQ(write_file(dir + "/frames/frame00001.gif", files[1].substr(0, files[1].size() / 2)), 0);
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    // The second target picks only frame 1, so the truncated file is also tried by itself.
    for (const char *target : {"/animation.gif", "/animation.gif?last=1"}) {
        http_reply got = http_get(page.port, target);
        EXPECT_EQ(got.status, 404) << target;
        EXPECT_EQ(got.body, "no frame is done yet\n") << target;
    }
}

// One range is answered as asked; several are answered with the whole
// body, never with a copy of each.
TEST_F(Endpoints, RangesOfTheLedger)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    // Asks for the whole five-byte ledger 201 times over. A copy for each range would come to 1005
    // bytes; the reply must be 5.
    std::string many = "bytes=0-4";
    for (int i = 0; i < 200; i++)
        many += ",0-4";
    // Both ends of an HTTP range are included, so 1-2 is two bytes, and 3- runs to the end, here
    // bytes 3 and 4.
    struct row {
        std::string range;
        int status;
        std::string body;
    } rows[] = {
        {"bytes=1-2", 206, ledger.substr(1, 2)},
        {"bytes=3-", 206, ledger.substr(3)},
        {"bytes=0-1,3-4", 200, ledger},
        {many, 200, ledger},
    };
    for (const row &r : rows) {
        http_reply got = http_get(page.port, "/ledger", "Range: " + r.range + "\r\n");
        EXPECT_EQ(got.status, r.status) << r.range;
        // A reply made of several parts would have a multipart type, so this also shows that the
        // ranges were not answered one by one.
        EXPECT_EQ(header_of(got, "Content-Type"), "application/octet-stream") << r.range;
        EXPECT_TRUE(got.body == r.body) << r.range << ": " << got.body.size() << " bytes";
    }
}

// A page elsewhere can point its own name at this address; its requests
// say that name in Host and are refused.
TEST_F(Endpoints, OnlyItsOwnHostNames)
{
    page_server page(dir, {"--allow-host", "farm.example", "--allow-host", "render-box"});
    ASSERT_GT(page.port, 0) << read_file(page.log);
    std::string port = std::to_string(page.port);
    // Names match whole, in either case, with or without a port. An allowed name at the front, as
    // in farm.example.evil.example, does not help. HTTP/1.1 requires a Host line, so sending none
    // is a bad request, 400, and not a refusal, 403.
    struct row {
        std::string host_line;   // "" sends none
        int status;
    } rows[] = {
        {"Host: 127.0.0.1:" + port, 200},
        {"Host: localhost:" + port, 200},
        {"Host: farm.example", 200},
        {"Host: RENDER-BOX:" + port, 200},
        {"Host: evil.example:" + port, 403},
        {"Host: 127.0.0.1.evil.example", 403},
        {"Host: farm.example.evil.example", 403},
        {"", 400},
    };
    for (const row &r : rows) {
        // With no Host line nothing at all is added: a bare line end here would close the headers
        // early and cut off the Connection line.
        std::string head = r.host_line.empty() ? "" : r.host_line + "\r\n";
        for (const char *target : {"/status.json", "/ledger", "/frame/0", "/"}) {
            http_reply got = http_request(page.port, std::string("GET ") + target + " HTTP/1.1\r\n" + head +
                                                         "Connection: close\r\n\r\n");
            EXPECT_EQ(got.status, r.status) << r.host_line << " " << target;
            if (r.status != 200) {
                EXPECT_EQ(got.body.find("\"total\""), std::string::npos);
                EXPECT_EQ(got.body.find("GIF8"), std::string::npos);
            }
        }
    }
}

TEST_F(Endpoints, UnchangedRepliesAreNotSentAgain)
{
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log);
    for (const char *target : {"/frame/0", "/ledger"}) {
        http_reply first = http_get(page.port, target);
        std::string etag = header_of(first, "ETag");
        // The tag is sent back below; an empty one would make that request test nothing.
        ASSERT_FALSE(etag.empty()) << target;
        http_reply again = http_get(page.port, target, "If-None-Match: " + etag + "\r\n");
        EXPECT_EQ(again.status, 304) << target;
        EXPECT_TRUE(again.body.empty()) << target;
        // A tag that does not match must bring the whole reply again.
        EXPECT_EQ(http_get(page.port, target, "If-None-Match: \"other\"\r\n").status, 200) << target;
    }
}

TEST_F(Endpoints, MissingLedger)
{
    // The frame files stay. /frame/0 still answers "no such frame", because without a ledger there
    // are no frames to name.
    ASSERT_EQ(unlink((dir + "/frames/frames.dat").c_str()), 0);
    page_server page(dir);
    ASSERT_GT(page.port, 0) << read_file(page.log) << "a missing ledger still serves the page";
    struct row {
        std::string target;
        int status;
        std::string body;
    } rows[] = {
        {"/status.json", 503,
         "{\"ledger\":\"frames/frames.dat\",\"generation\":1,"
         "\"error\":\"cannot open the ledger: No such file or directory\"}\n"},
        {"/ledger", 503, "frames/frames.dat: cannot open the ledger: No such file or directory\n"},
        {"/frame/0", 404, "no such frame\n"},
        {"/animation.gif", 404, "no frame is done yet\n"},
    };
    for (const row &r : rows) {
        http_reply got = http_get(page.port, r.target);
        EXPECT_EQ(got.status, r.status) << r.target;
        EXPECT_EQ(got.body, r.body) << r.target;
    }
    EXPECT_EQ(http_get(page.port, "/").status, 200);

    // Once the server has made its ledger the page shows it.
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
    http_reply got;
    // The server notices the new file in its own time, so poll for about five seconds: 50 tries,
    // 100 ms apart. If none succeeds, got keeps the last reply and the checks below report it.
    for (int tries = 0; tries < 50; tries++) {
        got = http_get(page.port, "/status.json");
        if (got.status == 200)
            break;
        usleep(100000);
    }
    EXPECT_EQ(got.status, 200);
    // The failed reading was generation 1, so the first good one is 2.
    EXPECT_NE(got.body.find("\"generation\":2,\"total\":5,\"done\":3,"), std::string::npos) << got.body;
}

TEST_F(Endpoints, PortTakenEndsTheProgram)
{
    page_server first(dir);
    ASSERT_GT(first.port, 0) << read_file(first.log);
    std::string where = "127.0.0.1:" + std::to_string(first.port);
    tool_result second = run_tool(ZORVIK_STATUS_BIN, {"--serve", where}, dir);
    EXPECT_EQ(second.status, 1);
    // rfind with position 0 tests for a prefix. The system's reason that follows it is left open.
    EXPECT_EQ(second.err.rfind("zorvik_status: cannot listen on " + where + ": ", 0), 0u) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(http_get(first.port, "/frame/0").status, 200) << "the first one serves on";
}

}  // namespace
