// The client's command line: its options, its help, and the server's
// address as HOST or HOST:PORT.
#include "zorvik_client.h"

#include <cstring>
#include <sched.h>
#include <unistd.h>

// The first column is the code the switch in client_command_line acts on, so a new row needs a
// case there too; without one its code would fall to the default branch and be counted as an
// address. The range 1 to 1024 is plain text here and in the refusal message, while the check uses
// CALC_THREADS_MAX, so they have to change together.
static const cli_option client_options[] = {
    {CLIENT_OPT_THREADS, nullptr, "--threads", "N",
     "render each frame with N threads, 1 to 1024, or auto for\n"
     "one per core this process may use (default 1)", 0},
    {CLIENT_OPT_RETRY, nullptr, "--retry", nullptr,
     "keep going until the server says Done: after a failed connect,\n"
     "a lost connection or a full server, wait (1 s, doubling up to\n"
     "30 s) and connect again; one line for each try", 0},
    {CLIENT_OPT_STAY, nullptr, "--stay", nullptr,
     "stay for the next render (implies --retry): after Done,\n"
     "wait as --retry does and ask again, connecting anew each\n"
     "time; one line when the wait begins, and none for the tries\n"
     "that find no work after the first three. It ends only by a\n"
     "signal or a fault of this machine", 0},
    {CLIENT_OPT_SECRET, nullptr, "--secret-file", "PATH",
     "prove the farm's secret, the file's bytes (mode 0600), to a\n"
     "server that requires it; refuse a server that sends no challenge", 0},
    {CLIENT_OPT_HELP, nullptr, "--help", nullptr, "show this help and exit", 0},
    {CLIENT_OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

// The default port is written out as 5555 in this text, but the code takes it from ZORVIK_PORT; a
// new default has to be made in both.
static const char *client_usage =
    "Usage: zorvik_client [OPTIONS] HOST[:PORT]\n"
    "Renders frames for a Zorvik frame server: asks the server at HOST (a name\n"
    "or a dotted IPv4 address) on PORT (default 5555) for a frame, renders it,\n"
    "uploads it as a GIF (or PNG) file and asks again, until the server has no\n"
    "frame left. Each frame passes through the file image.gif (image.png) in the\n"
    "working directory, so every client on a machine needs a directory of its own.\n"
    "\n";

static const char *client_usage_tail =
    "\n"
    "Exit status: 0 when the server said the render is done, 1 when the run\n"
    "failed (the reason is its last line), 2 for a bad command line, 130 or 143\n"
    "when stopped by SIGINT or SIGTERM. A frame the client held when it stopped\n"
    "goes back to the server's open frames.\n";

const cli_program client_program = {"zorvik_client", client_usage, client_options,
                                    CLI_COUNT(client_options), client_usage_tail};

// Returns 0, or -1 for a malformed address. Both outputs are written only after every check has
// passed, so a refused text leaves host and port as they were.
int split_address(const char *text, char *host, size_t hostlen, int *port)
{
    // Splitting at the last colon lets the check below find an earlier one: in "a:1:2" the host
    // part is "a:1", which still holds a colon. An n equal to hostlen is refused as well, since
    // the terminating zero needs a byte.
    const char *colon = strrchr(text, ':');
    size_t n = colon ? (size_t)(colon - text) : strlen(text);
    // An IPv4 host name or address holds no colon: "a:1:2" is a mistyped
    // address, not a host named "a:1".
    if (n == 0 || n >= hostlen || memchr(text, ':', n))
        return -1;
    // Stays the result when the text has no colon, so *port is set on every success.
    long value = ZORVIK_PORT;
    if (colon && parse_number(colon + 1, 1, 65535, &value) < 0)
        return -1;
    memcpy(host, text, n);
    host[n] = 0;
    *port = (int)value;
    return 0;
}

// Cores this process may run on: its affinity mask, which a container or
// taskset narrows, else the cores online.
static int usable_cores(void)
{
    // The fixed-size set makes the call fail on a kernel whose mask is larger; the count of online
    // cores then serves instead.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // sysconf gives -1 when it can't tell, hence the floor of one core.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

// Returns a count from 1 to CALC_THREADS_MAX, or -1 for anything else; no valid count can be
// mistaken for the failure.
int parse_threads(const char *text)
{
    // On a machine with more cores than CALC_THREADS_MAX, auto is cut to that limit and not
    // refused.
    if (strcmp(text, "auto") == 0) {
        int cores = usable_cores();
        return cores < CALC_THREADS_MAX ? cores : CALC_THREADS_MAX;
    }
    long n;
    return parse_number(text, 1, CALC_THREADS_MAX, &n) == 0 ? (int)n : -1;
}

int client_command_line(int argc, char **argv, client_args *args, std::string *reason)
{
    memset(args, 0, sizeof *args);
    args->port = ZORVIK_PORT;
    args->threads = 1;
    const char *address = nullptr, *second = nullptr;
    int operands = 0;
    cli_parser p;
    cli_start(&p, argc, argv, &client_program);
    const char *text;
    // Arguments are acted on as the parser reports them, so --help ahead of a bad option shows the
    // help, while a bad option ahead of --help is refused. Neither help nor version needs an
    // address, as that is checked after the loop.
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        switch (found) {
        case CLIENT_OPT_HELP:
            return CLI_HELP;
        case CLIENT_OPT_VERSION:
            return CLI_VERSION;
        case CLIENT_OPT_THREADS:
            args->threads = parse_threads(text);
            if (args->threads == -1) {
                *reason = cli_reason(&client_program,
                                     "--threads takes a number from 1 to 1024 or auto", text);
                return CLI_REFUSE;
            }
            break;
        case CLIENT_OPT_RETRY:
            args->retry = 1;
            break;
        case CLIENT_OPT_STAY:
            args->stay = 1;
            args->retry = 1;
            break;
        case CLIENT_OPT_SECRET:
            args->secret_file = text;
            break;
        case CLI_UNKNOWN:
            *reason = cli_reason(&client_program, "unknown option", text);
            return CLI_REFUSE;
        case CLI_NO_VALUE:
            *reason = cli_reason(&client_program, "missing value for", text);
            return CLI_REFUSE;
        // The count goes on past two but only the first two are kept: for "a b c" operands ends at
        // 3, address is "a" and the refusal names "b".
        default:
            // Any other argument is an address; a run needs exactly one.
            if (operands++ == 0)
                address = text;
            else if (operands == 2)
                second = text;
        }
    }
    if (operands == 0) {
        *reason = cli_reason(&client_program, "no server address given", nullptr);
        return CLI_REFUSE;
    }
    if (operands > 1) {
        *reason = cli_reason(&client_program, "more than one server address", second);
        return CLI_REFUSE;
    }
    // The sizeof gives the buffer's capacity only while host is an array member; a pointer there
    // would need its length passed separately.
    if (split_address(address, args->host, sizeof args->host, &args->port) < 0) {
        *reason = cli_reason(&client_program, "not HOST or HOST:PORT with PORT from 1 to 65535",
                             address);
        return CLI_REFUSE;
    }
    return CLI_RUN;
}
