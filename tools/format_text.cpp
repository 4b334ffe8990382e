// Formatting shared by the tools' pure routines: a fault into the caller's
// buffer, and text onto a growing string.
#include "zorvik_tools.h"

#include <cstdarg>

void add_format(std::string &s, const char *format, ...)
{
    char buf[256];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n >= (int)sizeof buf) {
        // Longer than the buffer: formatted again straight into the string,
        // so nothing is cut off.
        size_t at = s.size();
        s.resize(at + (size_t)n + 1);
        vsnprintf(&s[at], (size_t)n + 1, format, again);
        s.resize(at + (size_t)n);
    } else if (n > 0) {
        s.append(buf, (size_t)n);
    }
    va_end(again);
}
