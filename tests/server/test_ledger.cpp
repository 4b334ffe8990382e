// The frame ledger: creation, recovery, claim order, completion and release.
#include "support.h"
#include "zorvik_server.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += (char)(unsigned char)v;
    return s;
}

class Ledger : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/frames.dat";
        maxconn = 4;
        minconn = 4;
        ASSERT_EQ(build_table(), 0);
    }
    void TearDown() override
    {
        if (fp)
            fclose(fp);
        fp = nullptr;
        for (int i = 0; i < maxconn; i++)
            if (users[i] != &nulluser)
                delete users[i];
        delete[] users;
        users = nullptr;
        remove_tree(dir);
    }
    // Opens the ledger as the server does and returns what it printed.
    std::string open(int frames)
    {
        testing::internal::CaptureStdout();
        fp = ledger_open(path.c_str(), frames);
        return testing::internal::GetCapturedStdout();
    }
    std::string on_disk() { return read_file(path); }
    std::string dir, path;
};

} // namespace

TEST_F(Ledger, CreatedWithEveryFrameOpenOrKeptAsItIs)
{
    struct row {
        bool exists;
        std::string before;
        int frames;
        std::string after;
    };
    const row rows[] = {
        {false, "", 200, std::string(200, '\xff')},
        {false, "", 5000, std::string(5000, '\xff')},
        {false, "", 0, ""},
        {false, "", -3, ""},
        {true, std::string(10, '\xff'), 200, std::string(10, '\xff')},
        {true, "", 200, ""},
        {true, bytes({254, 3, 255, 0, 254}), 200, bytes({254, 255, 255, 255, 254})},
        {true, bytes({253, 253, 254}), 3, bytes({255, 255, 254})},
        {true, bytes({0, 1, 2, 3}), 1, bytes({255, 255, 255, 255})},
    };
    for (const row &r : rows) {
        unlink(path.c_str());
        if (r.exists) {
            ASSERT_EQ(write_file(path, r.before), 0);
        }
        EXPECT_EQ(open(r.frames), "");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(on_disk(), r.after) << "frames " << r.frames;
        fclose(fp);
        fp = nullptr;
    }
}

TEST_F(Ledger, CannotBeCreatedOrUpdated)
{
    path = dir + "/missing/frames.dat";
    EXPECT_EQ(open(200), "Error opening " + path + " for writing\n");
    EXPECT_EQ(fp, nullptr);

    // A directory opens for reading but never for update.
    path = dir + "/sub";
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    EXPECT_EQ(open(200), "Error opening " + path + " for appending\n");
    EXPECT_EQ(fp, nullptr);

    // A ledger that is there but can't be read is never made anew over its
    // finished frames; a link that loops is such a ledger.
    path = dir + "/loop.dat";
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    EXPECT_EQ(open(200), "Error opening " + path + " for appending\n");
    EXPECT_EQ(fp, nullptr);
}

TEST_F(Ledger, ClaimsInAscendingOrderAndGivenBackFramesComeFirst)
{
    ASSERT_EQ(open(4), "");
    ASSERT_NE(fp, nullptr);
    struct step {
        char op;  // c claim, d complete, r release
        int line;
        int result;  // claim's frame, or the line's frame afterwards
        std::string disk;
    };
    const step steps[] = {
        {'c', 0, 0, bytes({0, 255, 255, 255})},
        {'c', 1, 1, bytes({0, 1, 255, 255})},
        {'r', 0, -1, bytes({255, 1, 255, 255})},
        {'r', 0, -1, bytes({255, 1, 255, 255})},
        {'c', 2, 0, bytes({2, 1, 255, 255})},
        {'d', 1, -1, bytes({2, 254, 255, 255})},
        {'d', 1, -1, bytes({2, 254, 255, 255})},
        {'c', 1, 2, bytes({2, 254, 1, 255})},
        {'c', 3, 3, bytes({2, 254, 1, 3})},
        {'c', 0, -1, bytes({2, 254, 1, 3})},
        {'d', 3, -1, bytes({2, 254, 1, 254})},
        {'c', 0, -1, bytes({2, 254, 1, 254})},
        {'r', 2, -1, bytes({255, 254, 1, 254})},
        {'c', 0, 0, bytes({0, 254, 1, 254})},
    };
    for (int i = 0; i < 4; i++)
        users[i]->frame = -1;
    int at = 0;
    for (const step &s : steps) {
        int result;
        if (s.op == 'c') {
            result = claim_frame(s.line);
            EXPECT_EQ(users[s.line]->frame, result) << "step " << at;
        } else {
            if (s.op == 'd')
                complete_frame(s.line);
            else
                release_frame(s.line);
            result = users[s.line]->frame;
        }
        EXPECT_EQ(result, s.result) << "step " << at;
        // Every change is on disk at once, not only in the stream's buffer.
        EXPECT_EQ(on_disk(), s.disk) << "step " << at;
        at++;
    }
}

TEST_F(Ledger, EmptyLedgerHasNothingToClaim)
{
    ASSERT_EQ(open(0), "");
    ASSERT_NE(fp, nullptr);
    users[0]->frame = -1;
    EXPECT_EQ(claim_frame(0), -1);
    EXPECT_EQ(users[0]->frame, -1);
    EXPECT_EQ(on_disk(), "");
}

TEST_F(Ledger, OpenLedgerMakesTheFramesDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    plan.frames = 7;
    testing::internal::CaptureStdout();
    int r = open_ledger();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(dir + "/frames/frames.dat"), std::string(7, '\xff'));
}
