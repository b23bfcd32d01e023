// File discovery: walks a project root without following symbolic links,
// prunes what the root .gitignore or the built-in exclusion patterns reject
// before descending, and keeps regular files that look like text by name or
// extension. Everything here is read-only after construction and safe to use
// from any thread; the walk lists directories on the worker threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/gitignore.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace korvo::index {

// One exclusion pattern and its regular expression ("." literal, "*" any
// run including "/", "?" any one character, anchored at both ends). Without
// a matcher (not a valid expression) the pattern is compared as plain text.
struct ExcludePattern {
  std::string pattern;
  std::shared_ptr<const re2::RE2> matcher;
};

// The regular expression text for an exclusion pattern.
std::string exclude_pattern_regex(std::string_view pattern);

// The compiled exclusion patterns, in their given order, plus one combined
// automaton so that a name is tested against all of them in one pass.
class ExcludePatterns {
 public:
  explicit ExcludePatterns(const std::vector<std::string>& patterns);
  ~ExcludePatterns();
  ExcludePatterns(ExcludePatterns&&) noexcept;
  ExcludePatterns& operator=(ExcludePatterns&&) noexcept;

  const std::vector<ExcludePattern>& patterns() const { return patterns_; }
  // Whether any pattern matches `text` (one component or a whole relative path).
  bool matches_any(std::string_view text) const;

 private:
  std::vector<ExcludePattern> patterns_;
  struct CombinedSet;
  std::unique_ptr<CombinedSet> set_;  // null when no pattern compiled
  std::unordered_set<std::string> literals_;  // patterns without a matcher
};

struct TextFileTables {
  const std::unordered_set<std::string>* text_extensions;  // with leading "."
  const std::unordered_set<std::string>* text_filenames;
};

// True when the entry is to be left out: it lies outside the root (logged),
// the root ignore matcher ignores it, or an exclusion pattern matches one of
// its components or its whole relative path.
bool should_exclude(std::string_view path, bool is_dir, std::string_view project_root,
                    const Gitignore* ignore, const ExcludePatterns& patterns);

// True when the file name is a text file name or its lower-cased extension
// (after the last ".", which must not be the name's first character) is a
// text extension.
bool is_text_file(std::string_view path, const TextFileTables& tables);

// The root's .gitignore, or nullopt when there is none or it cannot be read.
std::optional<Gitignore> load_root_gitignore(const std::string& project_root);

// Paths (root joined with the relative components) of the indexable files,
// in walk order. Never fails: unreadable parts of the tree are left out.
std::vector<std::string> collect_file_paths_standalone(const std::string& project_root,
                                                       const TextFileTables& tables,
                                                       const ExcludePatterns& patterns);

}  // namespace korvo::index
