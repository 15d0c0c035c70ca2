// Stopping a running call when its user asks (Ctrl-C in the host).
//
// The core knows no host. A host that can be interrupted installs a check
// that answers whether its user asked to stop; the core asks it between
// tiles and between the stages of a call, on the calling thread only
// (never from a worker thread or inside a parallel loop), and stops by
// throwing Interrupted. Every resource of the call is owned by a value or
// a unique pointer, so unwinding releases it; worker threads are joined
// before any check. Without a check (korvane-seg, which ends on SIGINT)
// nothing is asked and nothing is thrown.
#pragma once

namespace korv {

// Thrown by stop_if_interrupted(). Deliberately not a std::exception: an
// interrupt is no failure of the image, and no handler that catches
// failures (and goes on with the next image) may take it for one. The
// front end that installed the check catches it and raises the host's own
// interrupt.
struct Interrupted {};

// true: the user asked to stop. Called on the calling thread.
using InterruptCheck = bool (*)();

// Installs `check` for the calls that follow; nullptr removes it. Set by
// the host front end around each call, like the console's line sink.
void set_interrupt_check(InterruptCheck check);

// Throws Interrupted when the installed check says so.
void stop_if_interrupted();

}  // namespace korv
