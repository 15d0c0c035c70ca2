// Runs the external `curl` program for one transfer, without a shell.
//
// curl is looked up on PATH by this process (so a missing curl is a failed
// transfer, not a child that cannot start), started with fork and exec, and
// given an argument vector: no character of a URL or path is interpreted by
// anything but curl. It writes the body to its standard output, which is
// the caller's already open file; curl never opens a path of its own. The
// child asks the kernel to send it SIGTERM when the thread that started it
// dies, so a killed caller leaves no curl behind. The call blocks until curl
// has ended.
#pragma once

#include <string>
#include <vector>

namespace korv {

struct CurlEnd {
    bool started = false;  // curl was found on PATH and could be started
    int exit_code = -1;    // curl's exit status, when it exited
    int signal = 0;        // the signal that ended curl, else 0

    bool succeeded() const { return started && signal == 0 && exit_code == 0; }
};

// Runs curl with `args` (not including the program name), its standard
// output redirected to `out_fd`. Standard error (progress) and input are
// those of this process.
CurlEnd run_curl(const std::vector<std::string>& args, int out_fd);

}  // namespace korv
