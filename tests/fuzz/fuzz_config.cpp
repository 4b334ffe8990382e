// The server's configuration reader over any file: every value is read
// only from the file's own bytes, numbers are read as plain decimals that
// saturate rather than wrap, and the table limits come out usable.
#include "fuzz_check.h"
#include "zorvik_server.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

static void defaults(void)
{
    plan = plan_rec{};
    port = ZORVIK_PORT;
    maxconn = 100;
    minconn = 10;
}

// The leading decimal integer of text, saturated to int: an oracle for
// config_int built on the library's own conversion.
static int saturated_int(const char *text)
{
    const char *s = text + (*text == '+' || *text == '-');
    if (*s < '0' || *s > '9')
        return 0;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Where strtod reads nothing but a plain decimal number, config_double
// must read the same; elsewhere (blanks, "inf", "nan", hexadecimal) it
// reads only the decimal part, so never a NaN or an infinity from a word.
static void check_double(const char *text)
{
    double got = config_double(text);
    FUZZ_CHECK(!std::isnan(got));
    char *end;
    double want = strtod(text, &end);
    if (end != text && text[0] != ' ' && text[0] != '\t' && text[0] != '\n' &&
        strspn(text, "0123456789+-.eE") >= (size_t)(end - text))
        FUZZ_CHECK(memcmp(&got, &want, sizeof got) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string text((const char *)data, size);
    const char *c = text.c_str();
    FUZZ_CHECK(config_int(c) == saturated_int(c));
    check_double(c);

    // A warning is one line, however long or odd the line it is about.
    char warning[CONFIG_WARNING_MAX];
    if (config_warning(c, warning, sizeof warning))
        FUZZ_CHECK(warning[0] && !strpbrk(warning, "\r\n"));

    defaults();
    FILE *f = size ? fmemopen((void *)data, size, "r") : fopen("/dev/null", "r");
    FUZZ_CHECK(f);
    int applied = read_config_stream(f);
    fclose(f);
    // At most one setting a piece, and a piece holds at least a keyword
    // of four characters, a blank and a value.
    FUZZ_CHECK(applied >= 0 && (size_t)applied <= size / 6);

    fit_table_limits();
    FUZZ_CHECK(maxconn <= MAX_LINES);
    FUZZ_CHECK(minconn >= 0 && (minconn <= maxconn || maxconn <= 0));
    return 0;
}
