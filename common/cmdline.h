// Command lines of all four programs, read from a table of options so that
// the parser, --help and the manual page made from --help always agree.
// GNU conventions: "-x V", "--long V" and "--long=V"; "--" ends the options.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

// One option of a program. The table is the program's whole command line.
struct cli_option {
    int id;                 // the program's own name for it, above 0
    const char *shortname;  // "-w", or nullptr
    const char *longname;   // "--watch", or nullptr
    const char *value;      // what its value is called ("N"), nullptr for a switch
    const char *help;       // its text in --help; each "\n" starts another line
    int any_case;           // the short name also matches in another case ("-F")
};

// What cli_next found, when it is not an option of the table (those come
// back as their id).
enum cli_found {
    CLI_END = 0,        // no argument left
    CLI_OPERAND = -1,   // an argument that is no option: *text
    CLI_UNKNOWN = -2,   // "--..." that no option matches: *text
    CLI_NO_VALUE = -3,  // the option in *text was the last argument
};

// What a program does with its command line.
enum cli_action {
    CLI_RUN,       // go on and work
    CLI_HELP,      // print the help, status 0
    CLI_VERSION,   // print the version, status 0
    CLI_REFUSE,    // print the one-line reason, status 2
};

// A program's command line: its name, its options and the texts around them
// in --help.
struct cli_program {
    const char *name;         // "zorvik_status"
    const char *head;         // usage line and description, ending in an empty line
    const cli_option *table;
    size_t count;
    const char *tail;         // after the options: further notes, exit statuses
};
#define CLI_COUNT(table) (sizeof(table) / sizeof *(table))

struct cli_parser {
    int argc;
    char **argv;
    int next;              // argument to read next
    int operands_only;     // "--" seen: the rest are operands
    int missing;           // after CLI_NO_VALUE: the id of the option
    const cli_program *program;
};

void cli_start(cli_parser *p, int argc, char **argv, const cli_program *program);
// The next argument: an option's id with *text its value (nullptr for a
// switch), or one of cli_found. An argument with a single "-" that matches
// no option is an operand; the program decides whether it takes it.
int cli_next(cli_parser *p, const char **text);

// The id of the option that `arg` names as a whole (a short name in the
// case the table allows, or a long name without "=VALUE"), 0 for none: for
// a program whose options are read in passes of their own.
int cli_match(const cli_program *program, const char *arg);

// The help: the head, the options in two columns, then the tail. Every line
// ends in '\n'.
std::string cli_help(const cli_program *program);
// "PROGRAM VERSION\n".
std::string cli_version(const cli_program *program);
// "PROGRAM: WHAT: ARG (try --help)" without the line end; ARG may be nullptr.
std::string cli_reason(const cli_program *program, const char *what, const char *arg);
// Ends a command line that is not a run: the help or the version to
// standard output, status 0; a refusal's reason to standard error, status 2.
int cli_exit(int action, const cli_program *program, const std::string &reason);
// A refusal at once: the reason to standard error; returns 2.
int cli_refuse(const cli_program *program, const char *what, const char *arg);

// A whole decimal number from lo to hi; 0, or -1 for anything else.
int parse_number(const char *text, long lo, long hi, long *value);
