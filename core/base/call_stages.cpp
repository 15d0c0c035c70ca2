/*
 * Keeps a process-wide list of named time slices under one lock. Each mark closes the slice begun
 * by the previous mark or start, and the report sums the slices, so time after the last mark is
 * not counted.
 */
#include "core/base/call_stages.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace korv {
namespace {

using Clock = std::chrono::steady_clock;

struct Stages {
    std::mutex lock;
    Clock::time_point last = Clock::now();
    std::vector<std::pair<std::string, double>> times;
};

Stages& stages() {
    static Stages s;
    return s;
}

bool asked_for() {
    // Read once per process: changing the variable after the first call has no effect.
    static const bool on = std::getenv("KORVANE_PHASE") != nullptr;
    return on;
}

}  // namespace

void start_call_stages() {
    if (!asked_for()) return;
    Stages& s = stages();
    std::lock_guard<std::mutex> hold(s.lock);
    s.times.clear();
    s.last = Clock::now();
}

void mark_call_stage(const char* stage) {
    if (!asked_for()) return;
    Stages& s = stages();
    std::lock_guard<std::mutex> hold(s.lock);
    // One clock reading both ends this slice and begins the next, so no time is lost between them.
    const Clock::time_point now = Clock::now();
    s.times.emplace_back(stage, std::chrono::duration<double>(now - s.last).count());
    s.last = now;
}

std::string call_stages_text() {
    if (!asked_for()) return {};
    Stages& s = stages();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.times.empty()) return {};
    double total = 0.0;
    for (const auto& st : s.times) total += st.second;
    std::string text;
    char line[256];
    for (const auto& [stage, seconds] : s.times) {
        // Slices of 1 s and 3 s print 25.0% and 75.0%; a zero total prints 0.0% instead of
        // dividing by zero.
        std::snprintf(line, sizeof line, "[stage]    %-24s %8.3f s  %5.1f%%\n", stage.c_str(), seconds,
                      total > 0.0 ? 100.0 * seconds / total : 0.0);
        text += line;
    }
    std::snprintf(line, sizeof line, "[stage]    %-24s %8.3f s\n", "whole call", total);
    text += line;
    return text;
}

}  // namespace korv
