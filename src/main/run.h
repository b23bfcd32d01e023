// The process entry of korvod: logging set-up, command line, choice of the
// run mode, and the mapping of its outcome to output and exit status.
// Called once, from main(), on the main thread.
#pragma once

#include "base/error.h"

namespace korvo::main {

// Runs korvod and gives the process exit status: 0 success or help, 1 an
// error ("Error: ..." on standard error), 2 a command-line error or a
// partial index run.
int run(int argc, char** argv);

// Writes "Error: <message>" and a line feed to standard error, then each
// cause whose text the message does not already contain on its own line.
void print_error(const Error& error);

}  // namespace korvo::main
