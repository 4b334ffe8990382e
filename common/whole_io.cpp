/*
 * Repeats short reads and writes, moving on each time by the count the last call reported.
 */
#include "whole_io.h"

#include <cerrno>
#include <unistd.h>

long read_up_to(int fd, void *bytes, size_t len)
{
    char *p = (char *)bytes;
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        // An interrupted read moved nothing, so it is retried with the count so far kept.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (long)got;
}

int write_all(FILE *out, const void *bytes, size_t len)
{
    const char *p = (const char *)bytes;
    while (len > 0) {
        size_t done = fwrite(p, 1, len, out);
        // Without this, a failing stream would loop forever.
        if (done == 0)
            return -1;
        p += done;
        len -= done;
    }
    return 0;
}
