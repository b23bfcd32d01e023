#include "main/run.h"

#include <cstdio>

#include "base/log.h"

namespace korvo::main {

int run(int, char**) {
  log::setup_logging();
  std::fputs("Error: korvod is not built yet\n", stderr);
  return 1;
}

}  // namespace korvo::main
