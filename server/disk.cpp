// Every write of the server that must outlast a crash or a power loss goes
// through here: the ledger and plan record made whole or not at all, and
// the rounds that put finished frames on disk before their done bytes.
#include "zorvik_server.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int transfer_all(int fd, char *p, size_t len, off_t at, transfer_way way)
{
    // The kernel may move fewer bytes than asked, or be interrupted by a
    // signal: without the loop a ledger could be read or written in part
    // and taken as whole.
    while (len > 0) {
        ssize_t n = way == TRANSFER_WRITE ? pwrite(fd, p, len, at) : pread(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
        at += n;
    }
    return 0;
}

int write_durably(int dirfd, const char *dir, const char *name, const void *bytes, size_t len)
{
    // Written beside its place and renamed into it once synced: a crash
    // midway leaves the old file or none, never one cut short.
    char temp[512], final_name[512];
    snprintf(temp, sizeof temp, "%s/%s.new", dir, name);
    snprintf(final_name, sizeof final_name, "%s/%s", dir, name);
    // The directory is locked, so no other server writes this temporary
    // name; one left by a killed start is simply overwritten.
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return -1;
    int ok = transfer_all(fd, (char *)bytes, len, 0, TRANSFER_WRITE) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, final_name) == 0;
    if (!ok) {
        unlink(temp);
        return -1;
    }
    // Without this the rename might not outlast a power loss, and the next
    // start would find no file where one was written.
    return fsync(dirfd) == 0 ? 0 : -1;
}

int sync_frame_files(int dirfd, FILE *const *files, size_t count, char *ok)
{
    // A done byte that reached the disk before its frame's bytes or name
    // would, after a power loss, mark done a frame that is empty or absent.
    // One sync of the file system that holds frames/ puts every file of the
    // round and every name in the directory on disk at once. Measured with
    // many lines finishing tiny frames, it serves several times the frames
    // a second that a sync of each file does, even with every file's
    // writing started first: each of those syncs still waits for a journal
    // commit of its own.
    for (size_t i = 0; i < count; i++)
        ok[i] = !files[i] || fclose(files[i]) == 0;
    return syncfs(dirfd) == 0 ? 0 : -1;
}

int sync_ledger(int fd)
{
    // A frame counts as done only once its byte is on disk: counted
    // earlier, a failing disk could end the animation with a frame lost,
    // where a frame opened again costs only a render.
    return fdatasync(fd) == 0 ? 0 : -1;
}
