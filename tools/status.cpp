// zorvik_status: how far a render has come, read from the frame ledger.
// It only reads the file, so it is safe to run beside a working server.
#include "zorvik_tools.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

enum status_option { OPT_WATCH = 1, OPT_SERVE, OPT_ALLOW_HOST, OPT_MAXCONN, OPT_HELP, OPT_VERSION };

static const cli_option status_options[] = {
    {OPT_WATCH, "-w", "--watch", nullptr,
     "redraw every second with the rate and the time left,\nand end when every frame is done", 0},
    {OPT_SERVE, "-s", "--serve", "[ADDRESS:]PORT",
     "serve a live page of the render to web browsers on\n"
     "ADDRESS (default 127.0.0.1) and PORT (0: any free one),\n"
     "with the frames beside the ledger; runs until stopped", 0},
    {OPT_ALLOW_HOST, nullptr, "--allow-host", "NAME",
     "let the page answer browsers that reach it as NAME too\n"
     "(it answers to its address, and localhost when that is\n"
     "127.x.x.x); may be given more than once", 0},
    {OPT_MAXCONN, "-m", "--maxconn", "N",
     "the server's MAXCONN (1 to 254, default 254): frames held\n"
     "by lines N and above are counted as invalid", 0},
    {OPT_HELP, "-h", "--help", nullptr, "show this help and exit", 0},
    {OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *usage_head =
    "Usage: zorvik_status [--watch] [--serve [ADDRESS:]PORT] [--maxconn N] [LEDGER]\n"
    "Shows how far a render has come: frames done, held and open, a progress\n"
    "bar and the lines that hold frames. LEDGER is frames/frames.dat unless given.\n"
    "\n";

static const char *usage_tail =
    "\n"
    "Exit status: 0 when the ledger was read (with --watch: once every frame is\n"
    "done), 1 when it is missing, not a regular file, unreadable, empty or\n"
    "longer than any plan (with --serve: when the page cannot be served), 2 for\n"
    "a bad command line.\n";

static const cli_program status_program = {"zorvik_status", usage_head, status_options,
                                           CLI_COUNT(status_options), usage_tail};

static double now_seconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Redraws until every frame is done. On a terminal each reading replaces
// the last; into a file or pipe the readings follow one another.
static int watch(const char *path, int maxconn)
{
    int tty = isatty(STDOUT_FILENO);
    static rate_window window;
    static ledger_tally t;
    for (;;) {
        char err[256];
        if (read_ledger(path, maxconn, &t, err, sizeof err) < 0) {
            fprintf(stderr, "zorvik_status: %s: %s\n", path, err);
            return 1;
        }
        rate_add(&window, now_seconds(), t.done);
        std::string text = status_text(path, &t, 1, rate_per_second(&window));
        if (tty)
            fputs("\033[H\033[J", stdout);
        fputs(text.c_str(), stdout);
        if (!tty)
            fputc('\n', stdout);
        fflush(stdout);
        if (t.done == t.total)
            return 0;
        sleep(1);
    }
}

// The directory of the ledger, where the server keeps the frames.
static std::string ledger_dir(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

// Reads the ledger every second for the page, for as long as the program
// runs; with `watching` it also redraws the terminal's report. A ledger
// that can't be read is shown on the page as such, and read again.
static int serve(const char *path, int maxconn, const char *listen, int watching)
{
    char addr[64];
    int port;
    if (parse_listen_address(listen, addr, sizeof addr, &port) < 0)
        return cli_refuse(&status_program, "--serve needs [ADDRESS:]PORT with an IPv4 address",
                          listen);

    // Each reading is made afresh and handed to the page whole; the one
    // before is kept only to compare the next with, so a large ledger is
    // held twice at most (and once more while a slow reply still sends it).
    static rate_window window;
    auto now = std::make_shared<page_snapshot>();
    page_read(path, maxconn, now_seconds(), &window, nullptr, now.get());
    page_publish(now);

    char err[256];
    int bound = page_start(addr, port, path, ledger_dir(path).c_str(), err, sizeof err);
    if (bound < 0) {
        fprintf(stderr, "zorvik_status: %s\n", err);
        return 1;
    }
    char line[128];
    snprintf(line, sizeof line, "zorvik_status: the page is at http://%s:%d/\n", addr, bound);
    fputs(line, stdout);
    fflush(stdout);

    int tty = isatty(STDOUT_FILENO);
    for (;;) {
        if (watching) {
            const page_snapshot *r = now.get();
            std::string text = r->readable ? status_text(path, &r->tally, 1, r->rate)
                                           : std::string(path) + ": " + r->err + "\n";
            if (tty)
                fputs("\033[H\033[J", stdout);
            fputs(text.c_str(), stdout);
            // On a terminal the address would be cleared away with the report.
            fputs(tty ? line : "\n", stdout);
            fflush(stdout);
        }
        sleep(1);
        auto next = std::make_shared<page_snapshot>();
        page_read(path, maxconn, now_seconds(), &window, now.get(), next.get());
        page_publish(next);
        now = next;
    }
}

int main(int argc, char **argv)
{
    const char *path = LEDGER_PATH;
    int have_path = 0;
    int watching = 0;
    const char *listen = nullptr;
    long maxconn = LEDGER_LINES;

    cli_parser p;
    cli_start(&p, argc, argv, &status_program);
    const char *text;
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        switch (found) {
        case OPT_HELP:
        case OPT_VERSION:
            return cli_exit(found == OPT_HELP ? CLI_HELP : CLI_VERSION, &status_program, "");
        case OPT_WATCH:
            watching = 1;
            break;
        case OPT_SERVE:
            listen = text;
            break;
        case OPT_ALLOW_HOST:
            page_allow_host(text);
            break;
        case OPT_MAXCONN:
            if (parse_number(text, 1, LEDGER_LINES, &maxconn) < 0)
                return cli_refuse(&status_program, "--maxconn must be a number from 1 to 254", text);
            break;
        case CLI_NO_VALUE:
            return cli_refuse(&status_program,
                              p.missing == OPT_SERVE        ? "--serve needs [ADDRESS:]PORT"
                              : p.missing == OPT_ALLOW_HOST ? "--allow-host needs a host name"
                                                            : "--maxconn needs a value",
                              nullptr);
        case CLI_UNKNOWN:
            return cli_refuse(&status_program, "unknown option", text);
        default:
            if (text[0] == '-' && text[1] != '\0')
                return cli_refuse(&status_program, "unknown option", text);
            if (have_path)
                return cli_refuse(&status_program, "more than one ledger given", text);
            path = text;
            have_path = 1;
        }
    }

    if (listen)
        return serve(path, (int)maxconn, listen, watching);
    if (watching)
        return watch(path, (int)maxconn);

    static ledger_tally t;
    char err[256];
    if (read_ledger(path, (int)maxconn, &t, err, sizeof err) < 0) {
        fprintf(stderr, "zorvik_status: %s: %s\n", path, err);
        return 1;
    }
    fputs(status_text(path, &t, 0, -1).c_str(), stdout);
    return 0;
}
