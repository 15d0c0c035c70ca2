#include "gateway/host_interrupt.h"

#include <exception>

#include "mex.h"
#include "quit.h"

namespace korv {
namespace {

// What the host raised during the call, to be raised again at the top.
std::exception_ptr g_kept;

}  // namespace

void forget_host_interrupt() { g_kept = nullptr; }

bool host_interrupt_check() {
    if (g_kept) return true;
    try {
        octave_quit();
    } catch (...) {
        g_kept = std::current_exception();
    }
    return static_cast<bool>(g_kept);
}

void host_flush_console() {
    // Once the call is stopping, the host is not asked to run anything more.
    if (g_kept) return;
    try {
        mexEvalString("drawnow;");
    } catch (...) {
        g_kept = std::current_exception();
    }
}

void raise_kept_host_interrupt() {
    if (!g_kept) return;
    std::exception_ptr kept = g_kept;
    g_kept = nullptr;
    std::rethrow_exception(kept);
}

}  // namespace korv
