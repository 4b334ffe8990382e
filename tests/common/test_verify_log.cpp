// The record of frame checks read back: each frame's state and uploads,
// the barred addresses, and a last line cut short by a crash left out.
#include "verify_log.h"

#include <gtest/gtest.h>

TEST(VerifyLog, RecordsGiveEachFrameItsState)
{
    struct row {
        const char *text;
        int frame;
        verify_frame_state state;
        size_t uploads;
    };
    const row rows[] = {
        {"u 3 10.0.0.1 0\n", 3, VFRAME_PLAIN, 1},
        // A frame not waiting counts only its latest upload.
        {"u 3 10.0.0.1 0\nu 3 10.0.0.2 1\n", 3, VFRAME_PLAIN, 1},
        {"u 3 10.0.0.1 0\nw 3\n", 3, VFRAME_WAITING, 1},
        {"u 3 10.0.0.1 0\nw 3\nu 3 10.0.0.2 1\nv 3\n", 3, VFRAME_VERIFIED, 2},
        {"u 3 10.0.0.1 0\nw 3\nu 3 10.0.0.2 1\ns 3\n", 3, VFRAME_DIFFERED, 2},
        {"u 3 10.0.0.1 0\nw 3\nu 3 10.0.0.2 1\ns 3\nu 3 10.0.0.3 2\nk 3 2\n", 3, VFRAME_VERIFIED, 3},
        // Opened again: nothing of it is left.
        {"u 3 10.0.0.1 0\nw 3\no 3\n", 3, VFRAME_PLAIN, 0},
        // Cut short by a crash: the waiting is not yet recorded.
        {"u 3 10.0.0.1 0\nw", 3, VFRAME_PLAIN, 1},
    };
    for (const row &r : rows) {
        verify_log v;
        EXPECT_EQ(verify_log_replay(&v, r.text), 0) << r.text;
        auto f = v.frames.find(r.frame);
        verify_frame_state state = f == v.frames.end() ? VFRAME_PLAIN : f->second.state;
        EXPECT_EQ(state, r.state) << r.text;
        EXPECT_EQ(f == v.frames.end() ? 0u : f->second.uploads.size(), r.uploads) << r.text;
    }
}

TEST(VerifyLog, BarsAndWholeLength)
{
    verify_log v;
    const std::string text = "u 0 10.0.0.9 4\nw 0\nb 10.0.0.9\no 0\nu 1 10.0.0.2 1\n" "v";
    EXPECT_EQ(verify_log_replay(&v, text), 0);
    EXPECT_EQ(v.barred, std::set<std::string>{"10.0.0.9"});
    EXPECT_EQ(v.opened, std::set<int>{0});
    EXPECT_EQ(v.whole_bytes, (long)text.size() - 1);
    EXPECT_EQ(v.checked, std::set<std::string>{"10.0.0.9"});
}

TEST(VerifyLog, NonsenseIsPassedOver)
{
    const char *lines[] = {"x 1", "w 5", "k 1 3", "u -1 a 0", "v", "b", "u 1 a b"};
    for (const char *line : lines) {
        verify_log v;
        EXPECT_EQ(verify_log_apply(&v, line), -1) << line;
        EXPECT_TRUE(v.frames.empty() && v.barred.empty()) << line;
    }
}
