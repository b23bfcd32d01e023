// Retrieval quality of korvo-backend: runs a set of questions, each with the
// file(s) a good answer must show, against a corpus stored in a korvo-backend
// database, and reports recall@1, recall@5 and MRR@10 over the files named by
// the answer's "Path: " lines (what a user sees, in order), beside a naive
// baseline that ranks whole files by how many of the question's terms they
// contain.
//
//   KORVO_BACKEND_TOKEN=... korvo_eval --corpus DIR --port PORT [--names N]
//              [--show-misses K] [--no-naive] [--backend-pid PID] [--no-upload]
//              [--ranks FILE] QUESTIONS.jsonl...
//
// It talks to a running korvo-backend on 127.0.0.1:PORT over HTTP, so that
// any build of the service can be measured (bench/eval/run.sh starts one).
// QUESTIONS.jsonl holds one {"query": "...", "paths": ["a/b.c", ...]} per
// line (paths relative to the corpus). The corpus is cut as korvod cuts it
// (text files up to 128 KiB, 800-line blobs) and uploaded through
// /batch-upload by 4 threads in batches of at most 70 blobs and 1 MiB; blobs
// the service already holds cost it only their hashing, so a kept data
// directory is reused. With --no-upload the names are computed here and
// nothing is sent: for repeated runs against a data directory that already
// holds the corpus. Every question lists N names (the corpus's plus
// random padding), as a client with a large project sends; latency is the
// whole request, one at a time. With --backend-pid, the service's CPU time
// per request (its threads' time on a core, from /proc) is reported beside it, which says
// more than wall time on a loaded machine. A request whose kept-alive
// connection the service closed is sent again on a new one (at most
// kAttempts times in all); these resends are counted and reported.
// With --ranks, every question's outcome is written to FILE, one JSON object
// a line (set, query, the rank of the first wanted file or 0, the first
// files answered), so that two builds' answers can be compared question by
// question.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/blob_store.h"
#include "backend/terms.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct BlobInput {
  std::string path;
  std::string content;
};

constexpr size_t kMaxFileBytes = 131072;
constexpr size_t kLinesPerBlob = 800;

struct File {
  std::string path;
  std::string text;
};

std::vector<File> load_files(const fs::path& root) {
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name == "testdata")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > kMaxFileBytes) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.find('\0') != std::string::npos || !korvo::utf8::is_valid(text)) continue;
    files.push_back({fs::relative(it->path(), root).generic_string(), std::move(text)});
  }
  return files;
}

// korvod's cut: one blob for at most 800 lines, else "#chunkKofN" blobs.
void split(const File& f, std::vector<BlobInput>& out) {
  std::vector<std::string_view> lines;
  std::string_view rest = f.text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() <= kLinesPerBlob) {
    out.push_back({f.path, f.text});
    return;
  }
  size_t k = (lines.size() + kLinesPerBlob - 1) / kLinesPerBlob;
  for (size_t i = 0; i < k; ++i) {
    std::string content;
    for (size_t l = i * kLinesPerBlob; l < std::min((i + 1) * kLinesPerBlob, lines.size()); ++l) {
      if (l > i * kLinesPerBlob) content += '\n';
      content += lines[l];
    }
    out.push_back(
        {f.path + "#chunk" + std::to_string(i + 1) + "of" + std::to_string(k), std::move(content)});
  }
}

struct Question {
  std::string query;
  std::vector<std::string> paths;
  std::string set;  // the file it came from
};

// Files named by "Path: " lines, in order, each once.
std::vector<std::string> answer_files(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Path: ")) continue;
    line.remove_prefix(6);
    size_t paren = line.rfind(" (lines ");
    if (paren != std::string_view::npos) line = line.substr(0, paren);
    std::string p(line);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

struct Score {
  size_t n = 0, at1 = 0, at5 = 0;
  double rr = 0;
  void add(const std::vector<std::string>& ranked, const std::vector<std::string>& want) {
    ++n;
    for (size_t i = 0; i < ranked.size() && i < 10; ++i) {
      if (std::find(want.begin(), want.end(), ranked[i]) == want.end()) continue;
      if (i == 0) ++at1;
      if (i < 5) ++at5;
      rr += 1.0 / static_cast<double>(i + 1);
      return;
    }
  }
  std::string str() const {
    char buf[128];
    double d = n ? static_cast<double>(n) : 1;
    std::snprintf(buf, sizeof buf, "R@1 %5.1f%%  R@5 %5.1f%%  MRR@10 %.3f", 100.0 * at1 / d,
                  100.0 * at5 / d, rr / d);
    return buf;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The baseline: files ranked by the number of distinct query terms they
// contain (ties: shorter file first), computed for every question in one
// pass over the corpus.
std::vector<std::vector<std::string>> naive_rankings(const std::vector<File>& files,
                                                     const std::vector<Question>& questions) {
  std::unordered_map<std::string, std::vector<size_t>> wanted;  // term -> questions
  std::vector<std::vector<std::string>> qterms;
  for (size_t q = 0; q < questions.size(); ++q) {
    qterms.push_back(korvo::backend::query_terms(questions[q].query));
    for (const auto& t : qterms.back()) wanted[t].push_back(q);
  }
  std::vector<std::vector<std::pair<int, size_t>>> counts(questions.size());  // (count, file)
  std::string terms;
  for (size_t f = 0; f < files.size(); ++f) {
    terms.clear();
    korvo::backend::append_terms(files[f].text, terms);
    std::unordered_set<std::string_view> seen;
    for (auto t : korvo::strings::split(terms, ' '))
      if (!t.empty()) seen.insert(t);
    std::unordered_map<size_t, int> per_q;
    for (auto t : seen) {
      auto it = wanted.find(std::string(t));
      if (it == wanted.end()) continue;
      for (size_t q : it->second) ++per_q[q];
    }
    for (auto [q, c] : per_q) counts[q].emplace_back(c, f);
  }
  std::vector<std::vector<std::string>> out;
  for (size_t q = 0; q < questions.size(); ++q) {
    auto& c = counts[q];
    auto better = [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return files[a.second].text.size() < files[b.second].text.size();
    };
    size_t k = std::min<size_t>(10, c.size());
    std::partial_sort(c.begin(), c.begin() + static_cast<ptrdiff_t>(k), c.end(), better);
    std::vector<std::string> r;
    for (size_t i = 0; i < k; ++i) r.push_back(files[c[i].second].path);
    out.push_back(std::move(r));
  }
  return out;
}

// Sends of one request, in all, when the connection fails (the service
// closed a kept-alive connection, or a connection could not be made).
constexpr int kAttempts = 4;
std::atomic<size_t> resends{0};

std::unique_ptr<httplib::Client> client(int port, const std::string& token) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_read_timeout(std::chrono::seconds(600));
  c->set_write_timeout(std::chrono::seconds(600));
  c->set_default_headers({{"Authorization", "Bearer " + token}});
  return c;
}

// POST with a JSON body; a request that failed at the connection level
// (not one the service answered) is sent again on a fresh connection.
// Every request korvo_eval sends is idempotent.
httplib::Result post(std::unique_ptr<httplib::Client>& c, int port, const std::string& token,
                     const std::string& path, const std::string& body) {
  for (int attempt = 1;; ++attempt) {
    auto res = c->Post(path, body, "application/json");
    if (res || attempt == kAttempts) return res;
    ++resends;
    c = client(port, token);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
}

// CPU time of a process so far, in milliseconds: the time its threads
// spent running (/proc/PID/task/*/schedstat, in nanoseconds, finer than
// the clock ticks of /proc/PID/stat); -1 when it cannot be read.
double cpu_ms(long pid) {
  if (pid <= 0) return -1;
  std::error_code ec;
  double ns = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) {
      ns += on_cpu;
      any = true;
    }
  }
  return any ? ns / 1e6 : -1;
}

// Uploads every blob; the names in input order, or an error text.
std::string upload(int port, const std::string& token, const std::vector<BlobInput>& blobs,
                   std::vector<std::string>& names) {
  std::vector<std::pair<size_t, size_t>> batches;  // [begin, end)
  size_t begin = 0, bytes = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    size_t s = blobs[i].path.size() + blobs[i].content.size();
    if (i > begin && (bytes + s > (1u << 20) || i - begin >= 70)) {
      batches.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += s;
  }
  if (begin < blobs.size()) batches.emplace_back(begin, blobs.size());
  names.assign(blobs.size(), "");
  std::atomic<size_t> next{0};
  std::string error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto c = client(port, token);
      for (size_t b = next++; b < batches.size(); b = next++) {
        json arr = json::array();
        for (size_t i = batches[b].first; i < batches[b].second; ++i)
          arr.push_back({{"path", blobs[i].path}, {"content", blobs[i].content}});
        auto res = post(c, port, token, "/batch-upload", json{{"blobs", arr}}.dump());
        if (!res || res->status != 200) {
          std::lock_guard lock(mu);
          error = res ? "upload: HTTP " + std::to_string(res->status) + " " + res->body
                      : "upload: " + httplib::to_string(res.error());
          return;
        }
        auto got = json::parse(res->body)["blob_names"];
        for (size_t i = batches[b].first; i < batches[b].second; ++i)
          names[i] = got[i - batches[b].first];
      }
    });
  }
  for (auto& t : threads) t.join();
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus;
  int port = 0;
  size_t names_wanted = 100000;
  size_t show_misses = 0;
  bool naive = true;
  long backend_pid = 0;
  bool do_upload = true;
  fs::path ranks_path;
  std::vector<fs::path> question_files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Error: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--corpus")
      corpus = value();
    else if (a == "--port")
      port = std::stoi(value());
    else if (a == "--names")
      names_wanted = std::stoul(value());
    else if (a == "--show-misses")
      show_misses = std::stoul(value());
    else if (a == "--no-naive")
      naive = false;
    else if (a == "--backend-pid")
      backend_pid = std::stol(value());
    else if (a == "--no-upload")
      do_upload = false;
    else if (a == "--ranks")
      ranks_path = value();
    else if (a.starts_with("--")) {
      std::fprintf(stderr, "Error: unknown option %s\n", a.c_str());
      return 2;
    } else {
      question_files.emplace_back(a);
    }
  }
  const char* token_env = std::getenv("KORVO_BACKEND_TOKEN");
  if (corpus.empty() || port == 0 || question_files.empty() || !token_env) {
    std::fprintf(stderr,
                 "usage: KORVO_BACKEND_TOKEN=... korvo_eval --corpus DIR --port PORT "
                 "[--names N] [--show-misses K] [--no-naive] [--backend-pid PID] "
                 "[--no-upload] [--ranks FILE] QUESTIONS.jsonl...\n");
    return 2;
  }
  std::string token = token_env;
  std::vector<Question> questions;
  for (const auto& qf : question_files) {
    std::ifstream in(qf);
    if (!in) {
      std::fprintf(stderr, "Error: cannot read %s\n", qf.c_str());
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (korvo::strings::trim(line).empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("query") || !j.contains("paths")) {
        std::fprintf(stderr, "Error: %s: bad line %s\n", qf.c_str(), line.c_str());
        return 1;
      }
      questions.push_back(
          {j["query"], j["paths"].get<std::vector<std::string>>(), qf.stem().string()});
    }
  }

  auto t0 = Clock::now();
  std::vector<File> files = load_files(corpus);
  std::set<std::string> known;
  for (const auto& f : files) known.insert(f.path);
  for (const auto& q : questions) {
    bool any = false;
    for (const auto& p : q.paths) any |= known.contains(p);
    if (!any)
      std::fprintf(stderr, "warning: no answer file of \"%s\" is in the corpus\n", q.query.c_str());
  }
  std::vector<BlobInput> blobs;
  for (const auto& f : files) split(f, blobs);

  std::vector<std::string> names;
  auto t_ingest = Clock::now();
  if (!do_upload) {
    for (const auto& b : blobs) names.push_back(korvo::backend::blob_name(b.path, b.content));
  } else if (auto err = upload(port, token, blobs, names); !err.empty()) {
    std::fprintf(stderr, "Error: %s\n", err.c_str());
    return 1;
  }
  size_t content_bytes = 0;
  for (const auto& b : blobs) content_bytes += b.path.size() + b.content.size();
  double ingest_s = std::chrono::duration<double>(Clock::now() - t_ingest).count();
  std::printf("corpus: %zu files, %zu blobs, %.1f MB; %s %.1f s (%.1f MB/s; read in %.1f s)\n",
              files.size(), blobs.size(), static_cast<double>(content_bytes) / 1e6,
              do_upload ? "upload" : "names computed, not uploaded:", ingest_s,
              static_cast<double>(content_bytes) / 1e6 / ingest_s,
              std::chrono::duration<double>(t_ingest - t0).count());
  std::fflush(stdout);
  blobs.clear();
  blobs.shrink_to_fit();

  std::vector<std::string> listed = names;
  std::mt19937_64 rng(42);
  while (listed.size() < names_wanted) {
    char hex[65];
    for (int i = 0; i < 64; i += 16)
      std::snprintf(hex + i, 17, "%016llx", static_cast<unsigned long long>(rng()));
    listed.emplace_back(hex, 64);
  }
  std::shuffle(listed.begin(), listed.end(), rng);

  std::map<std::string, Score> ours, base;
  std::vector<double> latency_ms, cpu_per_request_ms;
  std::vector<std::vector<std::string>> naive_ranked;
  if (naive) naive_ranked = naive_rankings(files, questions);
  auto c = client(port, token);
  // The names are the same for every question: serialised once.
  std::string names_json =
      json{{"checkpoint_id", nullptr}, {"added_blobs", listed}, {"deleted_blobs", json::array()}}
          .dump();
  auto ask = [&](const std::string& query, std::string& text) -> bool {
    std::string body =
        "{\"information_request\":" + json(query).dump() + ",\"blobs\":" + names_json +
        ",\"dialog\":[],\"max_output_length\":0,\"disable_codebase_retrieval\":false,"
        "\"enable_commit_retrieval\":false}";
    auto res = post(c, port, token, "/agents/codebase-retrieval", body);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "Error: retrieval failed: %s\n",
                   res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      return false;
    }
    auto j = json::parse(res->body);
    text = j.value("formatted_retrieval", "");
    return true;
  };
  std::ofstream ranks_out;
  if (!ranks_path.empty()) {
    ranks_out.open(ranks_path);
    if (!ranks_out) {
      std::fprintf(stderr, "Error: cannot write %s\n", ranks_path.c_str());
      return 1;
    }
  }
  std::string text;
  if (!ask(questions.front().query, text)) return 1;  // warms caches
  size_t shown = 0;
  for (size_t qi = 0; qi < questions.size(); ++qi) {
    const auto& q = questions[qi];
    double cpu_before = cpu_ms(backend_pid);
    auto t = Clock::now();
    if (!ask(q.query, text)) return 1;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (double cpu_after = cpu_ms(backend_pid); cpu_before >= 0 && cpu_after >= 0)
      cpu_per_request_ms.push_back(cpu_after - cpu_before);
    auto ranked = answer_files(text);
    ours[q.set].add(ranked, q.paths);
    ours["all"].add(ranked, q.paths);
    if (naive) {
      base[q.set].add(naive_ranked[qi], q.paths);
      base["all"].add(naive_ranked[qi], q.paths);
    }
    size_t rank = 0;  // 1-based; 0: not answered
    for (size_t i = 0; i < ranked.size() && rank == 0; ++i)
      if (std::find(q.paths.begin(), q.paths.end(), ranked[i]) != q.paths.end()) rank = i + 1;
    bool top5 = rank >= 1 && rank <= 5;
    if (ranks_out) {
      std::vector<std::string> first(
          ranked.begin(),
          ranked.begin() + static_cast<ptrdiff_t>(std::min<size_t>(5, ranked.size())));
      ranks_out << json{{"set", q.set},
                        {"query", q.query},
                        {"rank", rank},
                        {"want", q.paths},
                        {"answered", first}}
                       .dump()
                << "\n";
    }
    if (!top5 && shown < show_misses) {
      ++shown;
      std::printf("miss [%s] %s\n  want %s\n", q.set.c_str(), q.query.c_str(), q.paths[0].c_str());
      for (size_t i = 0; i < ranked.size() && i < 5; ++i)
        std::printf("  %zu. %s\n", i + 1, ranked[i].c_str());
    }
  }
  for (const auto& [set, s] : ours) {
    if (set == "all" && ours.size() == 2) continue;
    std::printf("%-14s n=%-4zu korvo  %s\n", set.c_str(), s.n, s.str().c_str());
    if (naive) std::printf("%-14s        naive  %s\n", "", base[set].str().c_str());
  }
  std::printf("latency (%zu names listed): median %.1f ms, p95 %.1f ms, max %.1f ms\n",
              listed.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.95),
              percentile(latency_ms, 1.0));
  if (!cpu_per_request_ms.empty()) {
    std::printf("service CPU per request: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                percentile(cpu_per_request_ms, 0.5), percentile(cpu_per_request_ms, 0.95),
                percentile(cpu_per_request_ms, 1.0));
  }
  if (resends > 0)
    std::printf("requests sent again after a connection failure: %zu\n", resends.load());
  return 0;
}
