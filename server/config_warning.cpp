// Warnings for configuration lines that the reader takes otherwise than
// they read to a person: a misspelt keyword is passed over, "COUNT 10k"
// counts to 10, and "WIDTH=320" leaves the width at its default, each
// without a word. The reader keeps its rules, since plans rely on them;
// the warning only says, in one line, what it made of the line.
#include "zorvik_server.h"
#include "numbers.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <strings.h>

// Edits (a letter put in, left out, changed, or two swapped) between a and
// b, in any case, up to the first CONFIG_PIECE_MAX characters of each.
static int edits_between(const char *a, const char *b)
{
    size_t m = strlen(a), n = strlen(b);
    if (m > CONFIG_PIECE_MAX || n > CONFIG_PIECE_MAX)
        return CONFIG_PIECE_MAX;
    static thread_local int d[CONFIG_PIECE_MAX + 1][CONFIG_PIECE_MAX + 1];
    for (size_t i = 0; i <= m; i++)
        d[i][0] = (int)i;
    for (size_t j = 0; j <= n; j++)
        d[0][j] = (int)j;
    for (size_t i = 1; i <= m; i++)
        for (size_t j = 1; j <= n; j++) {
            int same = toupper((unsigned char)a[i - 1]) == toupper((unsigned char)b[j - 1]);
            int best = d[i - 1][j - 1] + !same;
            if (d[i - 1][j] + 1 < best)
                best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best)
                best = d[i][j - 1] + 1;
            if (i > 1 && j > 1 && toupper((unsigned char)a[i - 1]) == toupper((unsigned char)b[j - 2]) &&
                toupper((unsigned char)a[i - 2]) == toupper((unsigned char)b[j - 1]) &&
                d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    return d[m][n];
}

// The keyword nearest to word, if it is near enough to be what was meant:
// at most two edits, and fewer than half the keyword's letters.
static const setting *nearest_setting(const char *word)
{
    const setting *best = nullptr;
    int fewest = 3;
    for (size_t i = 0; i < setting_count; i++) {
        int e = edits_between(word, settings[i].keyword);
        if (e < fewest && 2 * e < (int)strlen(settings[i].keyword)) {
            fewest = e;
            best = &settings[i];
        }
    }
    return best;
}

// The longest keyword that word starts with, followed by a character
// that can't go on a keyword ("WIDTH=320", "COUNT:50").
static const setting *joined_setting(const char *word)
{
    const setting *best = nullptr;
    size_t longest = 0;
    for (size_t i = 0; i < setting_count; i++) {
        size_t k = strlen(settings[i].keyword);
        unsigned char next = (unsigned char)word[k];
        if (k > longest && strncasecmp(word, settings[i].keyword, k) == 0 && next && !isalnum(next) &&
            next != '_') {
            best = &settings[i];
            longest = k;
        }
    }
    return best;
}

static int say(char *warning, size_t len, const char *format, ...) __attribute__((format(printf, 3, 4)));
static int say(char *warning, size_t len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(warning, len, format, ap);
    va_end(ap);
    return 1;
}

// The piece as it reads, without its line end and trailing blanks, into
// out[CONFIG_PIECE_MAX + 1].
static void as_written(const char *piece, char *out)
{
    size_t n = strcspn(piece, "\r\n");
    if (n > CONFIG_PIECE_MAX)
        n = CONFIG_PIECE_MAX;
    while (n > 0 && (piece[n - 1] == ' ' || piece[n - 1] == '\t'))
        n--;
    memcpy(out, piece, n);
    out[n] = 0;
}

int config_warning(const char *piece, char *warning, size_t len)
{
    char word[CONFIG_PIECE_MAX + 1], value[CONFIG_PIECE_MAX + 1];
    if (!split_config_piece(piece, word, value))
        return 0;
    const setting *s = find_setting(word);
    if (!s) {
        if (const setting *j = joined_setting(word)) {
            const char *rest = word + strlen(j->keyword) + 1;
            return say(warning, len,
                       "%s is passed over: a keyword and its value are parted by blanks, as in %s %s", word,
                       j->keyword, *rest ? rest : value);
        }
        if (const setting *near = nearest_setting(word))
            return say(warning, len, "unknown keyword %s is passed over; did you mean %s?", word, near->keyword);
        return say(warning, len, "unknown keyword %s is passed over", word);
    }
    if (value[0] == 0 || (s->kind != SETTING_INT && s->kind != SETTING_DOUBLE) ||
        setting_takes_whole(s, value))
        return 0;

    // What the number is read as: the digits the reader takes, 0 for none.
    char taken[CONFIG_PIECE_MAX + 16];
    if (s->kind == SETTING_INT) {
        snprintf(taken, sizeof taken, "%d", config_int(value));
    } else {
        size_t n = decimal_length(value);
        snprintf(taken, sizeof taken, "%.*s", n ? (int)n : 1, n ? value : "0");
    }
    if (strchr("=:", value[0])) {
        char line[CONFIG_PIECE_MAX + 1];
        as_written(piece, line);
        return say(warning, len,
                   "\"%s\" is read as %s %s: a keyword and its value are parted by blanks alone", line,
                   s->keyword, taken);
    }
    return say(warning, len, "%s %s is read as %s: %s", word, value, taken,
               strcmp(taken, "0") == 0 && !isdigit((unsigned char)value[value[0] == '-' || value[0] == '+'])
                   ? "it is not a number"
                   : "the characters after the number are not part of it");
}
