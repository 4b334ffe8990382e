// Reading text lines from a connection and sending bytes on one, shared by
// the server's command input and the client's reply reader: both take a
// line the same way, with the same editing and the same characters.
#pragma once

#include <cstddef>

// Scans `bytes`[*pos] .. `bytes`[n-1] into `line`, which holds *len
// characters so far and has room for `max` and a zero. A CR, LF or zero
// byte ends the line; backspace and DEL take back the last character; the
// other control bytes and 0xFF are dropped. Returns 1 when a line is
// complete (ended with at least one character, or `max` long): it is then
// zero-terminated in `line` and *len is 0 again. Returns 0 when the bytes
// ran out first, or a terminator ended an empty line, which is dropped.
// *pos moves past every byte taken.
int scan_line(const char *bytes, int n, int *pos, char *line, int *len, int max);

// Sends what the socket takes now, without waiting and without SIGPIPE:
// the count sent (0 when it takes nothing yet), or -1 when the
// connection has failed.
long send_some(int sock, const char *bytes, size_t n);

// Sends every byte, waiting for room with poll, but gives up when the
// socket takes nothing for `stall_ms`: 0 when all went, -1 otherwise, with
// *stalled (when given) set to 1 if it was the wait that gave up.
int send_within(int sock, const char *bytes, size_t n, int stall_ms, int *stalled);
