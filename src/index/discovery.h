// File discovery: walks a project root without following symbolic links,
// prunes what the root .gitignore or the built-in exclusion patterns reject
// before descending, and keeps regular files that look like text by name or
// extension. Everything here is read-only after construction and safe to use
// from any thread; the walk lists directories on the worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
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
  std::unique_ptr<CombinedSet> set_;          // null when no pattern compiled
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

// Why an entry of the project was left out of the index.
enum class SkipReason : uint8_t {
  Gitignore,   // ignored by the root .gitignore
  Excluded,    // a built-in exclusion pattern matches its name or path
  OtherType,   // neither a text file name nor a text extension
  Special,     // symbolic link, device, socket or pipe
  TooLarge,    // above the file-size limit, on disk or as text
  Binary,      // content judged binary
  Unreadable,  // could not be read (and no earlier entry to keep)
};
inline constexpr size_t kSkipReasonCount = 7;
inline constexpr size_t kSkipExamples = 5;  // paths kept per reason, for DEBUG logs

// What a scan and the per-file checks left out: counts of files and folders
// per reason, and the first few relative paths of each. Not thread-safe:
// fill one per thread and merge.
class SkipReport {
 public:
  struct Tally {
    size_t files = 0;
    size_t folders = 0;
    std::vector<std::string> examples;  // at most kSkipExamples relative paths
  };

  void add(SkipReason reason, bool is_folder, std::string_view rel);
  void merge(SkipReport&& other);
  const Tally& tally(SkipReason reason) const { return tallies_[static_cast<size_t>(reason)]; }
  size_t total() const;  // files and folders over every reason

  // "3 folders and 12 files excluded by built-in patterns, 2 files over the
  // size limit of 131,072 bytes (--max-file-size), 1 binary file"; empty
  // when nothing was skipped. `max_file_bytes` is the limit in force.
  std::string summary(uint64_t max_file_bytes) const;
  // One INFO line with the summary, then per reason a DEBUG line with the
  // first few paths. Logged as the index manager.
  void log(uint64_t max_file_bytes) const;

 private:
  std::array<Tally, kSkipReasonCount> tallies_;
};

// What the walk found: the indexable files in walk order and what it left
// out. When `files` is empty, `empty_cause` says why ("all 78,276 files are
// excluded by /src/linux/.gitignore", "/src/x holds no files", ...).
struct FileScan {
  std::vector<std::string> files;
  SkipReport skipped;
  std::string empty_cause;
};

struct ScanLimits {
  uint64_t max_files = UINT64_MAX;  // the walk stops with an error beyond this many files
};

// Walks the project. Fails when the root is the file-system root, when the
// project has more than limits.max_files indexable files (the message names
// --max-files and KORVO_MAX_FILES), or when listing fails as a whole (out of
// memory); unreadable parts of the tree are left out and counted.
Result<FileScan> scan_project_files(const std::string& project_root, const TextFileTables& tables,
                                    const ExcludePatterns& patterns, const ScanLimits& limits = {});

// Paths (root joined with the relative components) of the indexable files,
// in walk order: scan_project_files without a file-count limit, giving no
// files when the scan fails.
std::vector<std::string> collect_file_paths_standalone(const std::string& project_root,
                                                       const TextFileTables& tables,
                                                       const ExcludePatterns& patterns);

// "78,276": a count with thousands separators, for messages.
std::string group_thousands(uint64_t n);

}  // namespace korvo::index
