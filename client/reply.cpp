// What the server's replies say: the command word, the kind of reply, and
// the fields of a compute line, checked before anything is rendered.
#include "zorvik_client.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

int parse_work(const char *word, const char *fields, frame_work *w)
{
    char why[160];
    if (read_work_line(word, fields, w, why, sizeof why) < 0) {
        printf("Refused the compute line: %s.\n", why);
        return -1;
    }
    const double view[4] = {w->real_start, w->real_end, w->imaginary_start, w->imaginary_end};
    print_view_lines(view, w->width, w->height, w->count);
    printf("\n");
    return 0;
}

int parse_params(char *text, calc_params *params)
{
    // Parsed into a local first, so a refused line leaves params untouched.
    frame_work w;
    if (parse_work("compute", text, &w) < 0)
        return -1;
    params->width = w.width;
    params->height = w.height;
    params->real_start = w.real_start;
    params->real_end = w.real_end;
    params->imaginary_start = w.imaginary_start;
    params->imaginary_end = w.imaginary_end;
    params->count = w.count;
    return 0;
}

char *command_word(char *line)
{
    // Four characters guarantee that offset 3 lies inside the text, not on its NUL or beyond.
    if (strlen(line) < 4)
        return nullptr;
    char *word = line + 3;
    // In ">> frame 12" the blank at word[5] becomes a NUL, leaving "frame"; without a separator
    // strcspn stops at the existing NUL and the write changes nothing.
    word[strcspn(word, " \r\n")] = 0;
    return word;
}

reply_kind classify_reply(const char *word)
{
    // command_word cuts at a blank but not at a colon, so "error:" arrives with it attached.
    if (strcasecmp(word, "error") == 0 || strcasecmp(word, "error:") == 0)
        return REPLY_ERROR;
    if (strcasecmp(word, "done") == 0)
        return REPLY_DONE;
    if (strcasecmp(word, "compute") == 0 || strcasecmp(word, "frame") == 0)
        return REPLY_COMPUTE;
    // An empty word, from a blank at offset 3, lands here too.
    return REPLY_OTHER;
}

