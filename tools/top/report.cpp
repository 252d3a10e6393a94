/*
 * Builds the stderr line in three writes, so a caller can report and return in one expression.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace tolvane::top {

int fail(int code, const char* format, ...) {
    std::fprintf(stderr, "%s: ", kProgramName);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return code;
}

}  // namespace tolvane::top
