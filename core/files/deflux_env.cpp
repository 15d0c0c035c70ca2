/*
 * Reads the environment anew on each call, so a changed variable takes effect at the next one.
 */
#include "core/files/deflux_env.h"

#include <cstdlib>

#include "core/machine/worker_threads.h"

namespace korv {

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<int>(std::strtol(v, nullptr, 10));
}

}  // namespace

int deflux_threads() {
    const int threads = env_int("DEFLUX_THREADS", 0);
    return threads > 0 ? threads : worker_threads();
}

// Any non-empty text overrides the fallback: "abc" gives level 0.
int deflux_level(int fallback) { return env_int("DEFLUX_LEVEL", fallback); }

}  // namespace korv
