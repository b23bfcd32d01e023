// A rough estimate, not built by CMake: the CPU cost of our own posting
// lists for a tree (terms per 30-line snippet, added to a Builder per 70
// blobs, merged, encoded; SEG=n writes a segment every n MB of terms).
//   g++ -O2 -std=c++23 -Isrc bench/backend/postings_estimate.cpp build/libkorvo_backend.a \
//     build/libkorvo_base.a ... -o /tmp/pe && ADD=1 SEG=8 /tmp/pe TREE
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "backend/postings.h"
#include "backend/terms.h"
using namespace korvo::backend;
static double cpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
int main(int argc, char** argv) {
  std::vector<std::string> texts;
  size_t total = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file() || e.file_size() > 131072) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.find('\0') != std::string::npos) continue;
    total += s.size();
    texts.push_back(std::move(s));
  }
  std::printf("%zu files, %.1f MB\n", texts.size(), total / 1e6);
  double c0 = cpu();
  size_t term_bytes = 0;
  uint64_t id = 0;
  postings::Builder all;
  postings::Builder upload;
  size_t n = 0;
  size_t segments = 0, seg_bytes = 0;
  double t_terms = 0, t_add = 0, t_write = 0, w_write = 0;
  uint64_t written = 0;
  // DB=file: the segments are also written there (a fresh file).
  std::optional<Db> db;
  if (const char* file = getenv("DB")) {
    std::filesystem::remove(file);
    auto opened = Db::open(file);
    if (!opened || !postings::SqliteSegments::create_tables(*opened)) return 1;
    db = std::move(*opened);
  }
  for (auto& text : texts) {
    uint64_t blob = ++n;
    std::string_view rest = text;
    std::string current;
    int lines = 0;
    uint64_t snip = 0;
    auto emit = [&] {
      if (getenv("ADD")) upload.add_terms(current, (blob << 16) | snip++);
      term_bytes += current.size();
      current.clear();
      lines = 0;
    };
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      append_terms(line, current);
      if (++lines == 30) emit();
    }
    if (lines) emit();
    if (n % 70 != 0) continue;
    all.merge(std::move(upload));
    static size_t since = 0;
    if (getenv("SEG") && term_bytes - since > size_t(atoi(getenv("SEG"))) << 20) {
      since = term_bytes;
      double a = cpu();
      auto l = all.take_sorted();
      t_add += cpu() - a;
      segments++;
      seg_bytes += l.size();
      if (db) {
        // One transaction per segment, as the index thread would write it.
        a = cpu();
        auto w0 = std::chrono::steady_clock::now();
        uint64_t last = (n << 16) | 0xFFFF;
        postings::SqliteSegments store(*db);
        if (!db->exec("BEGIN") || !postings::write_segment(store, l, written + 1, last) ||
            !db->exec("COMMIT")) {
          std::fprintf(stderr, "writing a segment failed\n");
          return 1;
        }
        written = last;
        t_write += cpu() - a;
        w_write += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      }
    }
  }
  all.merge(std::move(upload));
  double c1 = cpu();
  auto lists = all.take_sorted();
  double c2 = cpu();
  size_t bytes = 0;
  for (auto& [t, d] : lists) bytes += t.size() + d.size();
  if (db) std::printf("segments written in %.2f CPU s (%.2f s wall)\n", t_write, w_write);
  std::printf("segments %zu (%.2f s encoding them, %zu term rows)\n", segments, t_add, seg_bytes);
  std::printf(
      "terms %.1f MB; build %.2f CPU s (terms %.2f, add %.2f), merge/encode %.2f s; %zu terms, "
      "%.1f MB encoded\n",
      term_bytes / 1e6, c1 - c0, t_terms, t_add, c2 - c1, lists.size(), bytes / 1e6);
}
