// The shared command-line reader: see cmdline.h.
#include "cmdline.h"
#include "numbers.h"
#include "zorvik_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

void cli_start(cli_parser *p, int argc, char **argv, const cli_program *program)
{
    p->argc = argc;
    p->argv = argv;
    // Reading starts at 1 because argv[0] holds the program's own name, not an argument.
    p->next = 1;
    p->operands_only = 0;
    p->missing = 0;
    p->program = program;
}

static int same_short(const cli_option *o, const char *arg)
{
    // strcmp and strcasecmp must not be given a null pointer, so an option without a short name
    // leaves here.
    if (!o->shortname)
        return 0;
    return o->any_case ? strcasecmp(o->shortname, arg) == 0 : strcmp(o->shortname, arg) == 0;
}

// Walks the table in order and returns the first match; 0 can mean none because ids are above 0.
int cli_match(const cli_program *program, const char *arg)
{
    for (size_t i = 0; i < program->count; i++) {
        const cli_option *o = &program->table[i];
        if (same_short(o, arg) || (o->longname && strcmp(o->longname, arg) == 0))
            return o->id;
    }
    return 0;
}

int cli_next(cli_parser *p, const char **text)
{
    *text = nullptr;
    if (p->next >= p->argc)
        return CLI_END;
    const char *arg = p->argv[p->next++];
    // A lone "-" counts as an operand, and after "--" so does everything, even text that looks
    // like an option.
    if (p->operands_only || arg[0] != '-' || arg[1] == '\0') {
        *text = arg;
        return CLI_OPERAND;
    }
    if (strcmp(arg, "--") == 0) {
        p->operands_only = 1;
        // Recurses once at most, since operands_only is now set; a "--" that comes last yields
        // CLI_END.
        return cli_next(p, text);
    }
    for (size_t i = 0; i < p->program->count; i++) {
        const cli_option *o = &p->program->table[i];
        const char *inline_value = nullptr;
        if (o->longname) {
            // For "--maxconn=5" n is 9, arg[9] is '=' and the value is "5"; "--maxconn=" gives an
            // empty value, not nullptr. A switch written "--retry=1" matches nothing and ends as
            // CLI_UNKNOWN.
            size_t n = strlen(o->longname);
            if (strncmp(arg, o->longname, n) == 0 && arg[n] == '=' && o->value)
                inline_value = arg + n + 1;
            else if (strcmp(arg, o->longname) != 0 && !same_short(o, arg))
                continue;
        } else if (!same_short(o, arg)) {
            continue;
        }
        if (inline_value || !o->value) {
            *text = inline_value;
            return o->id;
        }
        // The next argument is taken as the value whatever it looks like, so "-m -5" yields "-5";
        // only the end of argv counts as missing.
        if (p->next >= p->argc) {
            *text = arg;
            p->missing = o->id;
            return CLI_NO_VALUE;
        }
        *text = p->argv[p->next++];
        return o->id;
    }
    *text = arg;
    // Unmatched "-5" comes back as an operand, unmatched "--foo" as unknown.
    return arg[1] == '-' ? CLI_UNKNOWN : CLI_OPERAND;
}

// "  -m, --maxconn N" or "      --retry": the left column of one option.
static std::string option_names(const cli_option *o)
{
    std::string s = "  ";
    // Two blanks stand in for a missing short name, so long names line up.
    s += o->shortname ? o->shortname : "  ";
    if (o->longname)
        s += std::string(o->shortname ? ", " : "  ") + o->longname;
    if (o->value)
        s += std::string(" ") + o->value;
    return s;
}

std::string cli_help(const cli_program *program)
{
    const cli_option *table = program->table;
    size_t count = program->count;
    // The widest left part plus two blanks: "  -m, --maxconn N" has 17 characters, so help text
    // would start after 19.
    size_t column = 0;
    for (size_t i = 0; i < count; i++)
        column = std::max(column, option_names(&table[i]).size() + 2);
    std::string out = program->head;
    out += "Options:\n";
    for (size_t i = 0; i < count; i++) {
        std::string names = option_names(&table[i]);
        out += names + std::string(column - names.size(), ' ');
        for (const char *h = table[i].help; *h; h++) {
            out += *h;
            // Indents only when more text follows, so a closing newline leaves no trailing blanks.
            if (*h == '\n' && h[1])
                out += std::string(column, ' ');
        }
        if (out.back() != '\n')
            out += '\n';
    }
    out += program->tail;
    return out;
}

std::string cli_version(const cli_program *program)
{
    return std::string(program->name) + " " ZORVIK_VERSION "\n";
}

std::string cli_reason(const cli_program *program, const char *what, const char *arg)
{
    std::string s = std::string(program->name) + ": " + what;
    if (arg)
        s += std::string(": ") + arg;
    return s + " (try --help)";
}

// Any action other than help or version, CLI_RUN included, prints the reason and returns 2.
int cli_exit(int action, const cli_program *program, const std::string &reason)
{
    if (action == CLI_HELP) {
        fputs(cli_help(program).c_str(), stdout);
        return 0;
    }
    if (action == CLI_VERSION) {
        fputs(cli_version(program).c_str(), stdout);
        return 0;
    }
    fprintf(stderr, "%s\n", reason.c_str());
    return 2;
}

int cli_refuse(const cli_program *program, const char *what, const char *arg)
{
    return cli_exit(CLI_REFUSE, program, cli_reason(program, what, arg));
}

int parse_number(const char *text, long lo, long hi, long *value)
{
    // Demanding a digit first turns away empty text, signs and leading blanks; *value is written
    // only on success.
    if (*text < '0' || *text > '9')
        return -1;
    long long v;
    const char *end = scan_integer(text, &v);
    if (*end != '\0' || v < lo || v > hi)
        return -1;
    *value = v;
    return 0;
}
