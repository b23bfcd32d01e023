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
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "index/decode.h"
#include "index/paths.h"
#include "index/worker_pool.h"

namespace korvo::index {
namespace {

constexpr std::string_view kLogTarget = "korvod::index::manager";
constexpr std::string_view kDataDirName = ".korvod";

// Name bytes as the text the rules see.
std::string as_text(std::string_view bytes) {
  std::string text = utf8::lossy(bytes);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

bool any_component_excluded(std::string_view rel, const ExcludePatterns& patterns) {
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    if (patterns.matches_any(rel.substr(start, end == std::string_view::npos ? end : end - start)))
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Full Unicode lower-casing (ICU, root locale) of UTF-8 text.
std::string to_lower_unicode(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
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
  Walker(const TextFileTables& tables, const ExcludePatterns& patterns, const Gitignore* ignore,
         uint64_t max_files)
      : tables_(tables), patterns_(patterns), ignore_(ignore), max_files_(max_files) {}

  enum class End { Done, Failed, TooMany };

  // The files in walk order; what was left out goes into `skipped`.
  End run(const std::string& root, std::vector<std::string>& out, SkipReport& skipped,
          std::string& error) {
    Node top;
    pending_.push_back({&top, root, ""});
    outstanding_ = 1;
    // One work loop per thread; a loop that starts late finds the walk done.
    auto done = parallel_for(default_worker_count(), [this](size_t) { work(); });
    skipped.merge(std::move(skipped_));
    if (!done) {
      error = done.error().message();
      return End::Failed;
    }
    if (stop_ == End::TooMany) return End::TooMany;
    out.reserve(files_);
    flatten(top, out);
    return End::Done;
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
  static constexpr size_t kListingBytes = 32 << 10;
  struct Entry {
    size_t offset;  // of the name in the listing's buffer
    size_t size;
    unsigned char type;
  };

  void work() {
    // Each thread lists directories into one buffer of its own.
    std::vector<uint64_t> listing(kListingBytes / sizeof(uint64_t));
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pending_.empty() || outstanding_ == 0 || stop_ != End::Done; });
      if (pending_.empty() || stop_ != End::Done) return;
      Task task = std::move(pending_.back());
      pending_.pop_back();
      lock.unlock();
      std::vector<Task> found;
      SkipReport skipped;
      try {
        list(task, listing, found, skipped);
      } catch (...) {
        // Out of memory, say: the other loops stop too, and the walk fails.
        lock.lock();
        stop_ = End::Failed;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      skipped_.merge(std::move(skipped));
      files_ += task.node->files.size();
      if (files_ > max_files_) {
        stop_ = End::TooMany;
        cv_.notify_all();
        return;
      }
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
  // node and a task for every subdirectory that is not excluded, and counts
  // what it leaves out.
  // Read straight from the directory into the thread's `listing` buffer:
  // opendir would allocate and fault in a buffer of its own per directory.
  void list(const Task& task, std::vector<uint64_t>& listing, std::vector<Task>& subdirs,
            SkipReport& skipped) {
    const std::string& rel = task.rel;
    // The names go into one buffer, so that a long name costs no allocation.
    std::string names;
    std::vector<Entry> entries;
    if (int fd = ::open(task.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      char* buf = reinterpret_cast<char*>(listing.data());
      const size_t capacity = listing.size() * sizeof(uint64_t);
      for (;;) {
        // An error ends the listing as readdir's would.
        const ssize_t got = ::getdents64(fd, buf, capacity);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
          const auto* e = reinterpret_cast<const dirent64*>(buf + at);
          at += e->d_reclen;
          const char* n = e->d_name;
          if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
          const size_t len = std::strlen(n);
          entries.push_back({names.size(), len, e->d_type});
          names.append(n, len);
        }
      }
      ::close(fd);
    } else {
      // Unreadable: left out. The root is not counted (the scan reports it).
      if (!rel.empty()) skipped.add(SkipReason::Unreadable, true, rel);
      return;
    }
    const std::string prefix = task.dir.ends_with('/') ? task.dir : task.dir + "/";
    Node& node = *task.node;
    // At most every entry is a kept file: one allocation instead of a
    // vector grown by doubling.
    node.files.reserve(entries.size());
    // The entry's relative path, built in one buffer behind the directory's.
    std::string child_rel = rel.empty() ? std::string() : rel + "/";
    const size_t rel_size = child_rel.size();
    std::string lossy_name;
    for (const Entry& e : entries) {
      const std::string_view name(names.data() + e.offset, e.size);
      auto full_path = [&] {
        std::string path;
        path.reserve(prefix.size() + name.size());
        path.append(prefix).append(name);
        return path;
      };
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(full_path().c_str(), &st) != 0) continue;  // gone since the listing
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      const bool is_dir = type == DT_DIR;
      // Name bytes as the text the rules see (copied only when they differ).
      const bool plain = utf8::is_valid(name) && name.find('\\') == std::string_view::npos;
      if (!plain) lossy_name = as_text(name);
      const std::string_view name_text = plain ? name : std::string_view(lossy_name);
      // The program's own data folder: always left out, and no news to anyone.
      if (rel.empty() && name_text == kDataDirName) continue;
      child_rel.resize(rel_size);
      child_rel.append(name_text);
      if (!is_dir && type != DT_REG) {  // links, devices, sockets, pipes: never kept
        skipped.add(SkipReason::Special, false, child_rel);
        continue;
      }

      if (ignore_ != nullptr && ignore_->matched(child_rel, is_dir).is_ignore()) {
        skipped.add(SkipReason::Gitignore, is_dir, child_rel);
        continue;
      }
      if ((name_text.find('/') == std::string_view::npos
               ? patterns_.matches_any(name_text)
               : any_component_excluded(name_text, patterns_)) ||
          (!rel.empty() && patterns_.matches_any(child_rel))) {
        skipped.add(SkipReason::Excluded, is_dir, child_rel);
        continue;
      }

      if (is_dir) {
        auto child = std::make_unique<Node>();
        subdirs.push_back({child.get(), full_path(), child_rel});
        node.children.emplace_back(node.files.size(), std::move(child));
      } else {
        std::string_view base = plain || utf8::is_valid(name) ? name : std::string_view();
        if (is_text_name(base, tables_)) {
          node.files.push_back(full_path());
        } else {
          skipped.add(SkipReason::OtherType, false, child_rel);
        }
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
  const uint64_t max_files_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> pending_;  // a stack: depth first, close to the order of the result
  size_t outstanding_ = 0;     // tasks pending or being listed
  size_t files_ = 0;
  End stop_ = End::Done;  // Failed or TooMany: every loop stops
  SkipReport skipped_;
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
    log::logger(kLogTarget)
        ->warn("Path prefix mismatch, excluding for safety: {} vs {}", path, project_root);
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
  if (!utf8::is_valid(name)) name = {};
  return is_text_name(name, tables);
}

std::optional<Gitignore> load_root_gitignore(const std::string& project_root) {
  const std::string path =
      (project_root.ends_with('/') ? project_root : project_root + "/") + ".gitignore";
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

std::string group_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void SkipReport::add(SkipReason reason, bool is_folder, std::string_view rel) {
  Tally& t = tallies_[static_cast<size_t>(reason)];
  (is_folder ? t.folders : t.files) += 1;
  if (t.examples.size() < kSkipExamples) {
    t.examples.emplace_back(rel);
    if (is_folder) t.examples.back() += '/';
  }
}

void SkipReport::merge(SkipReport&& other) {
  for (size_t r = 0; r < kSkipReasonCount; ++r) {
    Tally& to = tallies_[r];
    Tally& from = other.tallies_[r];
    to.files += from.files;
    to.folders += from.folders;
    for (std::string& e : from.examples) {
      if (to.examples.size() >= kSkipExamples) break;
      to.examples.push_back(std::move(e));
    }
  }
}

size_t SkipReport::total() const {
  size_t n = 0;
  for (const Tally& t : tallies_) n += t.files + t.folders;
  return n;
}

namespace {

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", group_thousands(n), n == 1 ? one : many);
}

// "3 folders and 12 files", "1 folder", "12 files".
std::string folders_and_files(const SkipReport::Tally& t) {
  if (t.folders == 0) return counted(t.files, "file", "files");
  if (t.files == 0) return counted(t.folders, "folder", "folders");
  return counted(t.folders, "folder", "folders") + " and " + counted(t.files, "file", "files");
}

// The label of a reason in DEBUG lines.
constexpr std::array<std::string_view, kSkipReasonCount> kReasonLabels = {
    ".gitignore",
    "built-in exclusion pattern",
    "not a text file name or extension",
    "symbolic link or special file",
    "too large",
    "binary",
    "unreadable"};

}  // namespace

std::string SkipReport::summary(uint64_t max_file_bytes) const {
  std::vector<std::string> parts;
  auto at = [&](SkipReason r) -> const Tally& { return tally(r); };
  auto any = [](const Tally& t) { return t.files + t.folders > 0; };
  if (any(at(SkipReason::Excluded))) {
    parts.push_back(folders_and_files(at(SkipReason::Excluded)) + " excluded by built-in patterns");
  }
  if (any(at(SkipReason::Gitignore))) {
    parts.push_back(folders_and_files(at(SkipReason::Gitignore)) + " excluded by .gitignore");
  }
  if (any(at(SkipReason::OtherType))) {
    const size_t n = at(SkipReason::OtherType).files;
    parts.push_back(counted(n, "file", "files") +
                    (n == 1 ? " of another type" : " of other types"));
  }
  if (any(at(SkipReason::Special))) {
    parts.push_back(counted(at(SkipReason::Special).files, "symbolic link or special file",
                            "symbolic links or special files"));
  }
  if (any(at(SkipReason::TooLarge))) {
    parts.push_back(fmt::format("{} over the size limit of {} bytes (--max-file-size)",
                                counted(at(SkipReason::TooLarge).files, "file", "files"),
                                group_thousands(max_file_bytes)));
  }
  if (any(at(SkipReason::Binary))) {
    parts.push_back(counted(at(SkipReason::Binary).files, "binary file", "binary files"));
  }
  if (any(at(SkipReason::Unreadable))) {
    parts.push_back(folders_and_files(at(SkipReason::Unreadable)) + " unreadable");
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

void SkipReport::log(uint64_t max_file_bytes) const {
  auto lg = log::logger(kLogTarget);
  const std::string text = summary(max_file_bytes);
  if (text.empty()) {
    lg->info("Skipped nothing");
    return;
  }
  lg->info("Skipped {}", text);
  if (!lg->should_log(spdlog::level::debug)) return;
  for (size_t r = 0; r < kSkipReasonCount; ++r) {
    const Tally& t = tallies_[r];
    const size_t n = t.files + t.folders;
    if (n == 0) continue;
    std::string list;
    for (const std::string& e : t.examples) {
      if (!list.empty()) list += ", ";
      list += e;
    }
    if (n > t.examples.size())
      list += fmt::format(" and {} more", group_thousands(n - t.examples.size()));
    lg->debug("Skipped ({}): {}", kReasonLabels[r], list);
  }
}

namespace {

std::string join_root(const std::string& root, std::string_view name) {
  return (root.ends_with('/') ? root : root + "/") + std::string(name);
}

// Why a walk that kept nothing kept nothing.
std::string explain_empty_scan(const std::string& root, const TextFileTables& tables,
                               const ExcludePatterns& patterns, const Gitignore* ignore,
                               const SkipReport& skipped, uint64_t max_files) {
  if (DIR* d = ::opendir(root.c_str())) {
    ::closedir(d);
  } else {
    return fmt::format("cannot read {}: {}", root, std::strerror(errno));
  }
  const SkipReport::Tally& ignored = skipped.tally(SkipReason::Gitignore);
  if (ignore != nullptr && ignored.files + ignored.folders > 0) {
    // What the walk would have kept without the ignore file.
    std::vector<std::string> unignored;
    SkipReport unused;
    std::string error;
    const Walker::End end =
        Walker(tables, patterns, nullptr, max_files).run(root, unignored, unused, error);
    const std::string gitignore = join_root(root, ".gitignore");
    if (end == Walker::End::TooMany) {
      return fmt::format("all of its more than {} files are excluded by {}",
                         group_thousands(max_files), gitignore);
    }
    if (unignored.size() == 1)
      return fmt::format("its only text file is excluded by {}", gitignore);
    if (!unignored.empty()) {
      return fmt::format("all {} files are excluded by {}", group_thousands(unignored.size()),
                         gitignore);
    }
  }
  if (skipped.total() == 0) return fmt::format("{} holds no files", root);
  return fmt::format("nothing is left to index after skipping {}",
                     skipped.summary(kDefaultMaxFileBytes));
}

}  // namespace

Result<FileScan> scan_project_files(const std::string& project_root, const TextFileTables& tables,
                                    const ExcludePatterns& patterns, const ScanLimits& limits) {
  if (is_filesystem_root(project_root)) {
    return fail(
        fmt::format("Refusing to index the file-system root {}: give the path of a project folder",
                    project_root));
  }
  FileScan scan;
  struct stat st;
  if (::stat(project_root.c_str(), &st) != 0) {
    scan.empty_cause = fmt::format("cannot read {}: {}", project_root, std::strerror(errno));
    return scan;
  }
  if (!S_ISDIR(st.st_mode)) {
    scan.empty_cause = fmt::format("{} is not a folder", project_root);
    return scan;
  }
  std::optional<Gitignore> ignore = load_root_gitignore(project_root);
  const Gitignore* matcher = ignore ? &*ignore : nullptr;
  std::string error;
  switch (Walker(tables, patterns, matcher, limits.max_files)
              .run(project_root, scan.files, scan.skipped, error)) {
    case Walker::End::Failed:
      return fail(error);
    case Walker::End::TooMany:
      return fail(
          fmt::format("{} holds more than {} to index; stopped at the limit set by --max-files (or "
                      "KORVO_MAX_FILES): raise it to index this project",
                      project_root, counted(limits.max_files, "file", "files")));
    case Walker::End::Done:
      break;
  }
  if (scan.files.empty()) {
    scan.empty_cause =
        explain_empty_scan(project_root, tables, patterns, matcher, scan.skipped, limits.max_files);
  }
  return scan;
}

std::vector<std::string> collect_file_paths_standalone(const std::string& project_root,
                                                       const TextFileTables& tables,
                                                       const ExcludePatterns& patterns) {
  auto scan = scan_project_files(project_root, tables, patterns);
  if (!scan) return {};
  return std::move(scan->files);
}

}  // namespace korvo::index
