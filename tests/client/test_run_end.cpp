// How a run ends: the pause schedule of --retry, which ends are tried again,
// the exit status, and the one line that says why.
#include "zorvik_client.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(RetryPause, DoublesFromOneSecondToThirtyLessItsJitter)
{
    // The pause is the first one doubled once per failure, held to 30 s, and only then shortened
    // by up to a fifth. Four failures give 16000 ms, or 12800 at full jitter; five would give
    // 32000, are held to 30000, and give 24000 at full jitter. A million failures must not
    // overflow the doubling.
    const struct {
        int failures;
        double jitter;
        int ms;
    } cases[] = {
        {0, 0.0, 1000}, {0, 1.0, 800},    {0, 0.5, 900},    {1, 0.0, 2000},   {2, 0.0, 4000},
        {4, 0.0, 16000}, {4, 1.0, 12800}, {5, 0.0, 30000},  {5, 1.0, 24000},  {6, 0.0, 30000},
        {40, 0.0, 30000}, {1000000, 0.5, 27000},
        // Jitter outside 0..1 is held to it: no pause beyond 30 s or below 4/5.
        {5, -3.0, 30000}, {0, 7.0, 800},
    };
    for (const auto &c : cases)
        EXPECT_EQ(retry_pause_ms(1000, c.failures, c.jitter), c.ms) << c.failures << " " << c.jitter;
}

TEST(RetryPause, JitterSpreadsAFarm)
{
    // Each extreme starts at the opposite end of the range, so the first draw replaces both. With
    // even draws, the chance that none of 200 falls below 0.2 is 0.8 to the power 200, about 4 in
    // 10^20, so the limits below do not fail by bad luck.
    double lo = 1, hi = 0;
    for (int i = 0; i < 200; i++) {
        double r = random_unit();
        ASSERT_GE(r, 0.0);
        ASSERT_LE(r, 1.0);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    EXPECT_LT(lo, 0.2);
    EXPECT_GT(hi, 0.8);
}

TEST(RunEnd, StatusRetryAndReason)
{
    // One outcome serves the whole table: frame and reply stay the same while the loop changes the
    // phase. Only the RUN_REFUSED rows quote the reply, so it must not leak into the others.
    run_outcome o = {};
    o.frame = 12;
    snprintf(o.reply, sizeof o.reply, ">> Error: server file access error");
    const struct {
        run_end end;
        run_phase phase;
        int status;
        int retries;
        std::string line;
    } cases[] = {
        {RUN_DONE, PHASE_ASKING, 0, 0, ""},
        {RUN_NO_SERVER, PHASE_CONNECTING, 1, 1, ""},
        {RUN_FULL, PHASE_ASKING, 1, 1, "The server is full: it has no free line for this client."},
        {RUN_LOST, PHASE_GREETING, 1, 1, "Lost the connection to the server while waiting for its greeting."},
        {RUN_LOST, PHASE_ASKING, 1, 1, "Lost the connection to the server while asking for a frame."},
        {RUN_LOST, PHASE_AWAITING_LEAVE, 1, 1,
         "Lost the connection to the server while asking to upload frame 12."},
        {RUN_LOST, PHASE_SENDING, 1, 1, "Lost the connection to the server while uploading frame 12."},
        {RUN_REFUSED, PHASE_UPLOADED, 1, 1,
         "The server answered \">> Error: server file access error\" while asking for a frame after "
         "uploading frame 12."},
        {RUN_REFUSED, PHASE_AWAITING_LEAVE, 1, 1,
         "The server answered \">> Error: server file access error\" while asking to upload frame 12."},
        {RUN_LOCAL, PHASE_ASKING, 1, 0, ""},
        {RUN_GIVEN_UP, PHASE_SENDING, 1, 1, ""},
    };
    // Status and retry depend on the end alone, while the line also needs the phase and frame.
    // RUN_LOCAL is the one failure that is not tried again: status 1, retries 0.
    for (const auto &c : cases) {
        o.phase = c.phase;
        EXPECT_EQ(end_status(c.end), c.status) << c.line;
        EXPECT_EQ(end_retries(c.end), c.retries) << c.line;
        EXPECT_EQ(end_line(&o, c.end), c.line);
    }
    // A frame of -1 means that no number is known, the same value frame_number returns for none.
    // The line then says "its frame" instead of printing -1.
    o.frame = -1;
    o.phase = PHASE_SENDING;
    EXPECT_EQ(end_line(&o, RUN_LOST), "Lost the connection to the server while uploading its frame.");
}

TEST(RunEnd, FrameNumberIsTheEighthField)
{
    // Counting starts at one, so the number follows the seventh comma. A blank before it and a
    // carriage return after it are accepted. Frame 0 is valid, which is why a missing, empty,
    // non-numeric or negative field gives -1 and not 0.
    const struct {
        const char *fields;
        int frame;
    } cases[] = {
        {"640,480,-2.000000,1.000000,-1.000000,1.000000,100,12", 12},
        {"1,1,0,0,0,0,0,0", 0},
        {"1,1,0,0,0,0,0, 7\r", 7},
        {"1,1,0,0,0,0,0", -1},
        {"1,1,0,0,0,0,0,", -1},
        {"1,1,0,0,0,0,0,x", -1},
        {"1,1,0,0,0,0,0,-3", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(frame_number(c.fields), c.frame) << c.fields;
}

}  // namespace
