// The process entry of korvod: logging set-up, command line, run modes.
#pragma once

namespace korvo::main {

// Runs korvod and returns the process exit status.
int run(int argc, char** argv);

}  // namespace korvo::main
