/*
 * Gives tests two separate views of printed output. Log lines arrive through the line sink and
 * gather in one string until clear_console empties it. A StderrCapture instead points descriptor 2
 * at a temporary file until text() or its destructor restores it.
 */
#include "tests/common/console_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/korv_log.h"

namespace korv_test {
namespace {

void record_line(const char* line) { console_text() += line; }

// Installed before any test runs.
const bool g_installed = [] {
    korv::set_line_sink(record_line);
    return true;
}();

}  // namespace

std::string& console_text() {
    // Built on first use, so a line logged during static initialisation already finds it.
    static std::string text;
    return text;
}

std::vector<std::string> console_lines() {
    std::vector<std::string> lines;
    const std::string& text = console_text();
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Keeps a last line that has no newline yet.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

void clear_console() { console_text().clear(); }

std::vector<std::string> console_lines_with(const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : console_lines()) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

StderrCapture::StderrCapture() {
    (void)g_installed;
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    // The duplicate keeps the temporary file open after fclose.
    file_fd_ = dup(fileno(file));
    std::fclose(file);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (done_) return text_;
    done_ = true;
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    // Descriptor 2 shared this file offset, so without rewinding the read would start after the
    // captured text.
    lseek(file_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(file_fd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
    close(file_fd_);
    return text_;
}

}  // namespace korv_test
