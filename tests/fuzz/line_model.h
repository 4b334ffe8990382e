// The lines a stream of bytes holds, as both programs must assemble them
// however the bytes are split between receives: a line ends at CR, LF or
// NUL, backspace and delete take back the last character, other control
// bytes and 0xFF are dropped, a line that reaches the limit ends there,
// and a line with nothing in it is no line. Bytes after the last line end
// are not a line yet.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> model_lines(const unsigned char *p, size_t n, size_t limit)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '\n' || c == '\r' || c == 0) {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else if (c == 0x08 || c == 0x7F) {
            if (!line.empty())
                line.pop_back();
        } else if (c >= 0x20 && c != 0xFF) {
            line += (char)c;
            if (line.size() == limit) {
                lines.push_back(line);
                line.clear();
            }
        }
    }
    return lines;
}
