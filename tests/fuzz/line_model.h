// The lines a stream of bytes holds, as both programs must assemble them
// however the bytes are split between receives: a line ends at CR, LF or
// NUL, backspace and delete take back the last character, other control
// bytes and 0xFF are dropped, a line that reaches the limit ends there,
// and a line with nothing in it is no line. Bytes after the last line end
// are not a line yet. With a head, a line whose characters, when it first
// has as many as the head, are the head has head_limit as its limit
// instead, until it ends.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> model_lines(const unsigned char *p, size_t n, size_t limit,
                                            const std::string &head = "", size_t head_limit = 0)
{
    std::vector<std::string> lines;
    std::string line;
    size_t line_limit = limit;
    bool decided = head.empty();
    auto end_line = [&] {
        if (!line.empty())
            lines.push_back(line);
        line.clear();
        line_limit = limit;
        decided = head.empty();
    };
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '\n' || c == '\r' || c == 0) {
            end_line();
        } else if (c == 0x08 || c == 0x7F) {
            if (!line.empty())
                line.pop_back();
        } else if (c >= 0x20 && c != 0xFF) {
            line += (char)c;
            if (!decided && line.size() == head.size()) {
                decided = true;
                if (line == head)
                    line_limit = head_limit;
            }
            if (line.size() == line_limit)
                end_line();
        }
    }
    return lines;
}
