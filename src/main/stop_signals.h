// SIGINT and SIGTERM as a readable descriptor: once installed, either signal
// makes stop_signal_fd() readable and is remembered, instead of ending the
// process at once, so that a run can cancel its work, keep what it has
// uploaded and exit in order. Install once, on the main thread, before other
// threads start.
#pragma once

namespace korvo::main {

// Installs the handlers (idempotent). Returns false when the pipe cannot be
// made; the default actions then stay in place.
bool install_stop_signals();

// The read end of the pipe the handlers write to, or -1 before installation.
int stop_signal_fd();

// The first stop signal received (SIGINT or SIGTERM), or 0.
int received_stop_signal();

}  // namespace korvo::main
