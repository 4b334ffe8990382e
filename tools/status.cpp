// zorvik_status: how far a render has come, read from the frame ledger.
// It only reads the file, so it is safe to run beside a working server.
#include "zorvik_tools.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

static const char *usage_text =
    "Usage: zorvik_status [--watch] [--maxconn N] [LEDGER]\n"
    "Shows how far a render has come: frames done, held and open, a progress\n"
    "bar and the lines that hold frames. LEDGER is frames/frames.dat unless given.\n"
    "\n"
    "  -w, --watch      redraw every second with the rate and the time left,\n"
    "                   and end when every frame is done\n"
    "  -m, --maxconn N  the server's MAXCONN (1 to 254, default 254): frames held\n"
    "                   by lines N and above are counted as invalid\n"
    "  -h, --help       show this help and exit\n"
    "\n"
    "Exit status: 0 when the ledger was read (with --watch: once every frame is\n"
    "done), 1 when it is missing, unreadable or empty, 2 for a bad command line.\n";

static int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "zorvik_status: %s%s%s (try --help)\n", what, arg ? ": " : "", arg ? arg : "");
    return 2;
}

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

int main(int argc, char **argv)
{
    const char *path = LEDGER_PATH;
    int have_path = 0;
    int watching = 0;
    long maxconn = LEDGER_LINES;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = nullptr;
        int r;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        } else if (strcmp(arg, "-w") == 0 || strcmp(arg, "--watch") == 0) {
            watching = 1;
        } else if ((r = option_value(argc, argv, &i, "-m", "--maxconn", &value)) != 0) {
            if (r < 0)
                return usage_error("--maxconn needs a value", nullptr);
            if (parse_number(value, 1, LEDGER_LINES, &maxconn) < 0)
                return usage_error("--maxconn must be a number from 1 to 254", value);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usage_error("unknown option", arg);
        } else if (have_path) {
            return usage_error("more than one ledger given", arg);
        } else {
            path = arg;
            have_path = 1;
        }
    }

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
