// Implementation notes: a blob is one row of `blobs`; its text is indexed in
// `blob_fts` as snippets of a few dozen lines, each an FTS5 row whose rowid
// is (blob id << kSnippetBits) | snippet number, so a match names its blob
// and lines without a join. The FTS table is contentless: it holds only the
// terms; the text lives once, in `blobs`. Work that needs no lock (hashing,
// term extraction) happens before the single write transaction.
#include "backend/blob_store.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "backend/blob_codec.h"
#include "backend/terms.h"
#include "base/log.h"
#include "base/sha256.h"

namespace korvo::backend {
namespace {

// On disk; changing these needs a new schema version (schema_versions).
// Version 1 indexed the text with FTS5's own tokenizer and full detail and
// kept content as TEXT. Version 2 feeds FTS5 the terms through the
// korvo_terms tokenizer (they are made before the write lock, on every
// core), keeps only which column a term is in (detail=column: ranking reads
// proximity from the text itself) and stores content zstd-compressed when
// that pays. A version-1 database keeps its FTS table and works as before;
// new content is compressed in either (readers go by the value's type).
constexpr int kSchemaVersion = 2;
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT "
    "NULL)";
constexpr const char* kBlobTable = R"sql(
CREATE TABLE IF NOT EXISTS blobs(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  content TEXT NOT NULL,
  line_count INTEGER NOT NULL,
  snippet_lines INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS blobs_by_path ON blobs(path);
)sql";
constexpr const char* kFtsTable = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS blob_fts USING fts5(
  body, path, content='', detail=column,
  tokenize="porter korvo_terms"
);
)sql";

constexpr int64_t kBaseSnippetLines = 30;
constexpr int64_t kMaxSnippetsPerBlob = (int64_t{1} << kSnippetBits) - 1;

// Lower-case hex digit values; 0xFF for every other byte. Names are
// lower-case only, as korvod writes them.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// One blob waiting to be written, with its terms already extracted.
struct Pending {
  std::string name;
  const BlobInput* blob = nullptr;
  int64_t line_count = 0;
  int64_t snippet_lines = 0;
  std::string path_terms;
  std::vector<std::string> snippet_terms;
  std::string stored;  // content as written: compressed or not
  bool compressed = false;
};

Pending prepare(std::string name, const BlobInput& blob) {
  Pending p;
  p.name = std::move(name);
  p.blob = &blob;
  p.line_count = count_lines(blob.content);
  p.snippet_lines = snippet_lines_for(p.line_count);
  append_terms(parse_chunk_path(blob.path).file_path, p.path_terms);
  std::string_view rest = blob.content;
  std::string current;
  int64_t in_snippet = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    append_terms(line, current);
    if (++in_snippet == p.snippet_lines) {
      p.snippet_terms.push_back(std::move(current));
      current.clear();
      in_snippet = 0;
    }
  }
  if (in_snippet > 0) p.snippet_terms.push_back(std::move(current));
  p.stored = encode_content(blob.content, p.compressed);
  return p;
}

}  // namespace

std::string blob_name(std::string_view path, std::string_view content) {
  Sha256 h;
  h.update(path);
  h.update(content);
  return h.hex_digest();
}

ChunkPath parse_chunk_path(std::string_view path) {
  ChunkPath out{path, 0, 0};
  size_t hash = path.rfind("#chunk");
  if (hash == std::string_view::npos) return out;
  std::string_view suffix = path.substr(hash + 6);
  auto read_number = [](std::string_view& s, int64_t& value) {
    size_t i = 0;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 12) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    s.remove_prefix(i);
    return i > 0;
  };
  int64_t k = 0, n = 0;
  if (!read_number(suffix, k) || !suffix.starts_with("of")) return out;
  suffix.remove_prefix(2);
  if (!read_number(suffix, n) || !suffix.empty() || k < 1 || k > n) return out;
  return ChunkPath{path.substr(0, hash), k, n};
}

int64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = std::count(text.begin(), text.end(), '\n');
  return text.back() == '\n' ? n : n + 1;
}

int64_t snippet_lines_for(int64_t line_count) {
  int64_t needed = (line_count + kMaxSnippetsPerBlob - 1) / kMaxSnippetsPerBlob;
  return std::max(kBaseSnippetLines, needed);
}

size_t BlobStore::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniformly spread
  return h;
}

std::optional<BlobStore::Digest> BlobStore::parse_name(std::string_view name) {
  if (name.size() != 64) return std::nullopt;
  Digest d{};
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    uint8_t hi = kHexValue[static_cast<unsigned char>(name[2 * i])];
    uint8_t lo = kHexValue[static_cast<unsigned char>(name[2 * i + 1])];
    bad |= hi | lo;
    d[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  if (bad & 0xF0) return std::nullopt;
  return d;
}

std::string BlobStore::format_name(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

Result<std::unique_ptr<BlobStore>> BlobStore::open(Database& db) {
  std::unique_ptr<BlobStore> store(new BlobStore(db));
  auto created = db.write([](Db& conn) -> Result<void> {
    if (auto r = conn.exec(kVersionTable); !r) return r;
    auto version = conn.prepare("SELECT version FROM schema_versions WHERE component = 'blobs'");
    if (!version) return fail(version.error());
    auto row = version->step();
    if (!row) return fail(row.error());
    int64_t v = *row ? version->column_int64(0) : 0;
    version = Stmt();
    auto exists = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'blob_fts'");
    if (!exists) return fail(exists.error());
    auto erow = exists->step();
    if (!erow) return fail(erow.error());
    bool fresh = *erow && exists->column_int64(0) == 0;
    exists = Stmt();
    if (v > kSchemaVersion) {
      return fail("the database has blob schema version " + std::to_string(v) +
                  ", newer than this korvo-backend knows (" + std::to_string(kSchemaVersion) +
                  "); use a newer korvo-backend or another --data-dir");
    }
    if (auto r = conn.exec(kBlobTable); !r) return r;
    if (fresh) {
      if (auto r = conn.exec(kFtsTable); !r) return r;
      return conn.exec("INSERT OR REPLACE INTO schema_versions VALUES('blobs', " +
                       std::to_string(kSchemaVersion) + ")");
    }
    if (v == 0) {
      korvo::log::logger("korvo_backend::blobs")
          ->info(
              "blob schema version 1 (full-detail index) kept; new data directories use "
              "version {}",
              kSchemaVersion);
    }
    return {};
  });
  if (!created) return fail(created.error().wrap("creating the blob tables"));
  auto loaded = db.read([&](Db& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT id, name FROM blobs");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      int64_t id = stmt->column_int64(0);
      auto digest = parse_name(stmt->column_text_view(1));
      if (!digest) continue;
      store->ids_.emplace(*digest, id);
      store->max_id_ = std::max(store->max_id_, id);
    }
    return {};
  });
  if (!loaded) return fail(loaded.error().wrap("loading blob names"));
  korvo::log::logger("korvo_backend::blobs")->info("{} blobs in the store", store->ids_.size());
  return store;
}

std::optional<int64_t> BlobStore::find(std::string_view name) const {
  auto digest = parse_name(name);
  if (!digest) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = ids_.find(*digest);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void BlobStore::find_all(std::span<const std::string> names,
                         const std::function<void(int64_t)>& found) const {
  std::shared_lock lock(mu_);
  for (const auto& name : names) {
    auto digest = parse_name(name);
    if (!digest) continue;
    auto it = ids_.find(*digest);
    if (it != ids_.end()) found(it->second);
  }
}

void BlobStore::find_all(std::span<const Digest> digests,
                         const std::function<void(int64_t)>& found) const {
  std::shared_lock lock(mu_);
  for (const auto& digest : digests) {
    auto it = ids_.find(digest);
    if (it != ids_.end()) found(it->second);
  }
}

std::vector<int64_t> BlobStore::find_each(std::span<const Digest> digests) const {
  std::vector<int64_t> ids(digests.size(), -1);
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < digests.size(); ++i) {
    auto it = ids_.find(digests[i]);
    if (it != ids_.end()) ids[i] = it->second;
  }
  return ids;
}

size_t BlobStore::size() const {
  std::shared_lock lock(mu_);
  return ids_.size();
}

int64_t BlobStore::max_id() const {
  std::shared_lock lock(mu_);
  return max_id_;
}

Result<std::vector<std::string>> BlobStore::put(std::span<const BlobInput> blobs) {
  std::vector<std::string> names;
  names.reserve(blobs.size());
  for (const auto& b : blobs) names.push_back(blob_name(b.path, b.content));

  std::vector<Pending> pending;
  {
    std::unordered_set<std::string_view> queued;
    for (size_t i = 0; i < blobs.size(); ++i) {
      if (find(names[i]) || !queued.insert(names[i]).second) continue;
      pending.push_back(prepare(names[i], blobs[i]));
    }
  }
  if (pending.empty()) return names;

  std::vector<std::pair<Digest, int64_t>> added;
  auto written = db_.write([&](Db& conn) -> Result<void> {
    added.clear();
    auto insert = conn.prepare(
        "INSERT INTO blobs(name, path, content, line_count, snippet_lines) "
        "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(name) DO NOTHING");
    auto insert_fts = conn.prepare("INSERT INTO blob_fts(rowid, body, path) VALUES(?1, ?2, ?3)");
    if (!insert) return fail(insert.error());
    if (!insert_fts) return fail(insert_fts.error());
    for (const auto& p : pending) {
      insert->reset();
      insert->bind(1, p.name).bind(2, p.blob->path).bind(4, p.line_count).bind(5, p.snippet_lines);
      if (p.compressed) {
        insert->bind_blob(3, p.stored);
      } else {
        insert->bind(3, p.stored);
      }
      if (auto r = insert->run(); !r) return fail(r.error());
      if (conn.changes() == 0) continue;  // stored meanwhile by another request
      int64_t id = conn.last_insert_rowid();
      for (size_t s = 0; s < p.snippet_terms.size(); ++s) {
        insert_fts->reset();
        insert_fts->bind(1, (id << kSnippetBits) | static_cast<int64_t>(s))
            .bind(2, p.snippet_terms[s])
            .bind(3, p.path_terms);
        if (auto r = insert_fts->run(); !r) return fail(r.error());
      }
      added.emplace_back(*parse_name(p.name), id);
    }
    return {};
  });
  if (!written) return fail(written.error().wrap("storing blobs"));
  {
    std::unique_lock lock(mu_);
    for (const auto& [digest, id] : added) {
      ids_.emplace(digest, id);
      max_id_ = std::max(max_id_, id);
    }
  }
  return names;
}

Result<std::vector<std::string>> current_blob_names(Database& db) {
  std::vector<std::string> names;
  auto r = db.read([&](Db& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT name, path FROM blobs ORDER BY id DESC");
    if (!stmt) return fail(stmt.error());
    std::map<std::string, int64_t, std::less<>> chunk_count;  // by file path
    std::set<std::pair<std::string, int64_t>, std::less<>> seen;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      ChunkPath chunk = parse_chunk_path(stmt->column_text_view(1));
      std::string file(chunk.file_path);
      auto [count, first] = chunk_count.emplace(file, chunk.chunk_count);
      if (!first && count->second != chunk.chunk_count) continue;
      if (!seen.emplace(std::move(file), chunk.chunk).second) continue;
      names.push_back(stmt->column_text(0));
    }
  });
  if (!r) return fail(r.error());
  return names;
}

}  // namespace korvo::backend
