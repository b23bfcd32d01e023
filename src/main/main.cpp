#include "main/run.h"

#if defined(KORVO_JEMALLOC)
// jemalloc reads its options from this variable at start-up (MALLOC_CONF in
// the environment still overrides it). The background thread hands memory
// freed after an index run back to the system a few seconds later, so a
// server that indexed a large project does not keep it while idle.
extern "C" {
const char* malloc_conf = "background_thread:true";
}
#endif

int main(int argc, char** argv) { return korvo::main::run(argc, argv); }
