// Test helpers: the host console recorded line by line, standard error
// redirected into a string, and the paths of the generated test models.
#pragma once

#include <string>
#include <vector>

namespace korv_test {

// Lines printed through the console log since the last clear, without
// their trailing newline.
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

std::string model_path(const std::string& name);

}  // namespace korv_test
