// The frame ledger: creation, recovery of what an earlier run left (held,
// short, long, done without a whole file), the plan record, the lock, claim
// order with given-back and unwritable frames, completion and release.
#include "support.h"
#include "zorvik_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
        // Each line's record is its worker's, as a connected line's is.
        for (int i = 0; i < 4; i++) {
            users[i]->frame = -1;
            workers[i % WORKERS].owned.push_back(users[i]);
        }
        plan = plan_rec{};
        plan.width = 16;
        plan.height = 12;
        plan.count = 100;
        plan.real_start = plan.real_start_last = -2.0;
        plan.real_end = plan.real_end_last = 1.0;
        plan.zoom = ZOOM_LINEAR;
    }
    void TearDown() override
    {
        ledger_close(&ledger);
        for (worker_rec &w : workers)
            w.owned.clear();
        for (int i = 0; i < maxconn; i++)
            if (users[i] != &nulluser)
                delete users[i];
        delete[] users;
        users = nullptr;
        remove_tree(dir);
    }
    // Waits for the rounds, and applies their results as the workers do.
    static void settle(void)
    {
        wait_for_disk();
        for (worker_rec &w : workers)
            take_posts(&w);
    }
    // Opens the ledger as the server does; its result, and what it printed.
    std::string open(int frames, int *result = nullptr)
    {
        plan.frames = frames;
        testing::internal::CaptureStdout();
        int r = ledger_open(&ledger, path.c_str(), &plan);
        if (result)
            *result = r;
        return testing::internal::GetCapturedStdout();
    }
    std::string frame_path(int n)
    {
        char name[64];
        snprintf(name, sizeof name, FRAME_NAME_FORMAT, n);
        return dir + "/" + name;
    }
    std::string on_disk() { return read_file(path); }
    std::string dir, path;
};

} // namespace

// Each row starts from a fresh directory: what an earlier run left there,
// the plan's frames now, and what the ledger reads after start-up.
TEST_F(Ledger, CreatedOrRecoveredInOnePass)
{
    const std::string whole = filler_gif(16, 12, 200, 1);
    struct row {
        const char *what;
        bool exists;
        std::string before;
        std::vector<int> whole_files;  // frames given a whole file
        int frames;
        std::string after;
        std::string console;
    };
    const row rows[] = {
        {"new", false, "", {}, 200, std::string(200, '\xff'), ""},
        {"new, large", false, "", {}, 5000, std::string(5000, '\xff'), ""},
        {"new, no frames", false, "", {}, 0, "", ""},
        {"new, negative frames", false, "", {}, -3, "", ""},
        {"held frames opened", true, bytes({254, 3, 255, 0, 254}), {0, 4}, 5,
         bytes({254, 255, 255, 255, 254}), ""},
        {"line numbers up to 253", true, bytes({253, 253, 254}), {2}, 3, bytes({255, 255, 254}), ""},
        {"short: the missing frames are open", true, bytes({254, 0}), {0}, 5,
         bytes({254, 255, 255, 255, 255}),
         "The ledger " + path + " held 2 of the plan's 5 frames; the other 3 are open.\n"},
        {"empty", true, "", {}, 4, std::string(4, '\xff'),
         "The ledger " + path + " held 0 of the plan's 4 frames; the other 4 are open.\n"},
        {"long: kept, held bytes past the plan opened too", true, bytes({0, 1, 2, 3}), {}, 1,
         bytes({255, 255, 255, 255}),
         "The ledger " + path + " holds 4 frames, the plan 1; frames 1 and up are never handed out.\n"},
        {"done without a whole file", true, bytes({254, 254, 254, 254}), {1}, 4,
         bytes({255, 254, 255, 255}),
         "3 done frames have no whole 16x12 file and are open again, the first frame 0.\n"},
    };
    for (const row &r : rows) {
        remove_tree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        if (r.exists) {
            ASSERT_EQ(write_file(path, r.before), 0);
        }
        for (int n : r.whole_files)
            ASSERT_EQ(write_file(frame_path(n), whole), 0);
        int result;
        EXPECT_EQ(open(r.frames, &result), r.console) << r.what;
        EXPECT_EQ(result, 0) << r.what;
        EXPECT_EQ(on_disk(), r.after) << r.what;
        EXPECT_FALSE(file_exists(path + ".new")) << r.what;
        ledger_close(&ledger);
    }
}

// Done frames whose file is there but is not a whole frame of the plan's
// size are as good as missing.
TEST_F(Ledger, DoneFramesNeedAWholeFileOfThePlansSize)
{
    const std::string whole = filler_gif(16, 12, 300, 2);
    const std::string files[] = {
        whole,
        whole.substr(0, whole.size() - 1),  // cut before the trailer
        filler_gif(16, 13, 300, 2),         // another plan's height
        filler_gif(17, 12, 300, 2),         // another plan's width
        whole + "x",                        // bytes after the trailer
        "",
    };
    std::string before;
    for (size_t i = 0; i < std::size(files); i++) {
        ASSERT_EQ(write_file(frame_path((int)i), files[i]), 0);
        before += '\xfe';
    }
    ASSERT_EQ(write_file(path, before), 0);
    EXPECT_EQ(open((int)std::size(files)),
              "5 done frames have no whole 16x12 file and are open again, the first frame 1.\n");
    EXPECT_EQ(on_disk(), bytes({254, 255, 255, 255, 255, 255}));
    EXPECT_EQ(ledger.done, 1);
}

TEST_F(Ledger, CannotBeCreatedOrUpdated)
{
    int result;
    path = dir + "/missing/frames.dat";
    EXPECT_EQ(open(200, &result), "Error opening " + path + " for writing\n");
    EXPECT_EQ(result, -1);

    // A directory opens for reading but never for update.
    path = dir + "/sub";
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    EXPECT_EQ(open(200, &result), "Error opening " + path + " for appending\n");
    EXPECT_EQ(result, -1);

    // A ledger that is a link is refused, never followed: its target,
    // wherever it is, would be rewritten, and one that loops is never made
    // anew over finished frames.
    const std::string target = dir + "/elsewhere.dat";
    ASSERT_EQ(write_file(target, "\xfe\xfe"), 0);
    for (const std::string &link : {target, dir + "/loop.dat"}) {
        path = dir + "/loop.dat";
        unlink(path.c_str());
        ASSERT_EQ(symlink(link.c_str(), path.c_str()), 0);
        EXPECT_EQ(open(200, &result), "The ledger " + path + " is a symbolic link; refusing it.\n");
        EXPECT_EQ(result, -1);
    }
    EXPECT_EQ(read_file(target), "\xfe\xfe");
}

// A start killed while writing a new ledger leaves at most its temporary
// file: the next start never takes that for a ledger, and makes a whole one.
TEST_F(Ledger, KilledCreationLeavesNoShortLedger)
{
    ASSERT_EQ(write_file(path + ".new", std::string(7, '\xff')), 0);
    // A record whose ledger is gone belongs to no frames: a new ledger
    // starts a new record.
    ASSERT_EQ(write_file(dir + "/" PLAN_RECORD_NAME, "FRAMES 7\nWIDTH 640\n"), 0);
    EXPECT_EQ(open(10), "");
    EXPECT_EQ(on_disk(), std::string(10, '\xff'));
    EXPECT_FALSE(file_exists(path + ".new"));
    EXPECT_NE(read_file(dir + "/" PLAN_RECORD_NAME).find("\nFRAMES 10\n"), std::string::npos);
}

TEST_F(Ledger, SecondOpenOfTheSameDirectoryIsRefused)
{
    int result;
    ASSERT_EQ(open(3, &result), "");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(claim_frame(users[0]), 0);
    ledger_rec second;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ledger_open(&second, path.c_str(), &plan), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Another server is using " + dir + "/ (its ledger " + path +
                  "): stop it, or start this one in another directory.\n");
    // The refused open changed nothing.
    EXPECT_EQ(on_disk(), bytes({0, 255, 255}));
    ledger_close(&second);

    // Once the first lets go, the directory can be taken.
    ledger_close(&ledger);
    EXPECT_EQ(open(3, &result), "");
    EXPECT_EQ(result, 0);
}

// A later start with another plan is refused and names the first setting
// that differs; one without a record is taken as made by the plan of now.
TEST_F(Ledger, PlanRecordKeepsAnotherPlanOffTheFrames)
{
    int result;
    ASSERT_EQ(open(5, &result), "");
    ASSERT_EQ(result, 0);
    ledger_close(&ledger);
    const plan_rec made = plan;
    struct row {
        void (*change)(plan_rec *);
        const char *keyword, *was, *now;
    } rows[] = {
        {[](plan_rec *p) { p->height = 13; }, "HEIGHT", "12", "13"},
        {[](plan_rec *p) { p->frames = 6; }, "FRAMES", "5", "6"},
        {[](plan_rec *p) { p->count = 99; }, "COUNT", "100", "99"},
        {[](plan_rec *p) { p->real_start = -2.0000000000000004; }, "REAL_START", "-2",
         "-2.0000000000000004"},
        {[](plan_rec *p) { p->imaginary_end_last = 0.5; }, "IMAGINARY_END_LAST", "0", "0.5"},
        {[](plan_rec *p) { p->zoom = ZOOM_GEOMETRIC; }, "ZOOM", "LINEAR", "GEOMETRIC"},
        // Width and frames both differ: the first in the record is named.
        {[](plan_rec *p) { p->width = 8, p->frames = 1; }, "WIDTH", "16", "8"},
    };
    for (const row &r : rows) {
        plan = made;
        r.change(&plan);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ledger_open(&ledger, path.c_str(), &plan), -1) << r.keyword;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "The frames in " + dir + "/ were made with " + r.keyword + " " + r.was +
                      ", but this plan has " + r.keyword + " " + r.now + ": move " + dir +
                      "/ away to start afresh, or set " + r.keyword + " back to " + r.was + ".\n");
        EXPECT_EQ(on_disk(), std::string(5, '\xff')) << r.keyword;
    }
    // Settings outside the plan, such as the port or ORDER, are not in the record.
    plan = made;
    plan.order = ORDER_LAST;
    EXPECT_EQ(ledger_open(&ledger, path.c_str(), &plan), 0);
    ledger_close(&ledger);
    plan = made;

    // Settings a plan may leave out are recorded only when given: a deep
    // centre, once recorded, is part of the plan to its last digit.
    const std::string centre = "-0.7436438870371587" + std::string(20000, '3');
    const struct {
        const char *keyword;
        std::string was, now;
        std::string why;
    } optional[] = {
        {"COUNT_LAST", "", "900", "were made without COUNT_LAST, but this plan has COUNT_LAST 900: move " + dir +
                                       "/ away to start afresh, or take COUNT_LAST out."},
        {"COUNT_LAST", "900", "", "were made with COUNT_LAST 900, but this plan has none: move " + dir +
                                       "/ away to start afresh, or set COUNT_LAST back to 900."},
        {"CENTER_REAL", centre, centre + "4",
         "were made with CENTER_REAL " + centre.substr(0, 60) + ", but this plan has CENTER_REAL " +
             centre.substr(0, 60) + ": move " + dir + "/ away to start afresh, or set CENTER_REAL back to " +
             centre.substr(0, 60) + "."},
    };
    for (const auto &o : optional) {
        remove_tree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        std::string *field = strcmp(o.keyword, "COUNT_LAST") == 0 ? &plan.count_last : &plan.centre_real;
        *field = o.was;
        ASSERT_EQ(open(5, &result), "");
        ledger_close(&ledger);
        std::string record = read_file(dir + "/" PLAN_RECORD_NAME);
        EXPECT_EQ(record.find(o.keyword) != std::string::npos, !o.was.empty()) << record.substr(0, 400);
        // As it was: the record reads back as the same plan.
        EXPECT_EQ(open(5, &result), "");
        EXPECT_EQ(result, 0) << o.keyword;
        ledger_close(&ledger);
        *field = o.now;
        EXPECT_EQ(open(5, &result), "The frames in " + dir + "/ " + o.why + "\n") << o.keyword;
        EXPECT_EQ(result, -1);
        ledger_close(&ledger);
        *field = "";
    }
    plan = made;
    remove_tree(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(open(5, &result), "");
    ledger_close(&ledger);

    // A ledger older than the record is taken as made with the plan of
    // now, which is recorded for the next start.
    ASSERT_EQ(unlink((dir + "/" PLAN_RECORD_NAME).c_str()), 0);
    plan.count = 50;
    EXPECT_EQ(ledger_open(&ledger, path.c_str(), &plan), 0);
    ledger_close(&ledger);
    EXPECT_NE(read_file(dir + "/" PLAN_RECORD_NAME).find("\nCOUNT 50\n"), std::string::npos);
    plan.count = 100;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ledger_open(&ledger, path.c_str(), &plan), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("made with COUNT 50"), std::string::npos);
}

// `text` with its first `from` made `to`; `from` must be there.
static std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A record that is there but can't be read in full never lets the frames
// beside it pass unchecked: the start is refused with the reason, and the
// ledger is left as it was (its held byte not even opened).
TEST_F(Ledger, DamagedPlanRecordIsRefused)
{
    plan.frames = 5;
    char made[4096];
    ASSERT_GT(plan_record_text(&plan, made, sizeof made), 0);
    const std::string record = made;
    const std::string record_path = dir + "/" PLAN_RECORD_NAME;
    const std::string ledger_bytes = bytes({254, 0, 255, 255, 255});
    struct row {
        const char *what;
        std::string text;  // the record's content, unless `kind` says otherwise
        char kind;         // f a file, d a directory, p a pipe, l a link that loops
        std::string why;
    } rows[] = {
        {"empty", "", 'f', "no settings at all"},
        {"comments only", "# The plan that made the ledger.\n\n", 'f', "no settings at all"},
        {"garbage", "garbage\n", 'f', "a line \"garbage\" that is no setting"},
        {"binary", "\xff\xfegarbage\n", 'f', "a line \"??garbage\" that is no setting"},
        {"cut short", record.substr(0, record.find("FRAMES")), 'f', "no FRAMES"},
        {"a setting missing", replaced(record, "COUNT 100\n", ""), 'f', "no COUNT"},
        {"a setting twice", record + "WIDTH 17\n", 'f', "WIDTH twice"},
        {"not a number", replaced(record, "COUNT 100", "COUNT abc"), 'f', "COUNT with the value \"abc\""},
        {"a number with a tail", replaced(record, "WIDTH 16", "WIDTH 16x"), 'f',
         "WIDTH with the value \"16x\""},
        {"a fraction for a count", replaced(record, "HEIGHT 12", "HEIGHT 12.5"), 'f',
         "HEIGHT with the value \"12.5\""},
        {"no value", replaced(record, "HEIGHT 12", "HEIGHT"), 'f', "HEIGHT with the value \"\""},
        {"not a finite bound", replaced(record, "REAL_END 1", "REAL_END nan"), 'f',
         "REAL_END with the value \"nan\""},
        {"an unknown zoom", replaced(record, "ZOOM LINEAR", "ZOOM SPIRAL"), 'f',
         "ZOOM with the value \"SPIRAL\""},
        {"a second word", replaced(record, "WIDTH 16", "WIDTH 16 17"), 'f',
         "a line \"WIDTH 16 17\" that is no setting"},
        {"a zero byte", record + std::string(1, '\0') + "WIDTH 17\n", 'f', "a zero byte"},
        {"larger than any record", record + "#" + std::string(PLAN_RECORD_MAX, 'x') + "\n", 'f',
         std::to_string(record.size() + PLAN_RECORD_MAX + 2) + " bytes, more than any record"},
        {"a directory", "", 'd', "not a regular file"},
        {"a pipe", "", 'p', "not a regular file"},
        {"a link that loops", "", 'l', "Too many levels of symbolic links"},
    };
    for (const row &r : rows) {
        remove_tree(record_path);
        ASSERT_EQ(write_file(path, ledger_bytes), 0);
        if (r.kind == 'f') {
            ASSERT_EQ(write_file(record_path, r.text), 0) << r.what;
        } else if (r.kind == 'd') {
            ASSERT_EQ(mkdir(record_path.c_str(), 0777), 0) << r.what;
        } else if (r.kind == 'p') {
            ASSERT_EQ(mkfifo(record_path.c_str(), 0666), 0) << r.what;
        } else {
            ASSERT_EQ(symlink(record_path.c_str(), record_path.c_str()), 0) << r.what;
        }
        int result;
        EXPECT_EQ(open(5, &result), "The plan record " + record_path + " can't be read in full (" + r.why +
                                        "): restore it, remove it to take the frames in " + dir +
                                        "/ as made with this plan, or move " + dir +
                                        "/ away to start afresh.\n")
            << r.what;
        EXPECT_EQ(result, -1) << r.what;
        EXPECT_EQ(on_disk(), ledger_bytes) << r.what;
        ledger_close(&ledger);
    }
}

// Values are compared as the configuration reader reads them, so a record
// that spells the plan's values another way still agrees with it.
TEST_F(Ledger, PlanRecordAgreesByValue)
{
    plan.frames = 5;
    char made[4096];
    ASSERT_GT(plan_record_text(&plan, made, sizeof made), 0);
    const std::string record = made;
    const struct row {
        const char *what;
        std::string text;
    } rows[] = {
        {"as written", record},
        {"a bound to 17 places", replaced(record, "REAL_START -2\n", "REAL_START -2.0000000000000001\n")},
        {"a bound with an exponent", replaced(record, "REAL_END 1\n", "REAL_END 0.1e1\n")},
        {"a count with a sign and a zero", replaced(record, "WIDTH 16\n", "WIDTH +016\n")},
        {"lower case", replaced(replaced(record, "ZOOM LINEAR", "zoom linear"), "FRAMES", "frames")},
        {"tabs, blanks, comments and CR LF",
         "\r\n# by hand\r\n" + replaced(replaced(record, "COUNT 100\n", "\tCOUNT\t100 \r\n"), "HEIGHT", "  HEIGHT")},
    };
    for (const row &r : rows) {
        ASSERT_EQ(write_file(path, bytes({254, 0, 255, 255, 255})), 0);
        ASSERT_EQ(write_file(dir + "/" PLAN_RECORD_NAME, r.text), 0);
        int result;
        EXPECT_EQ(open(5, &result),
                  "1 done frames have no whole 16x12 file and are open again, the first frame 0.\n")
            << r.what;
        EXPECT_EQ(result, 0) << r.what;
        EXPECT_EQ(on_disk(), std::string(5, '\xff')) << r.what;
        ledger_close(&ledger);
    }
}

TEST_F(Ledger, ClaimsInAscendingOrderAndGivenBackFramesComeFirst)
{
    ASSERT_EQ(open(4), "");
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
        // Two given back out of order come back lowest first.
        {'r', 1, -1, bytes({0, 254, 255, 254})},
        {'r', 0, -1, bytes({255, 254, 255, 254})},
        {'c', 3, 0, bytes({3, 254, 255, 254})},
        {'c', 2, 2, bytes({3, 254, 2, 254})},
    };
    int at = 0;
    for (const step &s : steps) {
        int result;
        if (s.op == 'c') {
            result = claim_frame(users[s.line]);
            EXPECT_EQ(users[s.line]->frame, result) << "step " << at;
        } else {
            if (s.op == 'd') {
                complete_frame(users[s.line], nullptr);
                settle();
            } else
                release_frame(users[s.line]);
            result = users[s.line]->frame;
        }
        EXPECT_EQ(result, s.result) << "step " << at;
        // Every change is on disk at once, and the copy agrees with it.
        EXPECT_EQ(on_disk(), s.disk) << "step " << at;
        EXPECT_EQ(std::string((const char *)ledger.bytes, (size_t)ledger.len), s.disk) << "step " << at;
        at++;
    }
}

// ORDER LAST: the highest open frame goes out first, a given-back frame
// before any below it; frames past the plan stay where they are.
TEST_F(Ledger, OrderLastHandsOutTheHighestOpenFrameFirst)
{
    // Frames 1 and 4 held by the last run, 2 done (without its file, so open
    // again), 6 and 7 past the plan of 6 frames.
    ASSERT_EQ(write_file(path, bytes({255, 3, 254, 255, 3, 255, 255, 255})), 0);
    plan.order = ORDER_LAST;
    open(6);
    struct step {
        char op;  // c claim, g give back
        int frame;  // the frame claimed (-1 none), or given back
    } steps[] = {
        {'c', 5}, {'c', 4}, {'c', 3}, {'g', 4}, {'g', 5}, {'c', 5}, {'c', 4},
        {'c', 2}, {'g', 3}, {'c', 3}, {'c', 1}, {'g', 2}, {'c', 2}, {'c', 0}, {'c', -1},
    };
    int at = 0;
    for (const step &s : steps) {
        if (s.op == 'c')
            EXPECT_EQ(ledger_claim(&ledger, 1), s.frame) << "step " << at;
        else
            ledger_give_back(&ledger, s.frame);
        at++;
    }
    EXPECT_EQ(on_disk(), bytes({1, 1, 1, 1, 1, 1, 255, 255}));
}

// Frames past the plan in a long ledger, and frames missing from a short
// one once added, follow the plan's count exactly.
TEST_F(Ledger, ClaimsStayWithinThePlan)
{
    ASSERT_EQ(write_file(path, std::string(6, '\xff')), 0);
    open(3);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(ledger_claim(&ledger, 0), n);
    EXPECT_EQ(ledger_claim(&ledger, 0), -1);
    EXPECT_EQ(on_disk(), bytes({0, 0, 0, 255, 255, 255}));
    ledger_close(&ledger);

    // Another plan for the frames of the next start.
    ASSERT_EQ(unlink((dir + "/" PLAN_RECORD_NAME).c_str()), 0);
    ASSERT_EQ(write_file(path, std::string(2, '\xff')), 0);
    open(4);
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(ledger_claim(&ledger, 1), n);
    EXPECT_EQ(ledger_claim(&ledger, 1), -1);
}

// A frame whose file could not be written waits until every other open
// frame, given-back ones included, has gone out; then it is tried again.
TEST_F(Ledger, UnwritableFrameGoesToTheBack)
{
    ASSERT_EQ(open(4), "");
    ASSERT_EQ(claim_frame(users[0]), 0);
    ASSERT_EQ(claim_frame(users[1]), 1);
    testing::internal::CaptureStdout();
    frame_unwritable(users[0]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame 0 can't be written; every other open frame goes out before it again.\n");
    release_frame(users[0]);
    release_frame(users[1]);
    EXPECT_EQ(on_disk(), std::string(4, '\xff'));
    // Line i is handed frame order[i].
    const int order[] = {1, 2, 3, 0};
    for (int line = 0; line < 4; line++)
        EXPECT_EQ(claim_frame(users[line]), order[line]) << line;
    // Given back again without a failed write, it is an ordinary frame.
    release_frame(users[1]);
    release_frame(users[3]);
    EXPECT_EQ(claim_frame(users[1]), 0);
    EXPECT_EQ(claim_frame(users[3]), 2);
}

TEST_F(Ledger, LastDoneFrameIsAnnouncedOnce)
{
    ASSERT_EQ(write_file(path, bytes({255, 254, 255, 255})), 0);
    ASSERT_EQ(write_file(frame_path(1), filler_gif(16, 12, 100, 3)), 0);
    open(3);
    ASSERT_EQ(claim_frame(users[0]), 0);
    ASSERT_EQ(claim_frame(users[1]), 2);
    ASSERT_EQ(claim_frame(users[2]), -1);
    struct step {
        int line;
        std::string console;
    } steps[] = {{0, ""}, {1, "All 3 frames are done.\n"}, {1, ""}};
    for (const step &s : steps) {
        testing::internal::CaptureStdout();
        complete_frame(users[s.line], nullptr);
        settle();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.console) << s.line;
    }
    EXPECT_EQ(on_disk(), bytes({254, 254, 254, 255}));
}

// A round whose syncs fail counts nothing done: the frame is open again,
// behind every other open frame when its file may not have reached the
// disk, and the animation is never announced as finished without it.
TEST_F(Ledger, FailedSyncLeavesTheFrameOpen)
{
    struct row {
        const char *what;
        int ledger_file;  // 1: the ledger's sync fails, 2: its done byte's write, 0: the files' sync
        std::string console;
        int next;  // the frame the next claim gives
    } rows[] = {
        {"files", 0, "Frame 0 could not be synced to disk; every other open frame goes out before it again.\n", 1},
        {"ledger", 1, "Could not sync the ledger after frame 0; the frame is open again.\n", 0},
        {"done byte", 2, "Could not sync the ledger after frame 0; the frame is open again.\n", 0},
    };
    for (const row &r : rows) {
        ASSERT_EQ(write_file(path, bytes({255, 255})), 0);
        open(2);
        ASSERT_EQ(claim_frame(users[0]), 0) << r.what;
        // A descriptor that takes writes but can't be synced, one that can
        // be synced but takes no writes (as a full disk refuses the byte),
        // or none.
        int *broken = r.ledger_file ? &ledger.fd : &ledger.dirfd;
        int kept = *broken;
        *broken = r.ledger_file == 1 ? ::open("/dev/null", O_WRONLY)
                  : r.ledger_file == 2 ? ::open(path.c_str(), O_RDONLY)
                                       : -1;
        testing::internal::CaptureStdout();
        complete_frame(users[0], nullptr);
        settle();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.console) << r.what;
        if (*broken >= 0)
            close(*broken);
        *broken = kept;
        EXPECT_EQ(ledger.bytes[0], LEDGER_OPEN) << r.what;
        EXPECT_EQ(ledger.done, 0) << r.what;
        EXPECT_EQ(users[0]->frame, -1) << r.what;
        EXPECT_EQ(claim_frame(users[1]), r.next) << r.what;
        ledger_close(&ledger);
        users[1]->frame = -1;
    }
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
    EXPECT_NE(read_file(dir + "/frames/" PLAN_RECORD_NAME).find("\nFRAMES 7\n"), std::string::npos);
}
