#include "core/base/korv_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/base/utf8_text.h"

namespace korv {
namespace {

bool g_verbose = false;

void standard_error_sink(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

std::atomic<LineSink> g_sink{standard_error_sink};

void host_print_line(const char* line) { g_sink.load()(line); }

constexpr int kTagWidth = 8;

// "[tag]" + fill to 8 tag characters + one space; cut to 95 characters.
void format_padded_tag(char (&prefix)[96], const char* tag) {
    int len = 0;
    while (tag[len] != '\0') ++len;
    int pad = kTagWidth - len;
    if (pad < 0) pad = 0;
    std::snprintf(prefix, sizeof prefix, "[%s]%*s ", tag, pad, "");
}

// `text` with control characters (C0, DEL, and C1 as UTF-8) and bytes that
// are not UTF-8 shown as "\xNN": a message carries names and strings from
// files (model metadata, sidecars, row files), which must neither move the
// terminal's cursor nor forge a line of their own.
std::string escaped_controls(const char* text) {
    const std::string in(text);
    std::string out;
    for (size_t i = 0; i < in.size();) {
        const size_t n = utf8_sequence_length(in, i);
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const bool control = n == 1 ? (c < 0x20 || c == 0x7f)
                                    : n == 2 && c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0;
        if (n == 0 || control) {
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(in[i + k]));
                out += esc;
            }
            i += n == 0 ? 1 : n;
        } else {
            out.append(in, i, n);
            i += n;
        }
    }
    return out;
}

// Message cut to 4095 characters before its controls are shown, line to
// 4159 (a line cut there loses its newline), as the fixed buffers below
// imply.
void emit_formatted(const char* prefix, const char* fmt, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, fmt, args);
    char line[4160];
    std::snprintf(line, sizeof line, "%s%s\n", prefix, escaped_controls(message).c_str());
    host_print_line(line);
}

}  // namespace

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
    emit_formatted("           ", fmt, args);
    va_end(args);
}

void log_progress(const char* tag, int64_t done, int64_t total) {
    if (!g_verbose || total <= 0) return;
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

void log_report(const char* text) {
    std::string line;
    for (const char* c = text; *c != '\0'; ++c) {
        line += *c;
        if (*c != '\n') continue;
        host_print_line(line.c_str());
        line.clear();
    }
    if (!line.empty()) host_print_line((line + "\n").c_str());
}

}  // namespace korv
