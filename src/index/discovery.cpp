// Implementation notes: the walk reads each directory whole (readdir, so the
// entry types come without a stat); the directories are listed on a few
// threads and the results put together in depth-first order. Every entry is
// tested before anything below it is read, so an excluded directory is
// never opened. An entry's parent components
// were each tested when the walk met them (and passed, or the walk would not
// be here), so for each entry only its own name and its whole relative path
// need the exclusion patterns; should_exclude, for callers outside the walk,
// tests every component.
#include "index/discovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/log.h"
#include "base/strings.h"
#include "index/decode.h"
#include "index/paths.h"
#include "index/worker_pool.h"

namespace korvo::index {
namespace {

constexpr std::string_view kLogTarget = "korvod::index::manager";

// Name bytes as the text the rules see.
std::string as_text(std::string_view bytes) {
  std::string text = strings::is_valid_utf8(bytes) ? std::string(bytes) : lossy_utf8(bytes);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

bool any_component_excluded(std::string_view rel, const ExcludePatterns& patterns) {
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    if (patterns.matches_any(rel.substr(start, end == std::string_view::npos ? end : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Full Unicode lower-casing (ICU, root locale) of UTF-8 text.
std::string to_lower_unicode(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return strings::to_lower(s);
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string in(static_cast<size_t>(len16), u'\0');
  u_strFromUTF8(in.data(), len16, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, in.data(), len16, "", &err);
  err = U_ZERO_ERROR;
  std::u16string lower(static_cast<size_t>(lower_len), u'\0');
  u_strToLower(lower.data(), lower_len, in.data(), len16, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(len8), '\0');
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

bool is_text_name(std::string_view name, const TextFileTables& tables) {
  if (tables.text_filenames->count(std::string(name))) return true;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string key(1, '.');
  key += to_lower_unicode(name.substr(dot + 1));
  return tables.text_extensions->count(key) > 0;
}

// The walk runs on a few threads, one directory at a time each, and still
// gives the files in depth-first order: every directory becomes a node that
// holds its kept files and, at the position where they were met, its
// subdirectories' nodes; the flattening at the end visits them in order.
class Walker {
 public:
  Walker(const TextFileTables& tables, const ExcludePatterns& patterns, const Gitignore* ignore)
      : tables_(tables), patterns_(patterns), ignore_(ignore) {}

  std::vector<std::string> run(const std::string& root) {
    Node top;
    pending_.push_back({&top, root, ""});
    outstanding_ = 1;
    // One work loop per thread; a loop that starts late finds the walk done.
    auto done = parallel_for(default_worker_count(), [this](size_t) { work(); });
    if (!done) throw std::runtime_error(done.error().message());
    std::vector<std::string> out;
    out.reserve(files_);
    flatten(top, out);
    return out;
  }

 private:
  struct Node {
    std::vector<std::string> files;  // kept files, in listing order
    // Subdirectories with the number of this node's files listed before them.
    std::vector<std::pair<size_t, std::unique_ptr<Node>>> children;
  };
  struct Task {
    Node* node;
    std::string dir;  // absolute path
    std::string rel;  // relative path as text ("" for the root)
  };
  struct Entry {
    std::string name;
    unsigned char type;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pending_.empty() || outstanding_ == 0 || failed_; });
      if (pending_.empty() || failed_) return;
      Task task = std::move(pending_.back());
      pending_.pop_back();
      lock.unlock();
      std::vector<Task> found;
      try {
        list(task, found);
      } catch (...) {
        // Out of memory, say: the other loops stop too, and the walk fails.
        lock.lock();
        failed_ = true;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      files_ += task.node->files.size();
      outstanding_ += found.size();
      outstanding_ -= 1;
      // Pushed in reverse so that the first subdirectory is taken next.
      for (auto it = found.rbegin(); it != found.rend(); ++it) pending_.push_back(std::move(*it));
      if (outstanding_ == 0 || found.size() > 1) {
        cv_.notify_all();
      } else if (found.size() == 1) {
        cv_.notify_one();
      }
    }
  }

  // Reads one directory: keeps its text files in its node, makes a child
  // node and a task for every subdirectory that is not excluded.
  void list(const Task& task, std::vector<Task>& subdirs) {
    std::vector<Entry> entries;
    if (DIR* d = ::opendir(task.dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        entries.push_back({n, e->d_type});
      }
      ::closedir(d);
    } else {
      return;  // unreadable: left out
    }
    const std::string& rel = task.rel;
    const std::string prefix = task.dir.ends_with('/') ? task.dir : task.dir + "/";
    Node& node = *task.node;
    for (Entry& e : entries) {
      std::string path = prefix + e.name;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      const bool is_dir = type == DT_DIR;
      if (!is_dir && type != DT_REG) continue;  // links, devices, sockets, pipes: never kept
      std::string name_text = as_text(e.name);
      std::string child_rel = rel.empty() ? name_text : rel + "/" + name_text;

      if (ignore_ != nullptr && ignore_->matched(child_rel, is_dir).is_ignore()) continue;
      if (name_text.find('/') == std::string::npos ? patterns_.matches_any(name_text)
                                                   : any_component_excluded(name_text, patterns_)) {
        continue;
      }
      if (!rel.empty() && patterns_.matches_any(child_rel)) continue;

      if (is_dir) {
        auto child = std::make_unique<Node>();
        subdirs.push_back({child.get(), std::move(path), std::move(child_rel)});
        node.children.emplace_back(node.files.size(), std::move(child));
      } else {
        std::string_view base = strings::is_valid_utf8(e.name) ? std::string_view(e.name) : std::string_view();
        if (is_text_name(base, tables_)) node.files.push_back(std::move(path));
      }
    }
  }

  static void flatten(Node& node, std::vector<std::string>& out) {
    size_t next = 0;
    for (auto& [before, child] : node.children) {
      for (; next < before; ++next) out.push_back(std::move(node.files[next]));
      flatten(*child, out);
    }
    for (; next < node.files.size(); ++next) out.push_back(std::move(node.files[next]));
  }

  const TextFileTables& tables_;
  const ExcludePatterns& patterns_;
  const Gitignore* ignore_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> pending_;  // a stack: depth first, close to the order of the result
  size_t outstanding_ = 0;     // tasks pending or being listed
  size_t files_ = 0;
  bool failed_ = false;        // a listing threw: every loop stops
};

}  // namespace

struct ExcludePatterns::CombinedSet {
  explicit CombinedSet(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

std::string exclude_pattern_regex(std::string_view pattern) {
  std::string out = "^";
  for (char c : pattern) {
    if (c == '.') {
      out += "\\.";
    } else if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

ExcludePatterns::ExcludePatterns(const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto set = std::make_unique<CombinedSet>(options);
  bool any = false;
  for (const auto& p : patterns) {
    std::string regex = exclude_pattern_regex(p);
    auto re = std::make_shared<const RE2>(regex, options);
    ExcludePattern ep{p, nullptr};
    if (re->ok()) {
      ep.matcher = re;
      if (set->set.Add(regex, nullptr) >= 0) any = true;
    } else {
      literals_.insert(p);
    }
    patterns_.push_back(std::move(ep));
  }
  if (any && set->set.Compile()) set_ = std::move(set);
}

ExcludePatterns::~ExcludePatterns() = default;
ExcludePatterns::ExcludePatterns(ExcludePatterns&&) noexcept = default;
ExcludePatterns& ExcludePatterns::operator=(ExcludePatterns&&) noexcept = default;

bool ExcludePatterns::matches_any(std::string_view text) const {
  if (!literals_.empty() && literals_.count(std::string(text))) return true;
  if (set_) {
    RE2::Set::ErrorInfo info{};
    if (set_->set.Match(text, nullptr, &info)) return true;
    if (info.kind == RE2::Set::kNoError) return false;
    // The combined automaton gave up (memory): test one by one.
  }
  for (const auto& p : patterns_)
    if (p.matcher && RE2::FullMatch(text, *p.matcher)) return true;
  return false;
}

bool should_exclude(std::string_view path, bool is_dir, std::string_view project_root,
                    const Gitignore* ignore, const ExcludePatterns& patterns) {
  auto rel = relative_path(path, project_root);
  if (!rel) {
    log::logger(kLogTarget)->warn("Path prefix mismatch, excluding for safety: {} vs {}", path, project_root);
    return true;
  }
  // git never applies ignore rules to the top of the working tree itself.
  if (ignore != nullptr && !rel->empty() && ignore->matched(*rel, is_dir).is_ignore()) return true;
  if (any_component_excluded(*rel, patterns)) return true;
  return patterns.matches_any(*rel);
}

bool is_text_file(std::string_view path, const TextFileTables& tables) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!strings::is_valid_utf8(name)) name = {};
  return is_text_name(name, tables);
}

std::optional<Gitignore> load_root_gitignore(const std::string& project_root) {
  const std::string path = (project_root.ends_with('/') ? project_root : project_root + "/") + ".gitignore";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  GitignoreBuilder builder;
  builder.add_content(content.str());
  auto log = log::logger(kLogTarget);
  for (const auto& e : builder.errors()) {
    log->debug("{}:{}: skipped line '{}': {}", path, e.line, e.text, e.message);
  }
  return std::move(builder).build();
}

std::vector<std::string> collect_file_paths_standalone(const std::string& project_root,
                                                       const TextFileTables& tables,
                                                       const ExcludePatterns& patterns) {
  std::vector<std::string> out;
  struct stat st;
  if (::stat(project_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  if (should_exclude(project_root, true, project_root, nullptr, patterns)) return out;
  std::optional<Gitignore> ignore = load_root_gitignore(project_root);
  return Walker(tables, patterns, ignore ? &*ignore : nullptr).run(project_root);
}

}  // namespace korvo::index
