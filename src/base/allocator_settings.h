// Settings of the memory allocator for the programs that link jemalloc (see
// CMakeLists.txt). Include from exactly one source file of such a program:
// it defines the variable jemalloc reads its options from at start-up.
#pragma once

#if defined(KORVO_JEMALLOC)
extern "C" {
// Transparent huge pages for the heap. An index run touches tens of
// megabytes of fresh memory (hundreds on a first run, which keeps every new
// file's content until the upload), and on virtual machines each 4 KiB page
// fault costs several microseconds; 2 MiB pages take a few hundred times
// fewer faults. The background thread hands freed memory back to the system
// a few seconds after a run, so a server that indexed a large project does
// not keep it while idle. MALLOC_CONF in the environment can still
// override these.
const char* malloc_conf = "thp:always,metadata_thp:auto,background_thread:true";
}
#endif
