// Benchmark driver for korvo-backend: ingest throughput through
// POST /batch-upload and retrieval latency of POST /agents/codebase-retrieval
// over real HTTP on loopback, against an in-process server with a fresh
// database.
//
//   korvo_backend_bench [--corpus DIR] [--names N] [--rounds R] [--clients C]
//                       [--data-dir DIR]
//
// Wall times suffer on a shared machine; the CPU seconds printed beside them
// (getrusage of the whole process, client and server) are the steadier figure.
//
// The corpus is cut into blobs the way korvod cuts files (text files up to
// 128 KiB, 800 lines per blob, "#chunkKofN" paths) and uploaded in batches of
// at most 70 blobs and 1 MiB by C client threads. Every retrieval request
// lists N blob names: all the corpus's names plus random padding names when
// the corpus has fewer (the order is shuffled), as a client with a large
// project would send.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "base/log.h"
#include "base/utf8.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Measures korvo-backend ingest and retrieval over loopback against a server running in this
// process. main reads the corpus with load_corpus (which cuts files with split), packs the blobs
// into request bodies with batch_bodies, then binds the server to a port the OS picks and runs
// listen on its own thread. The uploader threads share an atomic batch index and a mutex-guarded
// vector of returned blob names. One client then sends every query in kQueries per round,
// percentile summarises the timings, and the server is stopped and its thread joined before any
// temporary data directory is removed.
constexpr const char* kToken = "bench-token-0123456789";
// Larger files are skipped whole, not truncated.
constexpr size_t kMaxFileBytes = 131072;
constexpr size_t kLinesPerBlob = 800;
// A flush happens only for a non-empty batch, so a single blob over 1 MiB still goes out alone in
// its own batch.
constexpr size_t kBatchBlobs = 70;
constexpr size_t kBatchBytes = 1 << 20;

struct Blob {
  std::string path;
  std::string content;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system time of the whole process, so the server's threads are counted along with the
// client's.
double cpu_seconds() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// korvod's cut: one blob when the file has at most 800 lines, else chunks of
// 800 lines joined with "\n" and named "{path}#chunk{i}of{k}".
void split(const std::string& path, const std::string& text, std::vector<Blob>& out) {
  // A trailing '\r' is dropped from each line, and a final '\n' adds no empty line because the
  // loop stops once rest is empty: "a\nb\n" gives 2 lines, "a\n\n" gives "a" and "".
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // A short file keeps its text byte for byte, '\r' and final newline included, while chunks are
  // rebuilt from the stripped lines; an empty file still yields one blob with empty content.
  if (lines.size() <= kLinesPerBlob) {
    out.push_back({path, text});
    return;
  }
  // Ceiling division: 1801 lines give k = 3, chunks of 800, 800 and 1 lines named "#chunk1of3" to
  // "#chunk3of3".
  size_t k = (lines.size() + kLinesPerBlob - 1) / kLinesPerBlob;
  for (size_t i = 0; i < k; ++i) {
    std::string content;
    for (size_t l = i * kLinesPerBlob; l < std::min((i + 1) * kLinesPerBlob, lines.size()); ++l) {
      if (l > i * kLinesPerBlob) content += '\n';
      content += lines[l];
    }
    out.push_back(
        {path + "#chunk" + std::to_string(i + 1) + "of" + std::to_string(k), std::move(content)});
  }
}

std::vector<Blob> load_corpus(const fs::path& root) {
  std::vector<Blob> blobs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Any iteration error ends the walk quietly, returning what was read so far.
    if (ec) break;
    const auto& name = it->path().filename().string();
    // Hidden and testdata directories are pruned with their whole subtree.
    if (it->is_directory() && (name.starts_with(".") || name == "testdata")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > kMaxFileBytes) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // NUL bytes or invalid UTF-8 mark a file as binary and it is left out.
    if (text.find('\0') != std::string::npos || !korvo::utf8::is_valid(text)) continue;
    // The path sent to the server is relative to the corpus root, with '/' separators.
    split(fs::relative(it->path(), root).generic_string(), text, blobs);
  }
  return blobs;
}

// Sizes count path plus content bytes, not the encoded JSON; *bytes receives the total over all
// blobs. A batch is closed before a blob that would take it past 1 MiB or when it already holds
// 70.
std::vector<std::string> batch_bodies(const std::vector<Blob>& blobs, size_t* bytes) {
  std::vector<std::string> bodies;
  json batch = json::array();
  size_t batch_bytes = 0;
  *bytes = 0;
  for (const auto& b : blobs) {
    size_t s = b.path.size() + b.content.size();
    if (!batch.empty() && (batch_bytes + s > kBatchBytes || batch.size() >= kBatchBlobs)) {
      bodies.push_back(json{{"blobs", batch}}.dump());
      batch = json::array();
      batch_bytes = 0;
    }
    batch.push_back({{"path", b.path}, {"content", b.content}});
    batch_bytes += s;
    *bytes += s;
  }
  if (!batch.empty()) bodies.push_back(json{{"blobs", batch}}.dump());
  return bodies;
}

// Nearest rank with rounding on a sorted copy; for 20 values and p = 0.95 the index is 0.95 * 19 +
// 0.5 = 18.55, truncated to 18, and p = 1.0 gives the maximum; empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Each round sends every one of these queries once.
const char* const kQueries[] = {
    "how does the HTTP server parse request headers",
    "gzip writer flush and close",
    "parse a duration string like 1h30m",
    "TLS client verifies the server certificate chain",
    "json decoder unmarshal into struct fields by tag",
    "sort a slice with a custom less function",
    "where does the scheduler steal work from other processors",
    "compile a regular expression into a program",
    "base64 URL encoding without padding",
    "read the central directory of a zip archive",
    "sha256 block function",
    "strconv parse a floating point number",
    "walk a directory tree with filepath",
    "mutex starvation mode",
    "context cancellation when the deadline is exceeded",
    "big integer multiplication karatsuba",
    "DNS resolver lookup of host addresses",
    "decode a UTF-8 rune from a byte slice",
    "bufio scanner split into lines",
    "html template escaping of attribute values",
};

}  // namespace

int main(int argc, char** argv) {
  korvo::log::setup_logging();  // SPDLOG_LEVEL=korvo_backend::core=debug shows handler times
  fs::path corpus = "/usr/share/go-1.19/src";
  fs::path data_dir;
  size_t names_wanted = 100000;
  int rounds = 5;
  int clients = 4;
  // Options come in name/value pairs; a trailing lone argument is ignored, and a non-numeric count
  // makes stoul or stoi throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--corpus")
      corpus = v;
    else if (a == "--names")
      names_wanted = std::stoul(v);
    else if (a == "--rounds")
      rounds = std::stoi(v);
    else if (a == "--clients")
      clients = std::stoi(v);
    else if (a == "--data-dir")
      data_dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!fs::is_directory(corpus)) {
    std::fprintf(stderr, "Error: corpus %s not found (scripts/install-deps.sh --bench)\n",
                 corpus.c_str());
    return 1;
  }
  // A given --data-dir is kept and reused: its blobs are then already stored,
  // and the ingest figure measures the dedup path.
  bool temp_dir = data_dir.empty();
  if (temp_dir) {
    // The process id keeps concurrent runs apart; the directory is removed first so the server
    // starts empty.
    data_dir = fs::temp_directory_path() / ("korvo-backend-bench-" + std::to_string(::getpid()));
    fs::remove_all(data_dir);
  }

  auto t_load = Clock::now();
  std::vector<Blob> blobs = load_corpus(corpus);
  size_t content_bytes = 0;
  // Bodies are serialised before the ingest clock starts, so JSON building is not part of the
  // ingest figure.
  std::vector<std::string> bodies = batch_bodies(blobs, &content_bytes);
  std::printf("corpus %s: %zu blobs, %.1f MB in %zu batches (read + JSON in %.2f s)\n",
              corpus.c_str(), blobs.size(), static_cast<double>(content_bytes) / 1e6, bodies.size(),
              seconds_since(t_load));

  korvo::backend::ServerOptions options;
  options.data_dir = data_dir;
  options.token = kToken;
  auto server = korvo::backend::BackendServer::create(options);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message().c_str());
    return 1;
  }
  // Port 0 asks the OS for a free port; bind returns the one chosen.
  auto port = (*server)->bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "Error: %s\n", port.error().message().c_str());
    return 1;
  }
  // listen blocks this thread until stop is called.
  std::thread serving([&] { (*server)->listen(); });
  auto make_client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", *port);
    c->set_keep_alive(true);
    c->set_read_timeout(std::chrono::seconds(300));
    c->set_write_timeout(std::chrono::seconds(300));
    c->set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    return c;
  };

  // Ingest.
  std::vector<std::string> names;
  std::mutex names_mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  double cpu0 = cpu_seconds();
  auto t_ingest = Clock::now();
  std::vector<std::thread> uploaders;
  for (int c = 0; c < clients; ++c) {
    uploaders.emplace_back([&] {
      auto client = make_client();
      // Each thread claims the next batch index atomically, so every batch is sent exactly once
      // across the threads.
      for (size_t i = next++; i < bodies.size(); i = next++) {
        auto res = client->Post("/batch-upload", bodies[i], "application/json");
        if (!res || res->status != 200) {
          std::fprintf(stderr, "upload failed: %d %s\n", res ? res->status : -1,
                       res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
          // A failing thread stops alone; the others finish the remaining batches before main sees
          // the flag after joining.
          failed = true;
          return;
        }
        auto got = json::parse(res->body)["blob_names"].get<std::vector<std::string>>();
        std::lock_guard lock(names_mu);
        // Names arrive in completion order, not corpus order; the list is shuffled before use
        // anyway.
        names.insert(names.end(), got.begin(), got.end());
      }
    });
  }
  for (auto& t : uploaders) t.join();
  double ingest_s = seconds_since(t_ingest);
  double ingest_cpu = cpu_seconds() - cpu0;
  if (failed) return 1;
  std::printf("ingest: %.2f s, %.1f MB/s of path+content, %.0f blobs/s (%d clients, %.2f CPU s)\n",
              ingest_s, static_cast<double>(content_bytes) / 1e6 / ingest_s,
              static_cast<double>(blobs.size()) / ingest_s, clients, ingest_cpu);
  // The WAL file is added when present, since recent writes may still sit there.
  std::printf("database: %.1f MB\n",
              static_cast<double>(fs::file_size(data_dir / "korvo-backend.sqlite3") +
                                  (fs::exists(data_dir / "korvo-backend.sqlite3-wal")
                                       ? fs::file_size(data_dir / "korvo-backend.sqlite3-wal")
                                       : 0)) /
                  1e6);

  // Retrieval with N listed names.
  std::vector<std::string> listed = names;
  std::mt19937_64 rng(42);
  // Padding names are 64 hex digits from four 64-bit draws, with seed 42 giving the same list each
  // run; when the corpus already has names_wanted names or more, none are added.
  while (listed.size() < names_wanted) {
    char hex[65];
    for (int i = 0; i < 64; i += 16)
      std::snprintf(hex + i, 17, "%016llx", static_cast<unsigned long long>(rng()));
    listed.emplace_back(hex, 64);
  }
  std::shuffle(listed.begin(), listed.end(), rng);
  auto client = make_client();
  std::vector<double> latencies_ms, cpu_ms;
  size_t empty = 0;
  // The warm-up round prints each answer's first line and is left out of the statistics.
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up
    for (const char* q : kQueries) {
      json body = {
          {"information_request", q},
          {"blobs",
           {{"checkpoint_id", nullptr}, {"added_blobs", listed}, {"deleted_blobs", json::array()}}},
          {"dialog", json::array()},
          {"max_output_length", 0},
          {"disable_codebase_retrieval", false},
          {"enable_commit_retrieval", false}};
      std::string text = body.dump();
      auto t = Clock::now();
      // Process CPU time covers the server's handling on its own threads, plus anything else the
      // process does meanwhile.
      double c0 = cpu_seconds();
      auto res = client->Post("/agents/codebase-retrieval", text, "application/json");
      double ms = seconds_since(t) * 1000;
      double cms = (cpu_seconds() - c0) * 1000;
      if (!res || res->status != 200) {
        std::fprintf(stderr, "retrieval failed\n");
        return 1;
      }
      std::string out = json::parse(res->body)["formatted_retrieval"];
      if (r < 0) {
        std::string first = out.substr(0, out.find('\n'));
        std::printf("  %-60s -> %s\n", q, first.c_str());
        continue;
      }
      // A 200 answer with empty formatted_retrieval still counts toward latency but is tallied as
      // empty.
      if (out.empty()) ++empty;
      latencies_ms.push_back(ms);
      cpu_ms.push_back(cms);
    }
  }
  std::printf(
      "retrieval with %zu names (%zu real): median %.1f ms, p95 %.1f ms, max %.1f ms "
      "over %zu requests (%zu empty)\n",
      listed.size(), names.size(), percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95),
      percentile(latencies_ms, 1.0), latencies_ms.size(), empty);
  std::printf("retrieval CPU time per request (client + server): median %.1f ms, p95 %.1f ms\n",
              percentile(cpu_ms, 0.5), percentile(cpu_ms, 0.95));

  (*server)->stop();
  // stop must come first, or listen never returns and join blocks.
  serving.join();
  // A --data-dir given by the user is left in place for reuse.
  if (temp_dir) fs::remove_all(data_dir);
  return 0;
}
