/*
 * Turns two environment variables into compression settings, reading the environment again on each
 * call, so a later change is seen.
 */
#include "core/deflux_env.h"

#include <cstdlib>

namespace korv {

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<int>(std::strtol(v, nullptr, 10));
}

}  // namespace

int deflux_threads() { return env_int("DEFLUX_THREADS", 0); }

int deflux_level(int fallback) { return env_int("DEFLUX_LEVEL", fallback); }

}  // namespace korv
