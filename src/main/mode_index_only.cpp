// The --index-only one-shot mode.
#include "main/modes.h"

namespace korvo::main {

ModeResult run_index_only_mode(const Args&, const std::shared_ptr<const Config>&) {
  return fail("the --index-only mode is not available yet");
}

}  // namespace korvo::main
