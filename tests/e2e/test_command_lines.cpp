// The four programs' command lines as an operator types them: --help and
// --version print to standard output and give 0, an unknown long option is
// refused in one line with status 2, and none of these creates anything in
// the working directory. The older forms keep their outcomes.
#include "support.h"
#include "zorvik_version.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

struct row {
    const char *program;
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // standard output begins with this
    std::string err;         // standard error, whole
    std::set<std::string> files = {};  // what the working directory holds after
};

const std::string client_banner = "\nZorvik client routines - January 9, 2005\n"
                                  "Renders frames for a Zorvik frame server on port 5555.\n\n";

const std::vector<row> rows = {
    {ZORVIK_SERVER_BIN, {"--help"}, 0, "Usage: zorvik_server [-f FILE] [-p PORT] [-d]\n", ""},
    {ZORVIK_SERVER_BIN, {"-d", "--version"}, 0, "zorvik_server " ZORVIK_VERSION "\n", ""},
    {ZORVIK_SERVER_BIN, {"--port", "6000"}, 2, "",
     "zorvik_server: unknown option: --port (try --help)\n"},
    {ZORVIK_SERVER_BIN, {"-p", "6000", "--config=x.conf"}, 2, "",
     "zorvik_server: unknown option: --config=x.conf (try --help)\n"},
    // Values of -f and -p are never taken for options.
    {ZORVIK_SERVER_BIN, {"-F", "--odd.conf", "--help"}, 0, "Usage: zorvik_server", ""},
    {ZORVIK_SERVER_BIN, {"--bogus", "--help"}, 2, "",
     "zorvik_server: unknown option: --bogus (try --help)\n"},

    {ZORVIK_CLIENT_BIN, {"--help"}, 0, "Usage: zorvik_client [OPTIONS] HOST[:PORT]\n", ""},
    {ZORVIK_CLIENT_BIN, {"--version"}, 0, "zorvik_client " ZORVIK_VERSION "\n", ""},
    {ZORVIK_CLIENT_BIN, {"127.0.0.1", "--version"}, 0, "zorvik_client " ZORVIK_VERSION "\n", ""},
    {ZORVIK_CLIENT_BIN, {"--port=6000", "127.0.0.1"}, 2, "",
     "zorvik_client: unknown option: --port=6000 (try --help)\n"},
    {ZORVIK_CLIENT_BIN, {"127.0.0.1:0"}, 2, "",
     "zorvik_client: not HOST or HOST:PORT with PORT from 1 to 65535: 127.0.0.1:0 (try --help)\n"},
    {ZORVIK_CLIENT_BIN, {":5555"}, 2, "",
     "zorvik_client: not HOST or HOST:PORT with PORT from 1 to 65535: :5555 (try --help)\n"},
    {ZORVIK_CLIENT_BIN, {}, 2, "", "zorvik_client: no server address given (try --help)\n"},
    {ZORVIK_CLIENT_BIN, {"a", "b", "c"}, 2, "", "zorvik_client: more than one server address: b (try --help)\n"},
    // After "--" an argument is the address, however it looks; a run locks
    // its directory before the lookup, and a failed one leaves no file.
    {ZORVIK_CLIENT_BIN, {"--", "--help"}, 1, client_banner + "Host lookup failed --help.\n", ""},

    {ZORVIK_STATUS_BIN, {"--help"}, 0, "Usage: zorvik_status [--watch] [--serve [ADDRESS:]PORT] [--maxconn N] [LEDGER]\n", ""},
    {ZORVIK_STATUS_BIN, {"--version"}, 0, "zorvik_status " ZORVIK_VERSION "\n", ""},
    {ZORVIK_STATUS_BIN, {"--watchh"}, 2, "", "zorvik_status: unknown option: --watchh (try --help)\n"},
    {ZORVIK_STATUS_BIN, {"-x"}, 2, "", "zorvik_status: unknown option: -x (try --help)\n"},

    {ZORVIK_ANIMATE_BIN, {"--help"}, 0, "Usage: zorvik_animate [OPTIONS] [OUTPUT]\n", ""},
    {ZORVIK_ANIMATE_BIN, {"--version"}, 0, "zorvik_animate " ZORVIK_VERSION "\n", ""},
    {ZORVIK_ANIMATE_BIN, {"--frames=dir", "--version"}, 0, "zorvik_animate " ZORVIK_VERSION "\n", ""},
    {ZORVIK_ANIMATE_BIN, {"--fast"}, 2, "", "zorvik_animate: unknown option: --fast (try --help)\n"},
};

std::string shown(const row &r)
{
    std::string s = r.program;
    for (const std::string &a : r.args)
        s += " " + a;
    return s;
}

TEST(CommandLines, EachFormEndsAsItShouldAndCreatesNothing)
{
    for (const row &r : rows) {
        std::string dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        tool_result got = run_tool(r.program, r.args, dir);
        EXPECT_EQ(got.status, r.status) << shown(r);
        EXPECT_EQ(got.out.compare(0, r.out_starts.size(), r.out_starts), 0) << shown(r) << "\n" << got.out;
        if (r.out_starts.empty()) {
            EXPECT_EQ(got.out, "") << shown(r);
        }
        EXPECT_EQ(got.err, r.err) << shown(r);
        EXPECT_EQ(files_in(dir), r.files) << shown(r);
        remove_tree(dir);
    }
}

// --help and --version name every option the parser takes and the version
// the build was given, so the manual pages made from them are complete.
TEST(CommandLines, HelpListsEveryOptionInTwoColumns)
{
    const std::vector<std::pair<const char *, std::vector<std::string>>> programs = {
        {ZORVIK_SERVER_BIN, {"-f FILE", "-p PORT", "-d", "--help", "--version"}},
        {ZORVIK_CLIENT_BIN, {"--help", "--version"}},
        {ZORVIK_STATUS_BIN, {"-w, --watch", "-m, --maxconn N", "-h, --help", "--version"}},
        {ZORVIK_ANIMATE_BIN, {"-f, --frames DIR", "-r, --fps N", "-d, --delay N", "-s, --skip",
                              "-h, --help", "--version"}},
    };
    std::string dir = make_temp_dir();
    for (const auto &[program, options] : programs) {
        std::string help = run_tool(program, {"--help"}, dir).out;
        for (const std::string &o : options)
            EXPECT_NE(help.find("  " + o + "  "), std::string::npos) << program << " lacks " << o;
        EXPECT_NE(help.find("\nExit status:"), std::string::npos) << program;
    }
    remove_tree(dir);
}

// The older ways of starting the server still start it: case-blind -f,
// exact -p over the file's PORT, and arguments that are no option ignored.
TEST(CommandLines, ServerClassicFormsStillStart)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
        {{"-F", "other.conf", "-p", "6001", "stray"}, "Started on port: 6001\n"},
        {{"-P", "6002", "-D"}, "Started on port: 7000\n"},
        {{"-f"}, "Started on port: 7000\n"},
    };
    for (const auto &[args, started] : forms) {
        std::string dir = make_temp_dir();
        ASSERT_EQ(write_file(dir + "/zorvik_server.conf", "PORT 7000\nFRAMES 2\n"), 0);
        ASSERT_EQ(write_file(dir + "/other.conf", "PORT 7000\nFRAMES 2\n"), 0);
        std::string out = dir + "/console.txt";
        pid_t pid = spawn(ZORVIK_SERVER_BIN, args, dir, out);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(wait_for_text(out, started, 5000)) << read_file(out);
        stop_child(pid, SIGKILL);
        remove_tree(dir);
    }
}

}  // namespace
