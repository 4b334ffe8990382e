// Settings, the configuration reader, and timediff.
#include "zorvik_server.h"
#include "cmdline.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>

plan_rec plan;
int port;
std::string listen_address;
int maxconn;
int minconn;
char configdir[256];
int debug = 1;
int32_t uptime;


static int ends_word(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0;
}

// Where the value of a piece whose keyword has n characters starts, and
// how long it is: the one character that ended the keyword is passed over
// whatever it is, then blanks.
static const char *value_span(const char *piece, size_t n, size_t *len)
{
    const char *v = piece + n;
    if (*v)
        v++;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t vlen = 0;
    while (!ends_word(v[vlen]))
        vlen++;
    *len = vlen;
    return v;
}

int split_config_piece(const char *piece, char *word, char *value)
{
    word[0] = value[0] = 0;
    if (piece[0] == 0 || piece[0] == '\n' || piece[0] == '\r' || piece[0] == '#')
        return 0;
    size_t n = 0;
    while (!ends_word(piece[n]) && n < CONFIG_PIECE_MAX)
        n++;
    if (n == 0)
        return 0;
    memcpy(word, piece, n);
    word[n] = 0;

    size_t vlen;
    const char *v = value_span(piece, n, &vlen);
    if (vlen > CONFIG_PIECE_MAX)
        vlen = CONFIG_PIECE_MAX;
    memcpy(value, v, vlen);
    value[vlen] = 0;
    return 1;
}

int parse_config_piece(const char *piece)
{
    char word[CONFIG_PIECE_MAX + 1], text[CONFIG_PIECE_MAX + 1];
    if (!split_config_piece(piece, word, text) || text[0] == 0)
        return 0;
    const setting *s = find_setting(word);
    if (!s)
        return 0;
    if (s->kind == SETTING_LONG_TEXT) {
        size_t vlen;
        const char *v = value_span(piece, strlen(word), &vlen);
        store_setting(s, std::string(v, vlen).c_str(), &plan);
        return 1;
    }
    if (s->kind == SETTING_LIST) {
        // A list of values: everything up to the line's end, less the
        // blanks around it.
        size_t vlen;
        const char *v = value_span(piece, strlen(word), &vlen);
        vlen = strcspn(v, "\r\n");
        while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t'))
            vlen--;
        store_setting(s, std::string(v, vlen).c_str(), &plan);
        return 1;
    }
    store_setting(s, text, &plan);
    return 1;
}

int read_config_stream(FILE *f)
{
    // fgets with room for 99 characters returns a long line in pieces, each
    // parsed as a line of its own; only a line whose value may be long (a
    // centre of thousands of digits) is gathered whole first.
    char piece[CONFIG_PIECE_MAX + 1];
    int applied = 0;
    int line = 1, line_start = 1;
    while (fgets(piece, sizeof piece, f)) {
        std::string text = piece;
        char word[CONFIG_PIECE_MAX + 1], value[CONFIG_PIECE_MAX + 1];
        const setting *s = split_config_piece(piece, word, value) ? find_setting(word) : nullptr;
        if (line_start && s && (s->kind == SETTING_LONG_TEXT || s->kind == SETTING_LIST))
            while (text.back() != '\n' && fgets(piece, sizeof piece, f))
                text += piece;
        // A piece that goes on a long line is read by the same rules, but
        // only a line's first one is the line as it looks.
        char warning[CONFIG_WARNING_MAX];
        if (line_start && config_warning(text.c_str(), warning, sizeof warning))
            printf("Warning: line %d: %s\n", line, warning);
        applied += parse_config_piece(text.c_str());
        // A piece that begins with a NUL byte reads as empty: no line end seen.
        line_start = !text.empty() && text.back() == '\n';
        line += line_start;
    }
    return applied;
}

int read_config(void)
{
    FILE *f = fopen(configdir, "r");
    if (!f) {
        printf("No config file found.  Going with defaults.\n");
        return 0;
    }
    printf("Config File: %s\n", configdir);
    read_config_stream(f);
    fclose(f);
    return 1;
}

void print_plan(void)
{
    const double view[4] = {plan.real_start, plan.real_end, plan.imaginary_start, plan.imaginary_end};
    print_view_lines(view, plan.width, plan.height, plan.count);
    printf("         Frames: %d\n", plan.frames);
    if (plan.zoom == ZOOM_GEOMETRIC)
        printf("           Zoom: geometric\n");
    char why[320];
    // A deep plan that will be refused has no depth to speak of.
    if (plan_is_deep(&plan) && deep_fault(&plan, why, sizeof why) == 0)
        print_deep_plan(&plan);
    printf("\n");
}

void fit_table_limits(void)
{
    if (maxconn > MAX_LINES) {
        printf("maxconn %d is more than the %d lines the frame ledger can record; using %d.\n",
               maxconn, MAX_LINES, MAX_LINES);
        maxconn = MAX_LINES;
    }
    // Up-front records exist only for lines the table has, and the idle
    // reaper starts its walk at minconn, which must be a line number.
    if (minconn > maxconn)
        minconn = maxconn;
    if (minconn < 0)
        minconn = 0;
}

enum server_option { OPT_CONFIG = 1, OPT_PORT, OPT_BIND, OPT_DEBUG, OPT_HELP, OPT_VERSION };

// The three classic options keep their matching: "-f" and "-d" in any case,
// "-p" exactly. setup reads their values in passes of its own, by this
// table's names; server_command_line only steps over them.
static const cli_option server_options[] = {
    {OPT_CONFIG, "-f", nullptr, "FILE", "read the settings from FILE (default: " DEFAULT_CONFIG ")", 1},
    {OPT_PORT, "-p", nullptr, "PORT", "listen on PORT, over the file's PORT (default: 5555)", 0},
    {OPT_BIND, "-b", nullptr, "ADDRESS",
     "listen on the IPv4 ADDRESS only, over the file's\nLISTEN_ADDRESS (default: every address)", 0},
    {OPT_DEBUG, "-d", nullptr, nullptr, "print every diagnostic (always on)", 1},
    {OPT_HELP, nullptr, "--help", nullptr, "show this help and exit", 0},
    {OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *server_usage =
    "Usage: zorvik_server [-f FILE] [-p PORT] [-d]\n"
    "Hands out the frames of a zoom animation to zorvik_client render machines\n"
    "over TCP and stores each finished frame as frames/frame00000.gif, ...\n"
    "The ledger frames/frames.dat (one byte per frame) lets a restarted server\n"
    "go on where it stopped. Both are relative to the working directory.\n"
    "\n";

static const char *server_usage_tail =
    "\n"
    "FILE holds one setting a line, a keyword and its value: WIDTH, HEIGHT,\n"
    "COUNT (iteration limit), FRAMES, REAL_START, REAL_END, IMAGINARY_START,\n"
    "IMAGINARY_END (the first frame's view), the same four with _LAST (the view\n"
    "the zoom moves toward), ZOOM (LINEAR steps, or GEOMETRIC: the view shrinks\n"
    "by the same factor every frame), COUNT_LAST (the last frame's count, the\n"
    "counts growing in a line from COUNT), CENTER_REAL, CENTER_IMAGINARY and\n"
    "LAST_WIDTH (a deep zoom onto that point, to that width, at any depth),\n"
    "ORDER (FIRST or LAST: which open frame goes out first), PORT,\n"
    "LISTEN_ADDRESS, MAXCONN and MINCONN (the connection table).\n"
    "Lines starting with # are comments.\n"
    "\n"
    "Exit status: the server runs until it is stopped; 1 when it can't start\n"
    "(port taken, ledger unusable), 2 for a bad command line.\n";

const cli_program server_program = {"zorvik_server", server_usage, server_options,
                                     CLI_COUNT(server_options), server_usage_tail};

int server_command_line(int argc, char **argv, std::string *reason)
{
    cli_parser p;
    cli_start(&p, argc, argv, &server_program);
    const char *text;
    for (;;) {
        switch (cli_next(&p, &text)) {
        case CLI_END:
            return CLI_RUN;
        case OPT_HELP:
            return CLI_HELP;
        case OPT_VERSION:
            return CLI_VERSION;
        case CLI_UNKNOWN:
            *reason = cli_reason(&server_program, "unknown option", text);
            return CLI_REFUSE;
        default:
            // The classic options and a trailing "-f" or "-p" are setup's to
            // read, and other arguments are passed over as before.
            break;
        }
    }
}

int setup(int argc, char **argv)
{
    default_settings(&plan);
    configdir[0] = 0;
    debug = 1;

    for (int i = 1; i < argc; i++) {
        if (cli_match(&server_program, argv[i]) != OPT_CONFIG)
            continue;
        if (i + 1 < argc) {
            if (strlen(argv[i + 1]) >= sizeof configdir) {
                printf("Config file path longer than %d characters: %.40s...\n",
                       (int)sizeof configdir - 1, argv[i + 1]);
                return -1;
            }
            strcpy(configdir, argv[i + 1]);
        }
        break;
    }
    if (configdir[0] == 0)
        strcpy(configdir, DEFAULT_CONFIG);

    uptime = (int32_t)time(nullptr);
    read_config();

    const char *port_arg = nullptr;
    // This pass does not step over the configuration path: a path spelled
    // like an option acts as one here too.
    for (int i = 1; i < argc; i++) {
        int option = cli_match(&server_program, argv[i]);
        if (option == OPT_PORT) {
            if (i + 1 < argc) {
                port_arg = argv[++i];
                port = config_int(port_arg);
            }
        } else if (option == OPT_BIND) {
            if (i + 1 < argc)
                listen_address = argv[++i];
        } else if (option == OPT_DEBUG) {
            debug = 1;
        }
    }
    // Bound to the low 16 bits, a port past 65535 would listen on another
    // one, and 0 on any free one, while the banner names the given number.
    if (port_arg ? parse_port(port_arg) < 0 : port < 1 || port > PORT_MAX) {
        std::string given = port_arg ? port_arg : std::to_string(port);
        printf("Port %s is not a number from 1 to %d.\n", given.c_str(), PORT_MAX);
        return -1;
    }
    if (parse_listen_address(listen_address.c_str(), nullptr) < 0) {
        printf("Listen address %s is not a dotted IPv4 address.\n", listen_address.c_str());
        return -1;
    }

    if (debug)
        print_plan();
    compute_steps(&plan);
    char why[320];
    if (plan_fault(&plan, why, sizeof why) < 0) {
        printf("%s\n", why);
        return -1;
    }
    int off = first_deep_frame(&plan);
    if (off >= 0)
        printf("Warning: from frame %d on, the doubles a frame's bounds are sent as make its pixels more "
               "than 1/1000 off in size or shape; those frames will stretch, jitter and repeat. "
               "CENTER_REAL, CENTER_IMAGINARY and LAST_WIDTH zoom deeper.\n",
               off);
    fit_table_limits();
    return 0;
}

char *timediff(long a, long b, char *text)
{
    long long d = (long long)a - (long long)b;
    if (d < 0)
        d = -d;
    text[0] = 0;
    if (d == 0)
        return text;
    size_t room = TIMEDIFF_MAX, at = 0;
    if (d >= 31536000)
        at += (size_t)snprintf(text + at, room - at, "%lldyears ", d / 31536000);
    if (d >= 86400)
        at += (size_t)snprintf(text + at, room - at, "%llddays ", (d / 86400) % 365);
    if (d >= 3600)
        at += (size_t)snprintf(text + at, room - at, "%lldhours ", (d / 3600) % 24);
    if (d >= 60)
        at += (size_t)snprintf(text + at, room - at, "%lldmin ", (d / 60) % 60);
    snprintf(text + at, room - at, "%lldsec", d % 60);
    return text;
}
