// Reads and writes that carry on until every byte has moved: the kernel
// and the C library may move fewer bytes than asked, or be interrupted by
// a signal, and a file read or written in part must never pass as whole.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads from fd until `len` bytes are in or the file ends: the count read,
// or -1 on an error (errno set).
long read_up_to(int fd, void *bytes, size_t len);

// Writes every byte to `out`, carrying on after a short write from where
// it stopped: 0, or -1 when a write makes no progress.
int write_all(FILE *out, const void *bytes, size_t len);
