/*
 * Holds the host's check in a plain global, so install and poll it from one thread.
 */
#include "core/base/interrupt.h"

namespace korv {
namespace {

InterruptCheck g_interrupt_check = nullptr;

}  // namespace

void set_interrupt_check(InterruptCheck check) { g_interrupt_check = check; }

void stop_if_interrupted() {
    if (g_interrupt_check != nullptr && g_interrupt_check()) throw Interrupted{};
}

}  // namespace korv
