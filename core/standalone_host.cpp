// Console services for programs that run without a numerical host: lines go
// to standard error, "drawnow;" flushes it. Any other command is ignored.
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" int mexPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = std::vfprintf(stderr, fmt, args);
    va_end(args);
    return n;
}

extern "C" int mexEvalString(const char* command) {
    if (std::strcmp(command, "drawnow;") == 0) std::fflush(stderr);
    return 0;
}
