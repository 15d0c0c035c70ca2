/*
 * Appends formatted mexPrintf output to one process-wide string, which tests read and clear
 * through the returned reference.
 */
#include "tests/weights/console_capture.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace korv_test {

std::string& console_text() {
    static std::string text;
    return text;
}

}  // namespace korv_test

extern "C" int mexPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // Measuring the length consumes args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n > 0) {
        // The extra byte holds vsnprintf's terminator, which the append drops.
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, again);
        korv_test::console_text().append(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return n;
}

// Evaluates nothing; 0 reports success.
extern "C" int mexEvalString(const char*) { return 0; }
