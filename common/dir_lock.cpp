/*
 * Takes a directory's lock without blocking and turns the outcome into a result code.
 */
#include "dir_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int lock_dir(const char *dir, int *fd)
{
    *fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0)
        return DIR_NOT_OPENED;
    if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
        return DIR_LOCKED;
    // close may change errno, which callers read.
    int err = errno;
    close(*fd);
    *fd = -1;
    errno = err;
    return err == EWOULDBLOCK ? DIR_HELD : DIR_NOT_LOCKED;
}
