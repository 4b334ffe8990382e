// The command-line reader every program uses, on a table of its own, and
// the client's reading of its address.
#include "zorvik_client.h"
#include "zorvik_version.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The ids start at 1, so they stay apart from the negative results, -1 to -3, that the cases below
// expect for arguments the table can't serve.
enum { SWITCH = 1, VALUE, FOLDED, LONG_ONLY };

// The rows differ in their names, in whether they take a value, and in the last field: with 1
// there "-F" is read as "-f", while "-S" is refused because the "-s" row has 0.
const cli_option options[] = {
    {SWITCH, "-s", "--switch", nullptr, "a switch", 0},
    {VALUE, "-v", "--value", "N", "takes a value", 0},
    {FOLDED, "-f", nullptr, "FILE", "short only, any case", 1},
    {LONG_ONLY, nullptr, "--long", nullptr, "long only", 0},
};
const cli_program program = {"prog", "Usage: prog\n\n", options, CLI_COUNT(options), "\nEnd.\n"};

// Every cli_next result for the arguments, as "id:text" (text "-" for none).
std::string read_all(std::vector<std::string> args)
{
    // argv points into the strings of args, this function's own copy, so args must not change
    // while the parser reads. No null pointer ends argv here; the count alone tells where it
    // stops.
    std::vector<char *> argv = {(char *)"prog"};
    for (std::string &a : args)
        argv.push_back(a.data());
    cli_parser p;
    cli_start(&p, (int)argv.size(), argv.data(), &program);
    std::string seen;
    const char *text;
    // A null text is shown as "-" and an empty one as nothing, so "--value=" gives "2: " and a
    // switch gives "1:-". A lone "-" argument also shows as "-1:-".
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        seen += std::to_string(found) + ":" + (text ? text : "-") + " ";
        if (found == CLI_NO_VALUE)
            seen += "missing=" + std::to_string(p.missing) + " ";
    }
    return seen;
}

TEST(CommandLineReader, ArgumentsByTheTable)
{
    // Long spellings that don't match exactly give -2, such as the beginning "--lon" or a switch
    // with "=1"; other words give -1. After "--", which yields no result itself, "--long" gives -1
    // too.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"-s", "--switch"}, "1:- 1:- "},
        {{"-v", "3", "--value", "4", "--value=5", "--value="}, "2:3 2:4 2:5 2: "},
        // A value is taken whatever it looks like.
        {{"-v", "--long"}, "2:--long "},
        {{"-F", "a", "-f", "b"}, "3:a 3:b "},
        {{"-S"}, "-1:-S "},
        {{"--long", "--long=x", "--switch=1"}, "4:- -2:--long=x -2:--switch=1 "},
        {{"--lon", "--longer", "-x", "-", "word"}, "-2:--lon -2:--longer -1:-x -1:- -1:word "},
        {{"--", "--long", "-s"}, "-1:--long -1:-s "},
        {{"-s", "--value"}, "1:- -3:--value missing=2 "},
    };
    for (const auto &[args, want] : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += a + " ";
        EXPECT_EQ(read_all(args), want) << shown;
    }
}

TEST(CommandLineReader, HelpLinesUpTheTable)
{
    // The longest entry sets the text column: 2 spaces, 4 for the short name and its comma, 9 for
    // "--value N" and 2 more make 17, which is also the indent of a second line.
    const cli_option wrapped[] = {
        {SWITCH, "-s", "--switch", nullptr, "first line\nsecond line", 0},
        {VALUE, nullptr, "--value", "N", "one line", 0},
    };
    const cli_program p = {"prog", "Usage: prog\n\n", wrapped, CLI_COUNT(wrapped), "\nEnd.\n"};
    EXPECT_EQ(cli_help(&p), "Usage: prog\n\n"
                            "Options:\n"
                            "  -s, --switch   first line\n"
                            "                 second line\n"
                            "      --value N  one line\n"
                            "\nEnd.\n");
    EXPECT_EQ(cli_version(&p), std::string("prog ") + ZORVIK_VERSION + "\n");
    EXPECT_EQ(cli_reason(&p, "unknown option", "--x"), "prog: unknown option: --x (try --help)");
    EXPECT_EQ(cli_reason(&p, "--value needs a value", nullptr), "prog: --value needs a value (try --help)");
}

TEST(ClientAddress, HostOrHostAndPort)
{
    struct {
        const char *text;
        int result;
        const char *host;
        int port;
    } cases[] = {
        {"render1", 0, "render1", ZORVIK_PORT},
        {"10.0.0.7:6000", 0, "10.0.0.7", 6000},
        {"h:1", 0, "h", 1},
        {"h:65535", 0, "h", 65535},
        {"h:65536", -1, "", 0},
        {"h:0", -1, "", 0},
        {"h:", -1, "", 0},
        {"h:+80", -1, "", 0},
        {"h:80x", -1, "", 0},
        {":80", -1, "", 0},
        {"127.0.0.1:5555:1", -1, "", 0},
        {"", -1, "", 0},
    };
    for (const auto &c : cases) {
        char host[16] = "";
        // The port is preset to ZORVIK_PORT, what an address without a port must end with, so that
        // row holds whether split_address writes the default or leaves the port alone.
        int port = ZORVIK_PORT;
        EXPECT_EQ(split_address(c.text, host, sizeof host, &port), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // "abcd" and its ending zero need 5 bytes and small has 4, so a well-formed address must be
    // refused rather than cut.
    char small[4];
    int port;
    EXPECT_EQ(split_address("abcd:80", small, sizeof small, &port), -1);
}

TEST(ClientCommandLine, WhatEachLineAsksFor)
{
    // Order decides between options: "--version" before "--nope" is answered, after it the line is
    // refused. "--help" wins even after a word too many, and the last of two "--threads" counts,
    // here 3.
    struct {
        std::vector<std::string> args;
        int action;
        const char *host;
        int port;
        int threads = 0;  // when not 0, what --threads asked for
    } cases[] = {
        {{"render1:6000"}, CLI_RUN, "render1", 6000},
        {{"render1"}, CLI_RUN, "render1", ZORVIK_PORT},
        {{}, CLI_REFUSE, "", 0},
        {{"a", "b:x"}, CLI_REFUSE, "", 0},
        {{"a", "b", "c"}, CLI_REFUSE, "", 0},
        {{"a", "b", "--help"}, CLI_HELP, "", 0},
        {{"a", "--help"}, CLI_HELP, "", 0},
        {{"--version", "--nope"}, CLI_VERSION, "", 0},
        {{"--nope", "--version"}, CLI_REFUSE, "", 0},
        {{"a:99999"}, CLI_REFUSE, "", 0},
        {{"a"}, CLI_RUN, "a", ZORVIK_PORT, 1},
        {{"--threads", "8", "a"}, CLI_RUN, "a", ZORVIK_PORT, 8},
        {{"a", "--threads=1024"}, CLI_RUN, "a", ZORVIK_PORT, 1024},
        {{"--threads", "2", "--threads", "3", "a"}, CLI_RUN, "a", ZORVIK_PORT, 3},
        {{"--threads", "0", "a"}, CLI_REFUSE, "", 0},
        {{"--threads", "many", "a"}, CLI_REFUSE, "", 0},
        {{"--threads", "auto"}, CLI_REFUSE, "", 0},
        {{"--threads", "auto", "a"}, CLI_RUN, "a", ZORVIK_PORT},
        {{"a", "--threads"}, CLI_REFUSE, "", 0},
    };
    for (auto &c : cases) {
        std::vector<char *> argv = {(char *)"zorvik_client"};
        for (std::string &a : c.args)
            argv.push_back(a.data());
        client_args args;
        std::string reason;
        int action = client_command_line((int)argv.size(), argv.data(), &args, &reason);
        EXPECT_EQ(action, c.action) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(reason.empty(), action != CLI_REFUSE);
        // args is looked at for CLI_RUN alone; the empty host and port 0 in the other rows are
        // fillers.
        if (action == CLI_RUN) {
            EXPECT_STREQ(args.host, c.host);
            EXPECT_EQ(args.port, c.port);
            if (c.threads) {
                EXPECT_EQ(args.threads, c.threads);
            }
        }
    }
}

TEST(ClientCommandLine, ThreadsValue)
{
    struct row {
        const char *text;
        int threads;
    };
    // The accepted range is 1 to 1024, so CALC_THREADS_MAX has to be 1024 for the third row to
    // hold. The 20-digit number is beyond 64 bits and must be refused, not wrapped into range.
    const row rows[] = {
        {"1", 1}, {"8", 8}, {"1024", CALC_THREADS_MAX}, {"0", -1}, {"-2", -1},
        {"1025", -1}, {"", -1}, {"4x", -1}, {" 4", -1}, {"+4", -1}, {"Auto", -1},
        {"99999999999999999999", -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(parse_threads(r.text), r.threads) << '"' << r.text << '"';
    // The result of "auto" depends on the machine, so just its range can be checked.
    int cores = parse_threads("auto");
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, CALC_THREADS_MAX);
}

}  // namespace
