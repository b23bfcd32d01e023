// The gitignore compiler and matcher: the input up to the first NUL byte is
// a .gitignore file, each NUL-separated piece after it a path to match (a
// trailing "/" marks a directory).
#include "index/gitignore.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::index;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view content = input.substr(0, cut);
  std::string_view paths = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  GitignoreBuilder builder;
  builder.add_content(content);
  for (const auto& e : builder.errors()) {
    if (e.message.empty()) __builtin_trap();
  }
  Gitignore ignore = std::move(builder).build();
  while (!paths.empty()) {
    size_t end = paths.find('\0');
    std::string_view path = paths.substr(0, end);
    paths = end == std::string_view::npos ? "" : paths.substr(end + 1);
    bool is_dir = path.ends_with('/');
    if (is_dir) path.remove_suffix(1);
    for (bool dir : {is_dir, !is_dir}) {
      GitignoreMatch own = ignore.matched(path, dir);
      if ((own.kind == IgnoreMatch::None) != (own.rule == nullptr)) __builtin_trap();
      GitignoreMatch any = ignore.matched_path_or_any_parents(path, dir);
      if ((any.kind == IgnoreMatch::None) != (any.rule == nullptr)) __builtin_trap();
      // An ignored path stays ignored when its parents are asked about too.
      if (own.is_ignore() && !any.is_ignore()) __builtin_trap();
    }
  }
  return 0;
}
