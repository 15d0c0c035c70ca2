// The console log recorded in memory: linking this library installs a line
// sink that keeps every line, so tests read what a user would have seen.
// Also standard error redirected into a string.
#pragma once

#include <string>
#include <vector>

namespace korv_test {

// Everything logged since the last clear, newlines included.
std::string& console_text();
// The same as lines without their newline; clear_console() empties both.
std::vector<std::string> console_lines();
void clear_console();
// Lines that contain `needle`.
std::vector<std::string> console_lines_with(const std::string& needle);

// Everything written to file descriptor 2 between construction and text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string text_;
    bool done_ = false;
};

}  // namespace korv_test
