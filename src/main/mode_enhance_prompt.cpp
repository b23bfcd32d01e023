// The --enhance-prompt one-shot mode.
#include "main/modes.h"

namespace korvo::main {

ModeResult run_enhance_prompt_mode(const Args&) {
  return fail("the --enhance-prompt mode is not available yet");
}

}  // namespace korvo::main
