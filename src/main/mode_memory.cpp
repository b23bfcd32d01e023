// The memory one-shot modes: --taste-profile, --memory-event, --batch-learn.
#include "main/modes.h"

namespace korvo::main {

ModeResult run_taste_profile_mode(const Args&, const std::shared_ptr<const Config>&) {
  return fail("the --taste-profile mode is not available yet");
}

ModeResult run_memory_event_mode(const Args&, const std::shared_ptr<const Config>&) {
  return fail("the --memory-event mode is not available yet");
}

ModeResult run_batch_learn_mode(const Args&, const std::shared_ptr<const Config>&) {
  return fail("the --batch-learn mode is not available yet");
}

}  // namespace korvo::main
