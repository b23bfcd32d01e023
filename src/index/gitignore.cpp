// Implementation notes: a line is parsed as git parses a .gitignore line
// (man gitignore; git's own parsing decides the corner cases):
//   - a leading "!" negates; one trailing "/" makes the rule match
//     directories only and is removed;
//   - without any other "/" the rule matches the last path component
//     ("basename" rule), otherwise the whole relative path (a leading "/"
//     is dropped: it only anchors);
//   - the pattern's literal prefix (up to the first of "*?[\") is compared
//     as plain bytes and the rest is matched as a glob in which the start of
//     that rest counts as the start of the pattern for the "**" rule below.
// Glob rules, byte by byte: "?" is one byte other than "/", "*" any run of
// bytes other than "/", "**" between slashes (or the pattern's start/end)
// any run of whole components, "\x" the byte x, "[...]" a set of bytes
// ("!" or "^" negates, "a-z" ranges, "[:alpha:]" and the other POSIX classes
// in ASCII) that never contains "/".
//
// The rest is compiled to a small NFA (one state per token, epsilon edges
// only forward) simulated over the path with a set of live states: at most
// (tokens x bytes) steps. Runs of "**/" collapse into one, and a path shorter
// than the bytes a rule needs is rejected before simulating, so no pattern
// can make a match cost more than a few times the path length squared.
#include "index/gitignore.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>

namespace korvo::index {

struct GitignoreRule::Program {
  enum Kind : uint8_t {
    Lit,      // one byte equal to `byte`
    Any,      // one byte other than "/"
    Class,    // one byte in classes[index]
    Star,     // any run of bytes other than "/"
    StarAll,  // any run of bytes
    Skip,     // consumes nothing; goes on at the next token or three further
  };
  struct Token {
    Kind kind;
    uint8_t byte = 0;
    uint16_t index = 0;
  };

  enum class Mode : uint8_t { Literal, EndsWith, Glob };
  Mode mode = Mode::Glob;
  std::string prefix;         // compared literally before the glob
  std::string suffix;         // EndsWith: the text after the leading "*"
  std::vector<Token> tokens;  // the glob after the prefix
  std::vector<std::bitset<256>> classes;
  size_t min_len = 0;      // bytes the glob needs at least
  std::string required;    // literal bytes every match contains (may be empty)
  bool star_only = false;  // the glob is one "*": any text without "/"

  bool match(std::string_view text) const;
  bool match_glob(std::string_view text) const;
};

namespace {

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// git's trim_trailing_spaces: blanks (" " only) at the end go unless the
// first of them is escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::optional<size_t> last_space;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      if (!last_space) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return s;
      last_space.reset();
    } else {
      last_space.reset();
    }
  }
  return last_space ? s.substr(0, *last_space) : s;
}

bool in_posix_class(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z',
             digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c <= 0x7E;
  const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && !upper && !lower && !digit && c != ' ';
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

// Parses the class that starts at p[i] == '['. On success sets `set`, moves
// i past the closing "]" and returns nullopt; else returns the error text.
std::optional<std::string> parse_class(std::string_view p, size_t& i, std::bitset<256>& set) {
  size_t k = i + 1;
  auto at = [&](size_t j) -> int { return j < p.size() ? static_cast<unsigned char>(p[j]) : -1; };
  bool negated = false;
  if (at(k) == '!' || at(k) == '^') {
    negated = true;
    ++k;
  }
  std::bitset<256> members;
  int prev = 0;  // previous member byte for ranges; 0 after a range or class
  bool first = true;
  for (;;) {
    int c = at(k);
    if (c < 0) return "unterminated character class";
    if (c == ']' && !first) break;
    first = false;
    if (c == '\\') {
      c = at(++k);
      if (c < 0) return "unterminated character class";
      members.set(static_cast<size_t>(c));
      prev = c;
    } else if (c == '-' && prev != 0 && at(k + 1) >= 0 && at(k + 1) != ']') {
      int hi = at(++k);
      if (hi == '\\') {
        hi = at(++k);
        if (hi < 0) return "unterminated character class";
      }
      for (int b = prev; b <= hi; ++b) members.set(static_cast<size_t>(b));
      prev = 0;
    } else if (c == '[' && at(k + 1) == ':') {
      size_t s = k + 2;
      size_t close = p.find(']', s);
      if (close == std::string_view::npos) return "unterminated character class";
      if (close < s + 1 || p[close - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        members.set('[');
        prev = '[';
      } else {
        std::string_view name = p.substr(s, close - 1 - s);
        bool known = false;
        for (int b = 0; b < 256; ++b) {
          if (in_posix_class(name, static_cast<unsigned char>(b), &known))
            members.set(static_cast<size_t>(b));
          if (!known) return "unknown character class [:" + std::string(name) + ":]";
        }
        k = close;
        prev = 0;
      }
    } else {
      members.set(static_cast<size_t>(c));
      prev = c;
    }
    ++k;
  }
  set = negated ? ~members : members;
  set.reset('/');
  i = k + 1;
  return std::nullopt;
}

// Compiles the glob part. `p` is the pattern after the literal prefix.
std::optional<std::string> compile_glob(std::string_view p, GitignoreRule::Program& prog) {
  using Program = GitignoreRule::Program;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      size_t run_start = i;
      while (i < p.size() && p[i] == '*') ++i;
      const bool double_star = i - run_start >= 2;
      const bool boundary_before = run_start == 0 || p[run_start - 1] == '/';
      const bool at_end = i == p.size();
      const bool slash_after = !at_end && p[i] == '/';
      const bool escaped_slash_after =
          !at_end && p[i] == '\\' && i + 1 < p.size() && p[i + 1] == '/';
      if (double_star && boundary_before && slash_after) {
        // "**/" matches nothing or any run ending in "/": Skip, StarAll, "/".
        const size_t k = prog.tokens.size();
        if (k >= 3 && prog.tokens[k - 3].kind == Program::Skip) {
          ++i;  // "**/**/" is "**/": drop this one with its "/"
          continue;
        }
        prog.tokens.push_back({Program::Skip});
        prog.tokens.push_back({Program::StarAll});
        Program::Token slash{Program::Lit};
        slash.byte = '/';
        prog.tokens.push_back(slash);
        ++i;
      } else if (double_star && boundary_before && (at_end || escaped_slash_after)) {
        // A trailing "**" matches everything; "**\/" at least the "/".
        prog.tokens.push_back({Program::StarAll});
      } else {
        prog.tokens.push_back({Program::Star});
      }
      continue;
    }
    if (c == '?') {
      prog.tokens.push_back({Program::Any});
      ++i;
      continue;
    }
    if (c == '[') {
      std::bitset<256> set;
      if (auto err = parse_class(p, i, set)) return err;
      Program::Token t{Program::Class};
      t.index = static_cast<uint16_t>(prog.classes.size());
      if (prog.classes.size() >= 65535) return "too many character classes";
      prog.classes.push_back(set);
      prog.tokens.push_back(t);
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return "trailing backslash";
      c = p[i + 1];
      i += 2;
    } else {
      ++i;
    }
    Program::Token t{Program::Lit};
    t.byte = static_cast<uint8_t>(c);
    prog.tokens.push_back(t);
  }
  for (size_t k = 0; k < prog.tokens.size(); ++k) {
    const auto& t = prog.tokens[k];
    bool optional_slash = k >= 2 && prog.tokens[k - 2].kind == Program::Skip;
    if ((t.kind == Program::Lit || t.kind == Program::Any || t.kind == Program::Class) &&
        !optional_slash) {
      ++prog.min_len;
    }
  }
  // Without "**/" (whose tokens may be passed over) every literal token must
  // match, so the longest run of them must occur in the text: a cheap test
  // that turns most texts away before the simulation.
  const bool has_skip =
      std::any_of(prog.tokens.begin(), prog.tokens.end(),
                  [](const Program::Token& t) { return t.kind == Program::Skip; });
  if (!has_skip) {
    std::string run;
    for (const auto& t : prog.tokens) {
      if (t.kind == Program::Lit) {
        run += static_cast<char>(t.byte);
      } else {
        if (run.size() > prog.required.size()) prog.required = run;
        run.clear();
      }
    }
    if (run.size() > prog.required.size()) prog.required = run;
  }
  prog.star_only = prog.tokens.size() == 1 && prog.tokens[0].kind == Program::Star;
  return std::nullopt;
}

}  // namespace

bool GitignoreRule::Program::match_glob(std::string_view text) const {
  if (text.size() < min_len) return false;
  const size_t n = tokens.size();
  // Live states as flags; state n accepts. Small programs (nearly all) keep
  // them on the stack.
  uint8_t small_cur[64], small_next[64];
  std::vector<uint8_t> big_cur, big_next;
  uint8_t* cur = small_cur;
  uint8_t* next = small_next;
  if (n + 1 > sizeof small_cur) {
    big_cur.resize(n + 1);
    big_next.resize(n + 1);
    cur = big_cur.data();
    next = big_next.data();
  }
  std::memset(cur, 0, n + 1);
  auto close = [&](uint8_t* s) {
    bool any = false;
    for (size_t k = 0; k <= n; ++k) {
      if (!s[k]) continue;
      any = true;
      if (k < n &&
          (tokens[k].kind == Star || tokens[k].kind == StarAll || tokens[k].kind == Skip)) {
        s[k + 1] = 1;
        if (tokens[k].kind == Skip) s[k + 3] = 1;
      }
    }
    return any;
  };
  cur[0] = 1;
  close(cur);
  for (unsigned char c : text) {
    std::memset(next, 0, n + 1);
    for (size_t k = 0; k < n; ++k) {
      if (!cur[k]) continue;
      const Token& t = tokens[k];
      switch (t.kind) {
        case Lit:
          if (c == t.byte) next[k + 1] = 1;
          break;
        case Any:
          if (c != '/') next[k + 1] = 1;
          break;
        case Class:
          if (classes[t.index].test(c)) next[k + 1] = 1;
          break;
        case Star:
          if (c != '/') next[k] = 1;
          break;
        case StarAll:
          next[k] = 1;
          break;
        case Skip:
          break;
      }
    }
    if (!close(next)) return false;
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

bool GitignoreRule::Program::match(std::string_view text) const {
  switch (mode) {
    case Mode::Literal:
      return text == prefix;
    case Mode::EndsWith:
      return text.ends_with(suffix);
    case Mode::Glob: {
      if (!text.starts_with(prefix)) return false;
      std::string_view rest = text.substr(prefix.size());
      if (star_only) return rest.find('/') == std::string_view::npos;
      if (!required.empty() && rest.find(required) == std::string_view::npos) return false;
      return match_glob(rest);
    }
  }
  return false;
}

void GitignoreBuilder::add_content(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    add_line(line, next_line_++);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void GitignoreBuilder::add_line(std::string_view raw, size_t line_number) {
  if (line_number >= next_line_) next_line_ = line_number + 1;
  if (raw.empty() || raw.front() == '#') return;
  std::string_view line = trim_trailing_spaces(raw);

  GitignoreRule rule;
  rule.original = std::string(line);
  rule.line = line_number;
  std::string_view p = line;
  if (!p.empty() && p.front() == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    rule.dir_only = true;
    p.remove_suffix(1);
  }
  rule.basename = p.find('/') == std::string_view::npos;
  if (p.empty()) return;  // matches nothing

  auto prog = std::make_shared<GitignoreRule::Program>();
  if (!rule.basename && p.front() == '/') p.remove_prefix(1);
  size_t literal = 0;
  while (literal < p.size() && !is_glob_special(p[literal])) ++literal;
  if (literal == p.size()) {
    prog->mode = GitignoreRule::Program::Mode::Literal;
    prog->prefix = std::string(p);
    rule.last_byte = static_cast<unsigned char>(p.back());
  } else if (rule.basename && p.front() == '*' &&
             std::none_of(p.begin() + 1, p.end(), is_glob_special)) {
    prog->mode = GitignoreRule::Program::Mode::EndsWith;
    prog->suffix = std::string(p.substr(1));
    if (!prog->suffix.empty()) rule.last_byte = static_cast<unsigned char>(p.back());
  } else {
    prog->mode = GitignoreRule::Program::Mode::Glob;
    prog->prefix = std::string(p.substr(0, literal));
    if (auto err = compile_glob(p.substr(literal), *prog)) {
      errors_.push_back(GitignoreError{line_number, std::string(raw), *err});
      return;
    }
  }
  rule.program = std::move(prog);
  rules_.push_back(std::move(rule));
}

Gitignore GitignoreBuilder::build() && {
  Gitignore g;
  g.rules_ = std::move(rules_);
  return g;
}

GitignoreMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  if (path.empty()) return {};
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const GitignoreRule& r = *it;
    if (r.dir_only && !is_dir) continue;
    std::string_view text = r.basename ? base : path;
    if (r.last_byte >= 0 &&
        (text.empty() || static_cast<unsigned char>(text.back()) != r.last_byte))
      continue;
    if (!r.program->match(text)) continue;
    return GitignoreMatch{r.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore, &r};
  }
  return {};
}

GitignoreMatch Gitignore::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    GitignoreMatch m = matched(path.substr(0, pos), true);
    if (m.is_ignore()) return m;
  }
  return matched(path, is_dir);
}

}  // namespace korvo::index
