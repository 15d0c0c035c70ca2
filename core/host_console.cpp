#include "core/host_console.h"

// Declared here rather than through the host's headers so that the core
// library stays free of host build flags; the symbols are resolved from the
// host process (or a stand-alone substitute) at load time.
extern "C" int mexPrintf(const char* fmt, ...);
extern "C" int mexEvalString(const char* command);

namespace korv {

void host_print_line(const char* line) {
    mexPrintf("%s", line);
    mexEvalString("drawnow;");
}

}  // namespace korv
