// A matcher for the patterns of a .gitignore at the top of a working tree,
// with git's semantics (man gitignore): last matching line wins, "!"
// re-includes, a trailing "/" matches directories only, a pattern with a
// "/" before its end is anchored at the root, otherwise it matches the last
// path component; "*", "?", "[...]" (ranges, negation, [:classes:]), "**",
// "\" escapes, trailing blanks trimmed unless escaped.
//
// GitignoreBuilder collects lines and per-line soft errors; Gitignore is
// immutable and safe to share between threads. Matching a path costs at most
// (pattern length x path length) steps per rule, whatever the pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::index {

struct GitignoreRule;

enum class IgnoreMatch { None, Ignore, Whitelist };

struct GitignoreMatch {
  IgnoreMatch kind = IgnoreMatch::None;
  const GitignoreRule* rule = nullptr;  // the deciding rule; null for None

  bool is_ignore() const { return kind == IgnoreMatch::Ignore; }
};

// One parsed line.
struct GitignoreRule {
  std::string original;   // the line as written, trailing blanks trimmed
  size_t line = 0;        // 1-based line number in the file
  bool negated = false;   // "!pattern"
  bool dir_only = false;  // "pattern/"
  bool basename = false;  // no "/" except a trailing one: matches the last component

  // The last byte a text this rule matches must end with, or -1 when any
  // may: lets a path skip most rules without running them.
  int last_byte = -1;

  // Compiled form; see gitignore.cpp.
  struct Program;
  std::shared_ptr<const Program> program;
};

struct GitignoreError {
  size_t line = 0;
  std::string text;     // the line
  std::string message;  // why it was skipped
};

class Gitignore {
 public:
  Gitignore() = default;  // matches nothing

  // `path` is relative to the root, "/"-separated, without leading or
  // trailing "/". Only this path is tested, not its parents.
  GitignoreMatch matched(std::string_view path, bool is_dir) const;
  // As git decides for a path: when a parent directory is ignored the path is
  // ignored by that parent's rule, and nothing below can re-include it.
  GitignoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

  size_t num_rules() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }

 private:
  friend class GitignoreBuilder;
  std::vector<GitignoreRule> rules_;  // in file order
};

class GitignoreBuilder {
 public:
  // Adds every line of a .gitignore file's content (a UTF-8 BOM is skipped,
  // "\r\n" counts as a line end, a last line without "\n" counts).
  void add_content(std::string_view content);
  // Adds one line; blank lines and comments are skipped silently. Lines that
  // can never match (unterminated "[", unknown [:class:], trailing "\") are
  // skipped and recorded in errors().
  void add_line(std::string_view line, size_t line_number);

  const std::vector<GitignoreError>& errors() const { return errors_; }
  Gitignore build() &&;

 private:
  std::vector<GitignoreRule> rules_;
  std::vector<GitignoreError> errors_;
  size_t next_line_ = 1;
};

}  // namespace korvo::index
