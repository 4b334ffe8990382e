// The formatting helpers the tools' reports are built with: text of any
// length is appended whole, and a fault lands in the caller's buffer.
#include "zorvik_tools.h"

#include <gtest/gtest.h>

TEST(FormatText, AppendsWholeTextOfAnyLength)
{
    // Around the size of the helper's own buffer, and well past it.
    for (size_t n : {0, 1, 254, 255, 256, 257, 5000}) {
        SCOPED_TRACE(n);
        const std::string body(n, 'x');
        std::string s = "head:";
        add_format(s, "%s|%d", body.c_str(), 42);
        EXPECT_EQ(s, "head:" + body + "|42");
    }
}

TEST(FormatText, FaultGoesToTheBufferCutToItsSize)
{
    char fault[16];
    EXPECT_EQ(fault_at(fault, sizeof fault, "byte %d of %s", 7, "frame"), -1);
    EXPECT_STREQ(fault, "byte 7 of frame");
    EXPECT_EQ(fault_at(fault, sizeof fault, "%s", "a fault longer than the buffer"), -1);
    EXPECT_STREQ(fault, "a fault longer ");
}
