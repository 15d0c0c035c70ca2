// Ctrl-C in the host while the module runs.
//
// Octave notes a SIGINT asynchronously and raises its interrupt (a C++
// exception of its own) only where its code polls for one: octave_quit(),
// which every statement it evaluates runs, so also any mexEvalString. The
// module meets it in two places: the console's flush after each line
// (mexEvalString("drawnow;")) and the core's interrupt check between tiles
// and stages. Both catch what the host raises and keep it; the call then
// unwinds as korv::Interrupted, releasing everything it holds, and the top
// of mexFunction raises the kept exception once the call is gone: the
// host's own interrupt, as any built-in raises it, which no try/catch in a
// host script takes.
#pragma once

namespace korv {

// Forgets any kept exception; at the start of a call.
void forget_host_interrupt();

// The core's interrupt check: polls the host, keeping what it raises.
bool host_interrupt_check();

// Lets the host draw what was printed, keeping an interrupt it raises.
void host_flush_console();

// At the very top, after the call: raises the kept exception, if any.
void raise_kept_host_interrupt();

}  // namespace korv
