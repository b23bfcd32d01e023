// Settings of the memory allocator for the programs that link jemalloc (see
// CMakeLists.txt). Include from exactly one source file of such a program:
// it defines the variable jemalloc reads its options from at start-up, and
// set_up_allocator, which main calls first.
#pragma once

#if defined(KORVO_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <cstddef>
#include <string>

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

namespace korvo::allocator_detail {

inline constexpr size_t kHugePage = size_t{2} << 20;

inline extent_hooks_t* default_hooks = nullptr;
inline extent_hooks_t huge_page_hooks;

// jemalloc grows its address space in mappings of 2, 2.5, 3, 3.5, 4, 5 MiB
// and so on, wherever mmap puts them. A huge page needs a whole aligned
// 2 MiB block inside one mapping, and a block first touched while only
// partly mapped stays in 4 KiB pages for good: about 2,500 faults of a small
// project's first run landed on such edges. Each new mapping is therefore
// made 2 MiB-aligned and a whole number of huge pages long. jemalloc uses
// the size it asked for; the rest of the last block is address space that
// it never touches (it keeps its mappings, see set_up_allocator).
inline void* alloc_in_huge_pages(extent_hooks_t*, void* new_addr, size_t size, size_t alignment, bool* zero,
                                 bool* commit, unsigned arena_ind) {
  if (new_addr == nullptr && alignment <= kHugePage) {
    size = (size + kHugePage - 1) & ~(kHugePage - 1);
    alignment = kHugePage;
  }
  return default_hooks->alloc(default_hooks, new_addr, size, alignment, zero, commit, arena_ind);
}

}  // namespace korvo::allocator_detail
#endif

namespace korvo {

// Installs the huge-page mappings above in every automatic arena. Only when
// jemalloc keeps its mappings for reuse (opt.retain, its default on Linux):
// otherwise it would unmap a mapping by the size it asked for and leave the
// rounded-up rest behind.
inline void set_up_allocator() {
#if defined(KORVO_JEMALLOC)
  using namespace allocator_detail;
  bool retain = false;
  size_t len = sizeof retain;
  if (mallctl("opt.retain", &retain, &len, nullptr, 0) != 0 || !retain) return;
  unsigned arenas = 0;
  len = sizeof arenas;
  if (mallctl("opt.narenas", &arenas, &len, nullptr, 0) != 0) return;
  len = sizeof default_hooks;
  if (mallctl("arena.0.extent_hooks", &default_hooks, &len, nullptr, 0) != 0 || default_hooks == nullptr) return;
  huge_page_hooks = *default_hooks;
  huge_page_hooks.alloc = &alloc_in_huge_pages;
  extent_hooks_t* hooks = &huge_page_hooks;
  for (unsigned i = 0; i < arenas; ++i) {
    const std::string name = "arena." + std::to_string(i) + ".extent_hooks";
    mallctl(name.c_str(), nullptr, nullptr, &hooks, sizeof hooks);
  }
#endif
}

}  // namespace korvo
