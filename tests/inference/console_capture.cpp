/*
 * Records console output in memory so that tests can inspect it. mexPrintf appends each formatted
 * message to a mutex-guarded list, which readers get as a copy. Separately, StderrCapture points
 * descriptor 2 at a temporary file until the first text() call or destruction, whichever comes
 * first.
 */
#include "console_capture.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_console_mutex;
std::vector<std::string> g_console;

}  // namespace

// The console log's host services, recorded instead of printed.
extern "C" int mexPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char buffer[8192];
    // Text beyond 8191 characters is cut, while n still reports the full length.
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(g_console_mutex);
    g_console.push_back(line);
    return n;
}

extern "C" int mexEvalString(const char*) { return 0; }

namespace korv_test {

std::vector<std::string> console_lines() {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    return g_console;
}

void clear_console() {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    g_console.clear();
}

std::vector<std::string> console_lines_with(const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : console_lines()) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    // The duplicate keeps the temporary file's storage alive after fclose.
    file_fd_ = dup(fileno(file));
    std::fclose(file);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (done_) return text_;
    done_ = true;
    // Flush before restoring descriptor 2, or buffered text would miss the capture.
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    // Duplicated descriptors share one offset, now past the written text, so rewind before
    // reading.
    lseek(file_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(file_fd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
    close(file_fd_);
    return text_;
}

std::string model_path(const std::string& name) { return std::string(KORV_TEST_MODEL_DIR) + "/" + name; }

}  // namespace korv_test
