#include "core/files/pending_removals.h"

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace korv {
namespace {

// A slot's life: its owner claims a free slot, copies the path in and arms
// it; a handler turns an armed slot into kRemoving while it unlinks, and
// back; the owner frees only an armed slot. So the handler never reads a
// path being copied, and a path is never overwritten while it is unlinked.
constexpr int kFree = 0, kClaimed = 1, kArmed = 2, kRemoving = 3;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
Slot g_slots[kPendingSlots];

extern "C" void remove_pending_and_reraise(int sig) {
    remove_pending_files_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // blocked while the handler runs: delivered on return
}

}  // namespace

void PendingRemoval::record(const std::string& path) {
    forget();
    if (path.size() >= PATH_MAX) return;
    for (size_t i = 0; i < kPendingSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
        std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
        g_slots[i].state.store(kArmed);
        slot_ = static_cast<int>(i);
        return;
    }
}

void PendingRemoval::forget() {
    if (slot_ < 0) return;
    std::atomic<int>& state = g_slots[slot_].state;
    for (int expected = kArmed; !state.compare_exchange_weak(expected, kFree); expected = kArmed) ::sched_yield();
    slot_ = -1;
}

void remove_pending_files_now() {
    for (Slot& slot : g_slots) {
        int expected = kArmed;
        if (!slot.state.compare_exchange_strong(expected, kRemoving)) continue;
        ::unlink(slot.path);
        slot.state.store(kArmed);
    }
}

void remove_temporary_on_interrupt() {
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigemptyset(&action.sa_mask);
    const int ending[] = {SIGINT, SIGTERM, SIGHUP};
    // One ending at a time: a second signal waits until the first has
    // removed the files and ended the process.
    for (int sig : ending) sigaddset(&action.sa_mask, sig);
    for (int sig : ending) ::sigaction(sig, &action, nullptr);
}

}  // namespace korv
