// The two host console services the log relies on: print one finished line
// with mexPrintf("%s", line), then flush with mexEvalString("drawnow;").
// Inside the host these are the host's own functions; stand-alone programs
// (tests, the command-line tool) link core/standalone_host.cpp instead.
#pragma once

namespace korv {

void host_print_line(const char* line);

}  // namespace korv
