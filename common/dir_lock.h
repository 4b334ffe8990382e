// An advisory lock on a directory itself, held for as long as its
// descriptor is open. A lock on a file in it would open the door to a
// second holder as soon as that file is deleted or replaced.
#pragma once

enum dir_lock_result {
    DIR_LOCKED = 0,      // *fd holds the lock
    DIR_HELD = -1,       // another process holds it
    DIR_NOT_OPENED = -2, // the directory can't be opened (errno says why)
    DIR_NOT_LOCKED = -3, // it can't be locked for another reason (errno says why)
};

// Opens `dir` and locks it without waiting; *fd is -1 unless DIR_LOCKED.
int lock_dir(const char *dir, int *fd);
