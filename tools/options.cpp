// Command-line helpers shared by zorvik_status and zorvik_animate.
#include "zorvik_tools.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Strict decimal numbers and options with values, read so that malformed input is refused.
int parse_number(const char *text, long lo, long hi, long *value)
{
    if (*text < '0' || *text > '9')
        return -1;
    // strtol reports overflow through errno but never clears it.
    errno = 0;
    char *end;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return -1;
    *value = v;
    return 0;
}

// Returns 1 with the value, 0 for another argument, -1 when the value is missing. "--name value"
// moves *i onto the value; "--name=value" leaves it.
int option_value(int argc, char **argv, int *i, const char *shortname, const char *longname,
                 const char **value)
{
    const char *arg = argv[*i];
    size_t n = strlen(longname);
    if (strncmp(arg, longname, n) == 0 && arg[n] == '=') {
        *value = arg + n + 1;
        return 1;
    }
    if (strcmp(arg, longname) != 0 && (!shortname || strcmp(arg, shortname) != 0))
        return 0;
    if (*i + 1 >= argc)
        return -1;
    *value = argv[++*i];
    return 1;
}
