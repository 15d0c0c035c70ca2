/*
 * Builds each log line in fixed stack buffers and hands it to the one installed sink. Tagged
 * lines, continuations and warnings share a formatter, while the progress bar composes its own
 * line. Gated calls test the flag before formatting anything.
 */
#include "core/korv_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>


namespace korv {
namespace {

bool g_verbose = false;

void standard_error_sink(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

std::atomic<LineSink> g_sink{standard_error_sink};

// Local to this file; including core/host_console.h here would make the call in log_progress
// ambiguous.
void host_print_line(const char* line) { g_sink.load()(line); }

constexpr int kTagWidth = 8;

// "[tag]" + fill to 8 tag characters + one space; cut to 95 characters.
void format_padded_tag(char (&prefix)[96], const char* tag) {
    int len = 0;
    while (tag[len] != '\0') ++len;
    int pad = kTagWidth - len;
    // A negative width would make printf left-justify and still pad, so long tags get none. "warn"
    // gets 4.
    if (pad < 0) pad = 0;
    std::snprintf(prefix, sizeof prefix, "[%s]%*s ", tag, pad, "");
}

// Message cut to 4095 characters, line to 4159 (a line cut there loses its
// newline), as the fixed buffers below imply.
void emit_formatted(const char* prefix, const char* fmt, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, fmt, args);
    char line[4160];
    // The message goes in as an argument, so a percent sign in it is not interpreted again.
    std::snprintf(line, sizeof line, "%s%s\n", prefix, message);
    host_print_line(line);
}

}  // namespace

// Null is never stored, which lets host_print_line call the sink unchecked.
void set_line_sink(LineSink sink) { g_sink = sink ? sink : standard_error_sink; }

void set_verbose(bool on) { g_verbose = on; }
bool verbose() { return g_verbose; }

void log_tag(const char* tag, const char* fmt, ...) {
    if (!g_verbose) return;
    char prefix[96];
    format_padded_tag(prefix, tag);
    va_list args;
    va_start(args, fmt);
    emit_formatted(prefix, fmt, args);
    va_end(args);
}

void log_cont(const char* fmt, ...) {
    if (!g_verbose) return;
    va_list args;
    va_start(args, fmt);
    // Eleven spaces, the width of a padded tag prefix, align the text with the line above.
    emit_formatted("           ", fmt, args);
    va_end(args);
}

void log_progress(const char* tag, int64_t done, int64_t total) {
    if (!g_verbose || total <= 0) return;
    // Integer division rounds down: 7 of 30 fills 4 cells and prints 23%. Only the bar is clamped,
    // so 35 of 30 shows it full beside 117%.
    int64_t filled = done * 20 / total;
    if (filled < 0) filled = 0;
    if (filled > 20) filled = 20;
    char bar[21];
    for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '-';
    bar[20] = '\0';
    char prefix[96];
    format_padded_tag(prefix, tag);
    char line[256];
    std::snprintf(line, sizeof line, "%s[%s] %lld/%lld (%.0f%%)\n", prefix, bar,
                  static_cast<long long>(done), static_cast<long long>(total),
                  done * 100.0 / static_cast<double>(total));
    host_print_line(line);
}

void log_warn(const char* fmt, ...) {
    char prefix[96];
    format_padded_tag(prefix, "warn");
    va_list args;
    va_start(args, fmt);
    emit_formatted(prefix, fmt, args);
    va_end(args);
}

void log_hint(const char* fmt, ...) {
    char prefix[96];
    format_padded_tag(prefix, "hint");
    va_list args;
    va_start(args, fmt);
    emit_formatted(prefix, fmt, args);
    va_end(args);
}

}  // namespace korv
