// The client's reply reader over a real socket: whatever the server sends,
// the lines read are the lines the bytes hold, in order, none longer than
// 512 characters but a named work line (">> frame ..."), which may reach
// WORK_LINE_MAX, and the end of the stream ends the reading. The reader
// may give up early only where five receives in a row did not lengthen the
// line, and each such receive holds at least one byte that is no character.
#include "fuzz_check.h"
#include "line_model.h"
#include "zorvik_client.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A socket buffer holds this much at least, so one write is enough.
    if (size > 65536)
        return 0;
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    FUZZ_CHECK(size == 0 || write(sv[1], data, size) == (ssize_t)size);
    shutdown(sv[1], SHUT_WR);

    const client_waits waits = {1, default_waits.stall_limit_ms, default_waits.connect_limit_ms,
                               default_waits.first_pause_ms};
    connection c;
    start_connection(&c, sv[0], &waits);
    std::vector<std::string> lines;
    char buf[WORK_LINE_MAX + 512];
    memset(buf, 0x55, sizeof buf);
    // Every line or end needs at least one byte, so more reads than bytes
    // means the reader is going round in circles.
    for (size_t reads = 0;; reads++) {
        FUZZ_CHECK(reads <= size + 1);
        if (read_buffer(&c, buf) != LINK_OK)
            break;
        FUZZ_CHECK(memchr(buf, 0, WORK_LINE_MAX + 1) != nullptr);
        lines.push_back(buf);
    }
    // The reader writes nothing past the line's room and its NUL.
    for (size_t i = WORK_LINE_MAX + 1; i < sizeof buf; i++)
        FUZZ_CHECK(buf[i] == 0x55);
    close(sv[0]);
    close(sv[1]);
    const std::vector<std::string> want = model_lines(data, size, REPLY_LINE_MAX, ">> frame ", WORK_LINE_MAX);
    FUZZ_CHECK(lines.size() <= want.size());
    for (size_t i = 0; i < lines.size(); i++)
        FUZZ_CHECK(lines[i] == want[i]);
    size_t no_character = 0;
    for (size_t i = 0; i < size; i++)
        no_character += data[i] < 32 || data[i] == 127 || data[i] == 255;
    if (no_character < 5)
        FUZZ_CHECK(lines.size() == want.size());
    return 0;
}
