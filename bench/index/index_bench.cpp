// Benchmark driver for the local index: the scanning and processing half of
// an index run (everything but the upload), and the baseline it is measured
// against, a single pass that reads and hashes the same files.
//
//   korvo_index_bench scan ROOT       walk only; prints the file count
//   korvo_index_bench run ROOT        walk, load index, process, merge, save
//   korvo_index_bench carry ROOT      as korvod's run without an upload: walk,
//                                     load, carry the stored index over, save
//                                     only when it changed
//   korvo_index_bench touched ROOT    as korvod's run after touching every file
//                                     (the stored times are moved back in
//                                     memory; nothing is written)
//   korvo_index_bench read-sha ROOT   walk, then read + SHA-256 every file
//                                     within the size limit (the same files)
//   korvo_index_bench phases ROOT     all of it in one process, timed by phase
//   korvo_index_bench run-drop ROOT   as run, but each new blob's content is
//                                     released as soon as it is named: shows
//                                     what holding the content until the
//                                     upload costs (a diagnostic, not a run
//                                     korvod can do)
//
// Every mode uses the worker pool with its default size.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "config/config.h"
#include "config/file_tables.h"
#include "index/manager.h"
#include "index/worker_pool.h"

#if defined(KORVO_JEMALLOC)
// The same allocator settings as korvod's (src/main/main.cpp).
extern "C" {
const char* malloc_conf = "background_thread:true";
}
#endif

namespace {

using korvo::index::IndexData;
using korvo::index::IndexManager;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system, all threads) of this process so far: a steadier
// measure than wall time on a shared machine.
double cpu_seconds() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

std::shared_ptr<const korvo::Config> bench_config() {
  auto c = std::make_shared<korvo::Config>();
  c->base_url = "http://127.0.0.1:9";
  c->token = "bench";
  for (const auto& n : korvo::config::builtin_text_filenames()) c->text_filenames.insert(n);
  for (const auto& e : korvo::config::builtin_text_extensions()) c->text_extensions.insert(e);
  c->exclude_patterns = korvo::config::builtin_exclude_patterns();
  return c;
}

struct RunStats {
  size_t files = 0, results = 0, reused = 0, new_blobs = 0;
};

long minor_faults() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Wall milliseconds, CPU milliseconds and page faults of each step of one run, printed on
// stderr.
struct StepTimes {
  Clock::time_point last = Clock::now();
  long faults = minor_faults();
  double cpu = cpu_seconds();
  std::string text;
  void step(const char* name) {
    auto now = Clock::now();
    long f = minor_faults();
    double c = cpu_seconds();
    text += fmt::format(" {} {:.1f} ({:.0f} cpu, {} faults)", name,
                        std::chrono::duration<double, std::milli>(now - last).count(),
                        (c - cpu) * 1000, f - faults);
    last = now;
    faults = f;
    cpu = c;
  }
  ~StepTimes() { std::fprintf(stderr, "ms:%s\n", text.c_str()); }
};

// Per-file results as an index run makes them; with drop_content as korvod
// makes them, the content of new blobs never kept once they are named.
std::vector<korvo::index::ProcessedFile> process(const IndexManager& m,
                                                 const std::vector<std::string>& files,
                                                 IndexData stored, bool drop_content) {
  auto results = m.process_files(
      files, std::move(stored.files),
      drop_content ? IndexManager::ContentMode::Release : IndexManager::ContentMode::Keep);
  if (!results) {
    std::fprintf(stderr, "processing failed: %s\n", results.error().message().c_str());
    std::exit(1);
  }
  return std::move(*results);
}

// The stored index carried over as korvod's run does it (content released).
korvo::index::CarriedOver carry(const IndexManager& m, const std::vector<std::string>& files,
                                IndexData& stored) {
  auto carried =
      m.carry_over(files, stored.files, IndexManager::ContentMode::Release, korvo::RunControl{});
  if (!carried) {
    std::fprintf(stderr, "processing failed: %s\n", carried.error().message().c_str());
    std::exit(1);
  }
  return std::move(*carried);
}

RunStats index_run(const IndexManager& m, bool drop_content = false) {
  RunStats s;
  StepTimes t;
  std::vector<std::string> files = m.collect_files();
  t.step("walk");
  s.files = files.size();
  IndexData stored = m.load_index();
  t.step("load");
  auto results = process(m, files, std::move(stored), drop_content);
  t.step("process");
  s.results = results.size();
  auto merged = korvo::index::merge_results(std::move(results), m.config_hash());
  s.reused = merged.reused_blobs;
  s.new_blobs = merged.new_blobs.size();
  t.step("merge");
  if (auto r = m.save_index(merged.index); !r) {
    std::fprintf(stderr, "save failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  t.step("save");
  return s;
}

// Reads and hashes every file once; returns the bytes read.
uint64_t read_and_hash(const std::vector<std::string>& files) {
  std::atomic<uint64_t> total{0};
  auto done = korvo::index::parallel_for(files.size(), [&](size_t i) {
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The same files as the index run: those within the size limit.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > static_cast<off_t>(korvo::index::kMaxFileBytes)) {
      ::close(fd);
      return;
    }
    korvo::Sha256 h;
    char buf[65536];
    uint64_t n_total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      h.update(std::string_view(buf, static_cast<size_t>(n)));
      n_total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    volatile char sink = h.hex_digest()[0];
    (void)sink;
    total += n_total;
  });
  if (!done) std::exit(1);
  return total;
}

uint64_t bytes_of(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0 &&
        st.st_size <= static_cast<off_t>(korvo::index::kMaxFileBytes)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

int usage() {
  std::fprintf(stderr,
               "usage: korvo_index_bench scan|run|run-drop|carry|touched|read-sha|phases ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string mode = argv[1];
  auto manager = IndexManager::create(bench_config(), argv[2]);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().message().c_str());
    return 1;
  }
  const IndexManager& m = *manager;

  if (mode == "scan") {
    std::printf("%zu files\n", m.collect_files().size());
  } else if (mode == "run" || mode == "run-drop") {
    RunStats s = index_run(m, mode == "run-drop");
    std::printf("%zu files, %zu indexed, %zu blobs reused, %zu new\n", s.files, s.results, s.reused,
                s.new_blobs);
  } else if (mode == "touched") {
    // As the run after touching every file: the stored times are moved back
    // one second, so that every file is read and found unchanged (by its
    // content hash when the index keeps one, else by its names). Nothing on
    // disk is touched and the index file is not written.
    StepTimes t;
    std::vector<std::string> files = m.collect_files();
    t.step("walk");
    IndexData stored = m.load_index();
    for (auto& [path, entry] : stored.files) entry.mtime_secs -= 1;
    t.step("load");
    auto carried = carry(m, files, stored);
    t.step("process");
    size_t changed = 0;
    for (const auto& g : carried.changed) changed += g.size();
    std::printf("%zu files, %zu indexed, %zu unchanged\n", files.size(),
                stored.files.size() + changed, stored.files.size());
  } else if (mode == "carry") {
    StepTimes t;
    std::vector<std::string> files = m.collect_files();
    t.step("walk");
    IndexData stored = m.load_index();
    t.step("load");
    auto carried = carry(m, files, stored);
    t.step("process");
    size_t changed = 0;
    for (auto& g : carried.changed) {
      for (auto& r : g) {
        ++changed;
        stored.files.insert_or_assign(std::move(r.path), std::move(r.entry));
      }
    }
    stored.version = korvo::index::kIndexVersion;
    stored.config_hash = m.config_hash();
    t.step("merge");
    if (!carried.stored_as_is) {
      if (auto r = m.save_index(stored); !r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    t.step("save");
    std::printf("%zu files, %zu indexed, %zu blobs reused, %zu files changed\n", files.size(),
                stored.files.size(), carried.reused_blobs, changed);
  } else if (mode == "read-sha") {
    std::vector<std::string> files = m.collect_files();
    uint64_t bytes = read_and_hash(files);
    std::printf("%zu files, %llu bytes\n", files.size(), static_cast<unsigned long long>(bytes));
  } else if (mode == "phases") {
    // Walk, then the two halves of a first run and a no-change run, and the
    // read + SHA-256 baseline over the same files, each timed on its own.
    struct Phase {
      Clock::time_point wall = Clock::now();
      double cpu = cpu_seconds();
      std::pair<double, double> done() const { return {seconds_since(wall), cpu_seconds() - cpu}; }
    };
    Phase p;
    std::vector<std::string> files = m.collect_files();
    auto walk = p.done();
    uint64_t bytes = bytes_of(files);

    p = Phase();
    uint64_t hashed = read_and_hash(files);
    auto sha = p.done();

    p = Phase();
    auto first = m.process_files(files, {});
    auto process_first = p.done();
    if (!first) return 1;
    auto merged = korvo::index::merge_results(std::move(*first), m.config_hash());
    p = Phase();
    if (!m.save_index(merged.index)) return 1;
    auto save = p.done();

    p = Phase();
    IndexData stored = m.load_index();
    auto load = p.done();
    p = Phase();
    auto second = m.process_files(files, std::move(stored.files));
    auto process_second = p.done();
    if (!second) return 1;

    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf(
        "files              %zu (%.1f MB within the size limit; read+sha256 read %.1f MB)\n",
        files.size(), mb, static_cast<double>(hashed) / 1e6);
    std::printf("phase              wall s   cpu s\n");
    auto row = [](const char* name, std::pair<double, double> t) {
      std::printf("%-18s %6.3f  %6.3f\n", name, t.first, t.second);
    };
    row("walk", walk);
    row("read+sha256", sha);
    row("process, no index", process_first);
    row("save index", save);
    row("load index", load);
    row("process, unchanged", process_second);
    std::printf(
        "first-run processing rate: %.0f%% of read+sha256 by wall time, %.0f%% by cpu time\n",
        100.0 * sha.first / process_first.first, 100.0 * sha.second / process_first.second);
  } else {
    return usage();
  }
  return 0;
}
