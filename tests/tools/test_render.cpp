// zorvik_render's refusals: each with its line and exit status, and no
// frame written. Its frames themselves are checked against a farm's in the
// end-to-end tests.
#include "support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Runs the program once per row in a temporary directory holding a plan of three frames, and
// compares exit status, standard output and standard error as whole strings. Faults in the plan or
// in ZORVIK_ISA give status 1 with the message on standard output; command-line faults give status
// 2 with the message on standard error.
TEST(ZorvikRender, Refusals)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/small.conf", "WIDTH 16\nHEIGHT 12\nFRAMES 3\n");
    struct row {
        std::vector<std::string> args;
        const char *isa;
        int status;
        std::string out, err;
    } rows[] = {
        {{"-f", "missing.conf"}, nullptr, 1, "Can't read the plan missing.conf: No such file or directory\n", ""},
        {{"-f", "small.conf", "--frame", "3"}, nullptr, 1, "The plan has 3 frames, 0 to 2; there is no frame 3.\n", ""},
        {{"-f", "small.conf"}, "sse9", 1, "ZORVIK_ISA=sse9: not one of scalar, avx2, avx512\n", ""},
        {{"--threads", "0"}, nullptr, 2, "",
         "zorvik_render: --threads takes a number from 1 to 1024 or auto: 0 (try --help)\n"},
        {{"--frame", "-1"}, nullptr, 2, "", "zorvik_render: --frame takes a frame number from 0: -1 (try --help)\n"},
        {{"extra"}, nullptr, 2, "", "zorvik_render: takes no operand: extra (try --help)\n"},
    };
    for (const row &r : rows) {
        if (r.isa)
            setenv("ZORVIK_ISA", r.isa, 1);
        tool_result t = run_tool(ZORVIK_RENDER_BIN, r.args, dir);
        // The variable is set in the test's own process for the child to inherit, so it is cleared
        // here; otherwise the rows after the sse9 one would run with it.
        unsetenv("ZORVIK_ISA");
        EXPECT_EQ(t.status, r.status) << r.args[0];
        EXPECT_EQ(t.out, r.out) << r.args[0];
        EXPECT_EQ(t.err, r.err) << r.args[0];
    }
    EXPECT_EQ(read_file(dir + "/frame00000.gif"), "") << "no frame written";
    remove_tree(dir);
}
