// The client's command line: its options, its help, and the server's
// address as HOST or HOST:PORT.
#include "zorvik_client.h"

#include <cstring>

static const cli_option client_options[] = {
    {CLIENT_OPT_HELP, nullptr, "--help", nullptr, "show this help and exit", 0},
    {CLIENT_OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *client_usage =
    "Usage: zorvik_client [OPTIONS] HOST[:PORT]\n"
    "Renders frames for a Zorvik frame server: asks the server at HOST (a name\n"
    "or a dotted IPv4 address) on PORT (default 5555) for a frame, renders it,\n"
    "uploads it as a GIF file and asks again, until the server has no frame left.\n"
    "Each frame passes through the file image.gif in the working directory, so\n"
    "every client on a machine needs a directory of its own.\n"
    "\n";

static const char *client_usage_tail =
    "\n"
    "Exit status: 0 when the server said the render is done, 1 when the run\n"
    "failed (the reason is its last line), 2 for a bad command line.\n";

const cli_program client_program = {"zorvik_client", client_usage, client_options,
                                    CLI_COUNT(client_options), client_usage_tail};

int split_address(const char *text, char *host, size_t hostlen, int *port)
{
    const char *colon = strrchr(text, ':');
    size_t n = colon ? (size_t)(colon - text) : strlen(text);
    if (n == 0 || n >= hostlen)
        return -1;
    long value = ZORVIK_PORT;
    if (colon && parse_number(colon + 1, 1, 65535, &value) < 0)
        return -1;
    memcpy(host, text, n);
    host[n] = 0;
    *port = (int)value;
    return 0;
}

int client_command_line(int argc, char **argv, client_args *args, std::string *reason)
{
    memset(args, 0, sizeof *args);
    args->port = ZORVIK_PORT;
    const char *address = nullptr;
    cli_parser p;
    cli_start(&p, argc, argv, &client_program);
    const char *text;
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        switch (found) {
        case CLIENT_OPT_HELP:
            return CLI_HELP;
        case CLIENT_OPT_VERSION:
            return CLI_VERSION;
        case CLI_UNKNOWN:
            *reason = cli_reason(&client_program, "unknown option", text);
            return CLI_REFUSE;
        case CLI_NO_VALUE:
            *reason = cli_reason(&client_program, "missing value for", text);
            return CLI_REFUSE;
        default:
            // Any other argument is an address, as it always was; the run
            // itself says so when there is not exactly one.
            address = text;
            args->operands++;
        }
    }
    if (args->operands == 1 &&
        split_address(address, args->host, sizeof args->host, &args->port) < 0) {
        *reason = cli_reason(&client_program, "not HOST or HOST:PORT with PORT from 1 to 65535",
                             address);
        return CLI_REFUSE;
    }
    return CLI_RUN;
}
