// The engine-independent half of BlobStore: names and the choice of what an
// upload brings that is new; the engines are in blob_store_sqlite.cpp and
// blob_store_pg.cpp.
#include "backend/blob_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "backend/blob_engine.h"
#include "backend/terms.h"
#include "base/log.h"
#include "base/sha256.h"

namespace korvo::backend {
namespace {

constexpr int64_t kBaseSnippetLines = 30;
// 65535, the most snippets whose numbers fit in the low kSnippetBits bits of a row id.
constexpr int64_t kMaxSnippetsPerBlob = (int64_t{1} << kSnippetBits) - 1;

// Lower-case hex digit values; 0xFF for every other byte. Names are
// lower-case only, as korvod writes them.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  // Every byte starts as 0xFF so that a non-hex character leaves its high nibble set; parse_name
  // relies on that to detect bad input without branching.
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

// Each snippet holds its path's terms as an FTS5 row of (body, path)
// matches either.
int64_t add_snippets(postings::Builder& builder, uint64_t base, std::string_view path,
                     std::string_view content, int64_t snippet_lines) {
  // The path's terms are numbered once and added to each snippet as it closes, rather than
  // tokenizing the path again for every snippet.
  std::string path_terms;
  append_terms(parse_chunk_path(path).file_path, path_terms);
  const std::vector<uint32_t> path_numbers = builder.numbers(path_terms);
  struct Target {
    postings::Builder* builder;
    uint64_t id;
  } target{&builder, base};
  // Captureless, so it converts to the plain function pointer each_term takes; the builder and
  // current id travel through the void* context.
  auto add = [](void* t, std::string_view term) {
    auto* to = static_cast<Target*>(t);
    to->builder->add(term, to->id);
  };
  int64_t snippets = 0;
  int64_t in_snippet = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    each_term(line, add, &target);
    if (++in_snippet == snippet_lines) {
      builder.add_numbers(path_numbers, target.id);
      target.id = base | static_cast<uint64_t>(++snippets);
      in_snippet = 0;
    }
  }
  // Closes a final partial snippet; empty content adds nothing and gives 0.
  if (in_snippet > 0) {
    builder.add_numbers(path_numbers, target.id);
    ++snippets;
  }
  return snippets;
}

std::string blob_name(std::string_view path, std::string_view content) {
  Sha256 h;
  h.update(path);
  h.update(content);
  return h.hex_digest();
}

ChunkPath parse_chunk_path(std::string_view path) {
  ChunkPath out{path, 0, 0};
  // The last "#chunk" counts. Only a suffix of exactly digits, "of", digits, with 1 <= K <= N, is
  // split off: "a.c#chunk2of5" gives ("a.c", 2, 5), while "a.c#chunk6of5" or "a.c#chunk2of5x" keep
  // the whole path with 0, 0.
  size_t hash = path.rfind("#chunk");
  if (hash == std::string_view::npos) return out;
  std::string_view suffix = path.substr(hash + 6);
  auto read_number = [](std::string_view& s, int64_t& value) {
    size_t i = 0;
    value = 0;
    // Reads at most 12 digits, so a longer number leaves digits before "of" and the suffix is
    // refused.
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
  // Ceiling division keeps the snippet count within kMaxSnippetsPerBlob: 100 lines give 30 per
  // snippet, while 3,000,000 lines need 46.
  int64_t needed = (line_count + kMaxSnippetsPerBlob - 1) / kMaxSnippetsPerBlob;
  return std::max(kBaseSnippetLines, needed);
}

std::optional<BlobStore::Digest> BlobStore::parse_name(std::string_view name) {
  if (name.size() != 64) return std::nullopt;
  Digest d{};
  // Errors are ORed across all 64 characters and checked once at the end; valid digit values are
  // at most 0x0F, so any set high bit means a non-hex or upper-case character.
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
  // The constructor is private, hence new; names_ is made first because the engine keeps a
  // reference to it.
  std::unique_ptr<BlobStore> store(new BlobStore());
  store->names_ = std::make_unique<BlobNames>();
  auto engine = open_sqlite_engine(db, *store->names_);
  if (!engine) return fail(engine.error());
  store->engine_ = std::move(*engine);
  return store;
}

Result<std::unique_ptr<BlobStore>> BlobStore::open(PgPool& pool) {
  std::unique_ptr<BlobStore> store(new BlobStore());
  store->names_ = std::make_unique<BlobNames>();
  auto engine = open_pg_engine(pool, *store->names_);
  if (!engine) return fail(engine.error());
  store->engine_ = std::move(*engine);
  return store;
}

BlobStore::~BlobStore() = default;

bool BlobStore::has_postings() const { return engine_->has_postings(); }

Result<int64_t> BlobStore::wait_searchable() { return engine_->wait_searchable(); }

Result<void> BlobStore::read(const std::function<Result<void>(BlobView&)>& fn) {
  return engine_->read(fn);
}

std::optional<int64_t> BlobStore::find(std::string_view name) const {
  auto digest = parse_name(name);
  if (!digest) return std::nullopt;
  // find cannot return an error, so a failed lookup is only logged and the name is then reported
  // as unknown.
  if (!engine_->names_complete()) resolve_logged(std::span(&*digest, 1));
  std::shared_lock lock(names_->mu);
  auto it = names_->ids.find(*digest);
  if (it == names_->ids.end()) return std::nullopt;
  return it->second;
}

Result<void> BlobStore::find_all(std::span<const std::string> names,
                                 const std::function<void(int64_t)>& found) const {
  // Malformed names are skipped here and in the loop below.
  if (!engine_->names_complete()) {
    std::vector<Digest> digests;
    for (const auto& name : names)
      if (auto d = parse_name(name)) digests.push_back(*d);
    if (auto r = resolve(digests); !r) return fail(r.error().wrap("looking up blob names"));
  }
  std::shared_lock lock(names_->mu);
  for (const auto& name : names) {
    auto digest = parse_name(name);
    if (!digest) continue;
    auto it = names_->ids.find(*digest);
    if (it != names_->ids.end()) found(it->second);
  }
  return {};
}

Result<void> BlobStore::find_all(std::span<const Digest> digests,
                                 const std::function<void(int64_t)>& found) const {
  if (auto r = resolve(digests); !r) return fail(r.error().wrap("looking up blob names"));
  std::shared_lock lock(names_->mu);
  for (const auto& digest : digests) {
    auto it = names_->ids.find(digest);
    if (it != names_->ids.end()) found(it->second);
  }
  return {};
}

Result<std::vector<int64_t>> BlobStore::find_each(std::span<const Digest> digests) const {
  if (auto r = resolve(digests); !r) return fail(r.error().wrap("looking up blob names"));
  std::vector<int64_t> ids(digests.size(), -1);
  std::shared_lock lock(names_->mu);
  for (size_t i = 0; i < digests.size(); ++i) {
    auto it = names_->ids.find(digests[i]);
    if (it != names_->ids.end()) ids[i] = it->second;
  }
  return ids;
}

size_t BlobStore::size() const {
  std::shared_lock lock(names_->mu);
  return names_->ids.size();
}

int64_t BlobStore::max_id() const {
  std::shared_lock lock(names_->mu);
  return names_->max_id;
}

Result<std::vector<std::string>> BlobStore::put(std::span<const BlobInput> blobs) {
  std::vector<std::string> names;
  std::vector<Digest> digests;
  names.reserve(blobs.size());
  digests.reserve(blobs.size());
  for (const auto& b : blobs) {
    names.push_back(blob_name(b.path, b.content));
    // blob_name always yields 64 lower-case hex characters, so parsing cannot fail.
    digests.push_back(*parse_name(names.back()));
  }
  // Names stored through any process are not stored again.
  if (auto r = resolve(digests); !r) return fail(r.error().wrap("storing blobs"));
  std::vector<NewBlob> fresh;
  {
    // Drops duplicates within one upload; the string_views point into `names`, which is not grown
    // again while they live. Only a shared lock is held, so two uploads may both pick the same
    // blob; the engine's store keeps whichever row was written first.
    std::unordered_set<std::string_view> queued;
    std::shared_lock lock(names_->mu);
    for (size_t i = 0; i < blobs.size(); ++i) {
      if (names_->ids.find(digests[i]) != names_->ids.end() || !queued.insert(names[i]).second)
        continue;
      fresh.push_back({digests[i], names[i], &blobs[i]});
    }
  }
  // When every blob is already known nothing is written, yet every name is still returned in input
  // order.
  if (fresh.empty()) return names;
  if (auto r = engine_->store(fresh); !r) return fail(r.error());
  return names;
}

Result<void> BlobStore::resolve(std::span<const Digest> digests) const {
  // On SQLite the names hold every stored blob, so there is nothing to look up.
  if (engine_->names_complete()) return {};
  return engine_->resolve(digests);
}

void BlobStore::resolve_logged(std::span<const Digest> digests) const {
  if (auto r = resolve(digests); !r) {
    korvo::log::logger("korvo_backend::blobs")
        ->error("looking up blob names: {}", r.error().message());
  }
}

}  // namespace korvo::backend
